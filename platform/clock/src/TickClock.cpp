/*
 * Serves the tick from one of two sources, picked on each read by a process-wide atomic flag: the
 * system's monotonic clock or a stored tick that tests move by hand.
 */
#include "zyclock/TickClock.h"

#include <atomic>
#include <ctime>

namespace ZyClock {
namespace {

std::atomic<bool> gManual{false};
std::atomic<std::uint64_t> gManualTick{TickClock::kManualStart};

std::uint64_t monotonicMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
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
    // The tick goes in before the flag, so a reader that sees manual mode also sees this start,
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

} // namespace ZyClock
