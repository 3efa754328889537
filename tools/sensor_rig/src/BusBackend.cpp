#include "BusBackend.h"

namespace SensorRig {

const std::vector<BusBackendKind>& busBackendKinds()
{
    static const std::vector<BusBackendKind> kinds = {
        {"socketcand://", "socketcand://HOST:PORT/canX",
         "put adapter N on channel canX of a socketcand server, in place of\n"
         "simulated devices (repeatable); a non-loopback HOST shows in the status",
         &makeSocketcandBridge},
        {"socketcan:", "socketcan:IFACE", "put adapter N on the Linux CAN interface IFACE (can0, vcan0) instead",
         &makeSocketcanBridge},
    };
    return kinds;
}

std::unique_ptr<BusBackend> makeBusBackend(int cuaId, const std::string& url, const BusSettings& settings,
                                           std::string& error)
{
    std::string known;
    for (const BusBackendKind& kind : busBackendKinds())
    {
        if (url.rfind(kind.scheme, 0) == 0)
            return kind.make(cuaId, url, settings, error);
        known += (known.empty() ? "" : " or ") + std::string(kind.form);
    }
    error = "expected " + known + ", not '" + url + "'";
    return nullptr;
}

} // namespace SensorRig
