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

// The time of day that log records and the frame log carry, in microseconds
// since the epoch: the system clock, or, while a replay runs the tick clock by
// hand, a time that moves with the ticks, so that a log's own time comes back
// out in what the replay writes.
class WallClock
{
public:
    static std::uint64_t nowMicros();
    // From now on `epochMicros` at tick `tick`, one millisecond further at each tick after it.
    static void followTicks(std::uint64_t epochMicros, std::uint64_t tick);
    static void useSystem();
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
