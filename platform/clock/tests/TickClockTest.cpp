/*
 * Checks the tick clock and the wall time in real and in hand-driven mode. The mode is shared by
 * the whole process, so each test sets the one it needs: real-mode tests call useReal(), the
 * others hold a ManualClockScope that returns to real time at its end. Only the real-mode checks
 * and the final system-clock comparison depend on actual time.
 */
#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using ZyClock::ManualClockScope;
using ZyClock::TickClock;
using ZyClock::WallClock;

TEST(TickClock, RealModeCountsFromSystemStartNotFromProcessStart)
{
    // A clock that started with the process would still read below one second here.
    TickClock::useReal();
    EXPECT_GT(TickClock::now(), 1000u);
}

TEST(TickClock, RealModeIsMonotonic)
{
    TickClock::useReal();
    const auto first = TickClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto second = TickClock::now();
    // Leaves one tick of slack below the 5 ms slept.
    EXPECT_GE(second, first + 4);
}

TEST(TickClock, ManualModeMovesOnlyWhenTold)
{
    ZyClock::ManualClockScope manual;
    EXPECT_EQ(TickClock::now(), TickClock::kManualStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(TickClock::now(), TickClock::kManualStart);
    TickClock::advance(250);
    EXPECT_EQ(TickClock::now(), TickClock::kManualStart + 250);
    TickClock::set(42);
    EXPECT_EQ(TickClock::now(), 42u);
}

TEST(TickClock, ScopeRestoresRealTime)
{
    {
        ZyClock::ManualClockScope manual(7);
        EXPECT_TRUE(TickClock::isManual());
    }
    EXPECT_FALSE(TickClock::isManual());
    // A clock still in manual mode would read 7 here.
    EXPECT_GT(TickClock::now(), 1000u);
}

TEST(TickClock, ConcurrentAdvancesAreNotLost)
{
    ZyClock::ManualClockScope manual(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] { for (int i = 0; i < 1000; ++i) TickClock::advance(1); });
    for (auto& th : threads)
        th.join();
    // 4 threads times 1000 steps from 0; an advance made of a separate load and store could lose
    // some.
    EXPECT_EQ(TickClock::now(), 4000u);
}

TEST(WallClock, FollowsTheManualTicksWhileToldAndTheSystemClockAfter)
{
    // A replay's log time comes out in the stamps: one millisecond of wall time per tick.
    ManualClockScope scope(5000);
    const std::uint64_t epoch = 1797603079123456ULL;
    WallClock::followTicks(epoch, 5000);
    EXPECT_EQ(WallClock::nowMicros(), epoch);
    TickClock::advance(1);
    EXPECT_EQ(WallClock::nowMicros(), epoch + 1000);
    TickClock::set(5000 + 19900);
    // set() replaces the tick, so the earlier advance does not count: 19900 ticks past 5000 are
    // 19900000 us.
    EXPECT_EQ(WallClock::nowMicros(), epoch + 19900000);
    // The scope's destructor resets only the tick clock, so following has to be ended here.
    WallClock::useSystem();
    const auto system = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_NEAR(double(WallClock::nowMicros()), double(system), 5e6);
}
