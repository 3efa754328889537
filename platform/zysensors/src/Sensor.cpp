/*
 * Common base of the devices: identity, found and valid flags, status text, and the tick of the
 * last message. Derived classes add their readings and may replace the validity rule, as
 * QuiloCommProtocol does.
 */
#include "zysensors/Sensor.h"
#include "zysensors/SensorManager.h"

#include <limits>

namespace Sensors {

Sensor::Sensor(SensorManager* manager, int sensorId, int cuaId, SensorDeviceType type)
    : mManager(manager), mSensorId(sensorId), mCuaId(cuaId), mType(type)
{
}

bool Sensor::getIsDataValid() const
{
    return mFound && mDataValid;
}

unsigned int Sensor::GetErrorCount() const
{
    return mErrorCount;
}

std::uint32_t Sensor::getElapsedTimeFromLastMessage() const
{
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    // A device that was never heard from reports the largest value, so it looks older than any
    // smaller timeout.
    if (mLastMessageTick == 0)
        return static_cast<std::uint32_t>(limit);
    const std::uint64_t now = SensorManager::getTickCount();
    // A message stamped later than now counts as age 0; the unsigned subtraction would otherwise
    // wrap.
    const std::uint64_t elapsed = now > mLastMessageTick ? now - mLastMessageTick : 0;
    return static_cast<std::uint32_t>(elapsed > limit ? limit : elapsed);
}

wxString Sensor::getStatus() const
{
    // A status text that was set takes precedence over the found flag.
    if (!mStatus.empty())
        return mStatus;
    return mFound ? wxString("OK") : wxString("not found");
}

void Sensor::getSensorTypeString(SensorDeviceType type, wxString& text)
{
    switch (type)
    {
    case SENSOR_TYPE_LKS70: text = "LKS-70 (RVQ4000)"; break;
    case SENSOR_TYPE_LKS70_COMPONENT: text = "LKS-70 component"; break;
    case SENSOR_TYPE_QUILO_PROTOCOL: text = "Quilo protocol"; break;
    default: text = "Unknown sensor"; break;
    }
}

} // namespace Sensors
