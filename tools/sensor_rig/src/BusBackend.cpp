/*
 * Picks the backend for a "--bus" URL by matching its start against one table of kinds, and words
 * the time left until a next try.
 */
#include "BusBackend.h"

namespace SensorRig {

std::string nextTryPart(std::chrono::steady_clock::time_point due)
{
    using Clock = std::chrono::steady_clock;
    if (due == Clock::time_point::max())
        return "";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    // Rounds up to whole seconds: 2001 ms left gives (2001 + 999) / 1000 = 3, and a time already
    // past gives 0.
    return ", next try in " + std::to_string(left <= 0 ? 0 : (left + 999) / 1000) + " s";
}

const std::vector<BusBackendKind>& busBackendKinds()
{
    // One line a kind; each is registered in its file in backends/.
    static const std::vector<BusBackendKind> kinds = {
        SENSOR_RIG_BUS_BACKEND_KIND(socketcandBridge),
        SENSOR_RIG_BUS_BACKEND_KIND(socketcanBridge),
    };
    return kinds;
}

std::unique_ptr<BusBackend> makeBusBackend(int cuaId, const std::string& url, const BusSettings& settings,
                                           std::string& error)
{
    std::string known;
    for (const BusBackendKind& kind : busBackendKinds())
    {
        // The first kind whose scheme starts the URL decides, so its own error stands.
        if (url.rfind(kind.scheme, 0) == 0)
            return kind.make(cuaId, url, settings, error);
        known += (known.empty() ? "" : " or ") + std::string(kind.form);
    }
    error = "expected " + known + ", not '" + url + "'";
    return nullptr;
}

} // namespace SensorRig
