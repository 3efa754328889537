#pragma once

#include <cstdint>

namespace Sensors {

class SensorManager
{
public:
    // The platform's one millisecond clock; needs no instance.
    static std::uint64_t getTickCount();
};

} // namespace Sensors
