#include "zysensors/SensorManager.h"

#include "zyclock/TickClock.h"

namespace Sensors {

std::uint64_t SensorManager::getTickCount()
{
    return ZyClock::TickClock::now();
}

} // namespace Sensors
