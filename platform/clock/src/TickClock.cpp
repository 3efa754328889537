/*
 * Serves a millisecond tick and a wall time in microseconds from process-wide atomics, without a
 * lock. One flag switches the tick between the kernel's monotonic clock and a stored value;
 * another switches the wall time between the system clock and an offset added to the tick. The
 * wall time takes its ticks from TickClock::now(), so moving the manual tick moves it too.
 */
#include "zyclock/TickClock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace ZyClock {
namespace {

std::atomic<bool> gManual{false};
std::atomic<std::uint64_t> gManualTick{TickClock::kManualStart};
std::atomic<bool> gFollowing{false};
// The wall time at tick 0, in microseconds; wraps, as the sum it is added to does not.
std::atomic<std::uint64_t> gWallAtTickZero{0};

std::uint64_t monotonicMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000ULL;
}

} // namespace

std::uint64_t TickClock::now()
{
    if (gManual.load(std::memory_order_acquire))
        return gManualTick.load(std::memory_order_acquire);
    return monotonicMilliseconds();
}

void TickClock::useManual(std::uint64_t start)
{
    // Stored before the flag, so that a reader who sees manual mode also sees this start value,
    // not an older tick.
    gManualTick.store(start, std::memory_order_release);
    gManual.store(true, std::memory_order_release);
}

void TickClock::useReal()
{
    gManual.store(false, std::memory_order_release);
}

bool TickClock::isManual()
{
    return gManual.load(std::memory_order_acquire);
}

void TickClock::set(std::uint64_t tick)
{
    gManualTick.store(tick, std::memory_order_release);
}

void TickClock::advance(std::uint64_t milliseconds)
{
    gManualTick.fetch_add(milliseconds, std::memory_order_acq_rel);
}

std::uint64_t WallClock::nowMicros()
{
    if (gFollowing.load(std::memory_order_acquire))
        return gWallAtTickZero.load(std::memory_order_acquire) + TickClock::now() * 1000ULL;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void WallClock::followTicks(std::uint64_t epochMicros, std::uint64_t tick)
{
    // May wrap below zero, which the later addition undoes: 5000 us at tick 10 stores 5000 -
    // 10000, and tick 11 adds 11000, giving 6000.
    gWallAtTickZero.store(epochMicros - tick * 1000ULL, std::memory_order_release);
    gFollowing.store(true, std::memory_order_release);
}

void WallClock::useSystem()
{
    gFollowing.store(false, std::memory_order_release);
}

} // namespace ZyClock
