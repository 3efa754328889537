#pragma once

#include <cstdint>

namespace ZyClock {

// The one millisecond tick clock of the platform. CoreUnit::Convert::GetTickCount()
// and Sensors::SensorManager::getTickCount() both read it.
//
// In real mode it counts from system start (CLOCK_MONOTONIC), never from
// process start: code that treats tick 0 as "long ago" must not see small values.
//
// In manual mode (for our own tests) the tick only moves when a test sets or
// advances it, so timeouts and intervals can be checked deterministically.
class TickClock
{
public:
    // Start value of manual mode when none is given: far from 0, like a real clock.
    static constexpr std::uint64_t kManualStart = 1000000000ULL;

    static std::uint64_t now();

    static void useManual(std::uint64_t start = kManualStart);
    static void useReal();
    static bool isManual();

    // Manual mode only; ignored in real mode.
    static void set(std::uint64_t tick);
    static void advance(std::uint64_t milliseconds);
};

// Switches to manual mode for one scope and back to real time afterwards.
class ManualClockScope
{
public:
    explicit ManualClockScope(std::uint64_t start = TickClock::kManualStart) { TickClock::useManual(start); }
    ~ManualClockScope() { TickClock::useReal(); }
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;
};

} // namespace ZyClock
