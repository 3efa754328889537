#include "TestNodes.h"

#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

using namespace CoreUnit;
using coretest::CountingNode;
using ZyClock::TickClock;

namespace {

// Stepped updates on a hand-run clock: deterministic and fast.
class SteppedUpdater : public ::testing::Test
{
protected:
    ZyClock::ManualClockScope clock;
    AutoUpdater& updater = AutoUpdater::instance();
    CoreBase root{"Core"};
};

} // namespace

TEST_F(SteppedUpdater, CallsAtTheIntervalOnAFixedGrid)
{
    // A 10 ms registration is due every 10 ticks from registration, and a late step skips missed periods.
    CountingNode node(&root, "n");
    node.registerAutoUpdater(0.01);
    EXPECT_TRUE(node.isAutoUpdaterEnabled());

    TickClock::advance(9);
    EXPECT_EQ(updater.runDueUpdates(), 0);
    TickClock::advance(1);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    EXPECT_EQ(updater.runDueUpdates(), 0) << "once per period";
    TickClock::advance(13); // tick 23: the 20 deadline passed
    EXPECT_EQ(updater.runDueUpdates(), 1);
    TickClock::advance(7); // tick 30: still on the grid, not 33
    EXPECT_EQ(updater.runDueUpdates(), 1);
    TickClock::advance(55); // tick 85: periods 40..80 missed, one call
    EXPECT_EQ(updater.runDueUpdates(), 1);
    TickClock::advance(5); // tick 90
    EXPECT_EQ(updater.runDueUpdates(), 1);
    EXPECT_EQ(node.calls, 5);

    node.unregisterAutoUpdater();
    EXPECT_FALSE(node.isAutoUpdaterEnabled());
    TickClock::advance(100);
    EXPECT_EQ(updater.runDueUpdates(), 0);
}

TEST_F(SteppedUpdater, RelatedIntervalsShareOneGrid)
{
    // A 20 ms node registered 3 ticks after a 10 ms one is called on the 10 ms node's ticks,
    // so the thread wakes 10 times in 100 ms, not 15; its first call comes within 20 + 10 ms.
    CountingNode fast(&root, "fast");
    CountingNode slow(&root, "slow");
    fast.registerAutoUpdater(0.01);
    TickClock::advance(3);
    slow.registerAutoUpdater(0.02);
    int wakes = 0;
    int slowFirstCallAfter = 0;
    for (int tick = 1; tick <= 100; ++tick)
    {
        TickClock::advance(1);
        const int before = slow.calls;
        if (updater.runDueUpdates() > 0)
            ++wakes;
        if (before == 0 && slow.calls == 1)
            slowFirstCallAfter = tick;
    }
    EXPECT_EQ(wakes, 10);
    EXPECT_GT(slowFirstCallAfter, 0);
    EXPECT_LE(slowFirstCallAfter, 30);
    EXPECT_GE(slow.calls, 4);
    fast.unregisterAutoUpdater();
    slow.unregisterAutoUpdater();
}

TEST_F(SteppedUpdater, CallsRunUnderTheWriteLock)
{
    // onAutoUpdate always runs with the CoreLocker lock held.
    CountingNode node(&root, "n");
    bool heldDuringCall = false;
    node.action = [&](CountingNode&) { heldDuringCall = CoreLocker::isHeldByCurrentThread(); };
    node.registerAutoUpdater(0.01);
    TickClock::advance(10);
    ASSERT_EQ(updater.runDueUpdates(), 1);
    EXPECT_TRUE(heldDuringCall);
    node.unregisterAutoUpdater();
}

TEST_F(SteppedUpdater, RegisterAndUnregisterFromInsideAnUpdate)
{
    // A node may unregister itself and register another from inside its own update.
    CountingNode first(&root, "first");
    CountingNode second(&root, "second");
    first.action = [&](CountingNode& self) {
        self.unregisterAutoUpdater();
        second.registerAutoUpdater(0.005);
    };
    first.registerAutoUpdater(0.01);
    TickClock::advance(10);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    EXPECT_FALSE(first.isAutoUpdaterEnabled());
    TickClock::advance(5);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    second.unregisterAutoUpdater();
}

TEST_F(SteppedUpdater, ANodeMayDeleteItselfAndASiblingFromInsideItsUpdate)
{
    // Both leave the tree and the updater at once and are destroyed when the cycle releases the
    // lock, after the node's own call has returned; later cycles find nothing.
    struct MortalNode : CountingNode
    {
        MortalNode(iNode* parent, const String& name, int& destroyed)
            : CountingNode(parent, name), mDestroyed(destroyed) {}
        ~MortalNode() override { ++mDestroyed; }
        int& mDestroyed;
    };
    int destroyed = 0;
    auto* first = new MortalNode(&root, "first", destroyed);
    auto* second = new MortalNode(&root, "second", destroyed);
    first->action = [&](CountingNode& self) {
        root.deleteChild(second);
        root.deleteChild(&self);
        EXPECT_TRUE(root.getChildIndex().empty());
        EXPECT_EQ(destroyed, 0);
        EXPECT_FALSE(self.isAutoUpdaterEnabled());
    };
    first->registerAutoUpdater(0.01);
    second->registerAutoUpdater(0.02);
    TickClock::advance(10);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    EXPECT_EQ(destroyed, 2);
    TickClock::advance(20);
    EXPECT_EQ(updater.runDueUpdates(), 0);
}

TEST_F(SteppedUpdater, RegisterAndUnregisterWhileHoldingTheLock)
{
    // Holding the write lock does not block registration changes.
    CountingNode node(&root, "n");
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        locker.Write();
        node.registerAutoUpdater(0.01);
        node.unregisterAutoUpdater();
        node.registerAutoUpdater(0.02);
    }
    TickClock::advance(20);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    node.unregisterAutoUpdater();
}

TEST_F(SteppedUpdater, DestroyedNodeIsNeverCalled)
{
    // The framework's own destructor unregisters a node whose class does not.
    {
        iNode node(&root, "n");
        node.registerAutoUpdater(0.01);
    }
    TickClock::advance(50);
    EXPECT_EQ(updater.runDueUpdates(), 0);
}

TEST_F(SteppedUpdater, IntervalsThatAreNotPositiveAndFiniteAreRefused)
{
    // NaN, the infinities, zero and negative intervals register nothing, say so in one level-3
    // record, and leave an earlier registration as it was.
    CountingNode node(&root, "n");
    const double refused[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, -0.01, -DBL_MAX};
    for (const double seconds : refused)
    {
        ZyLog::ScopedCapture capture;
        node.registerAutoUpdater(seconds);
        EXPECT_FALSE(node.isAutoUpdaterEnabled()) << seconds;
        const auto records = capture.recordsOf("registerAutoUpdater", 3);
        ASSERT_EQ(records.size(), 1u) << seconds;
        EXPECT_NE(records[0].text.find("/Core/n"), std::string::npos) << records[0].text;
    }
    node.registerAutoUpdater(0.01);
    ZyLog::ScopedCapture capture;
    node.registerAutoUpdater(NAN);
    TickClock::advance(10);
    EXPECT_EQ(updater.runDueUpdates(), 1) << "the 10 ms registration still runs";
    node.unregisterAutoUpdater();
}

TEST_F(SteppedUpdater, HugeIntervalsSaturateAndTinyOnesAreOneMillisecond)
{
    // Intervals beyond the tick range register without overflow and simply never come due in practice;
    // a positive interval below 1 ms runs every tick.
    CountingNode node(&root, "n");
    for (const double seconds : {1e17, 1e300, DBL_MAX})
    {
        node.registerAutoUpdater(seconds);
        EXPECT_TRUE(node.isAutoUpdaterEnabled()) << seconds;
        TickClock::advance(1000000000000ULL); // about 31 years
        EXPECT_EQ(updater.runDueUpdates(), 0) << seconds;
        node.unregisterAutoUpdater();
    }
    node.registerAutoUpdater(1e-9);
    TickClock::advance(1);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    TickClock::advance(1);
    EXPECT_EQ(updater.runDueUpdates(), 1);
    node.unregisterAutoUpdater();
}

namespace {

// A thread that does what the updater's thread does, without the framework:
// wakes on a 10 ms grid (missed periods skipped) and counts its wake-ups. When
// it also falls short (fewer than 90 of 100), the machine starved sleeping
// threads and a shortfall of the updater proves nothing about the updater.
class WakeProbe
{
public:
    WakeProbe()
        : mThread([this] {
              auto next = std::chrono::steady_clock::now();
              while (!mStop)
              {
                  next += std::chrono::milliseconds(10);
                  const auto now = std::chrono::steady_clock::now();
                  if (next < now)
                      next += (now - next) / std::chrono::milliseconds(10) * std::chrono::milliseconds(10) +
                              std::chrono::milliseconds(10);
                  std::this_thread::sleep_until(next);
                  ++mWakeUps;
              }
          })
    {
    }
    ~WakeProbe() { stop(); }
    int stop()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        return mWakeUps;
    }

private:
    std::atomic<bool> mStop{false};
    std::atomic<int> mWakeUps{0};
    std::thread mThread;
};

} // namespace

namespace {

// The real updater thread of a booted tree, on real time.
using ThreadedUpdater = coretest::BootedCounter;

} // namespace

TEST_F(ThreadedUpdater, TimingTenMillisecondRegistrationGivesAboutHundredCallsASecond)
{
    // Real-time cadence: about 100 calls in a second at 10 ms, none after unregistering.
    const auto start = ZyClock::TickClock::now();
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        locker.Write();
        node->registerAutoUpdater(0.01);
    }
    WakeProbe probe;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        locker.Write();
        node->unregisterAutoUpdater();
    }
    const int probeWakeUps = probe.stop();
    const auto registeredMs = static_cast<int>(ZyClock::TickClock::now() - start);
    const int calls = node->calls;
    RecordProperty("calls_in_one_second", calls);
    // The deadlines lie on a 10 ms grid, so there can never be more calls than
    // periods. A loaded two-core machine may delay calls, hence the wide lower margin.
    EXPECT_LE(calls, registeredMs / 10);
    if (calls < 60 && probeWakeUps < 90)
        GTEST_SKIP() << "the machine was too busy to judge: " << calls << " calls, and a plain thread on the "
                     << "same 10 ms grid woke only " << probeWakeUps << " times";
    EXPECT_GE(calls, 60) << "a plain thread on the same grid woke " << probeWakeUps << " times";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(node->calls, calls);
}

TEST_F(ThreadedUpdater, TimingUpdaterGetsTheLockFromAThreadThatKeepsRetakingIt)
{
    // The write lock is handed over in turn: a thread re-taking it in a tight loop for a second,
    // holding it 0, 20 or 100 us each time, still lets a 10 ms registration make 80 calls or more.
    // Only the lock is under test: a shortfall counts when a plain thread on the same 10 ms grid,
    // which needs no lock, woke 90 times meanwhile, and the poller kept the processor (a gap of
    // 2 ms or more between its clock readings means it lost it, perhaps holding the lock).
    std::string inconclusive;
    for (const int holdUs : {0, 20, 100})
    {
        const int before = node->calls;
        {
            CoreLocker locker(__LINE__, __FILE__, "test");
            locker.Write();
            node->registerAutoUpdater(0.01);
        }
        WakeProbe probe;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        long passes = 0;
        auto last = std::chrono::steady_clock::now();
        auto lost = std::chrono::steady_clock::duration::zero();
        const auto noteGap = [&](std::chrono::steady_clock::time_point now) {
            if (now - last >= std::chrono::milliseconds(2))
                lost += now - last;
            last = now;
        };
        while (last < end)
        {
            CoreLocker locker(__LINE__, __FILE__, "poller");
            ASSERT_NE(locker.Write(), nullptr);
            noteGap(std::chrono::steady_clock::now());
            const auto until = last + std::chrono::microseconds(holdUs);
            while (std::chrono::steady_clock::now() < until)
                noteGap(std::chrono::steady_clock::now());
            ++passes;
        }
        const auto lostMs = std::chrono::duration_cast<std::chrono::milliseconds>(lost).count();
        {
            CoreLocker locker(__LINE__, __FILE__, "test");
            locker.Write();
            node->unregisterAutoUpdater();
        }
        const int probeWakeUps = probe.stop();
        const int calls = node->calls - before;
        RecordProperty("calls_with_hold_" + std::to_string(holdUs) + "us", calls);
        if (calls < 80 && (probeWakeUps < 90 || lostMs >= 50))
        {
            inconclusive += "holding " + std::to_string(holdUs) + " us: " + std::to_string(calls) +
                            " calls, the plain thread woke " + std::to_string(probeWakeUps) +
                            " times, the poller lost the processor for " + std::to_string(lostMs) + " ms; ";
            continue;
        }
        EXPECT_GE(calls, 80) << "holding " << holdUs << " us per pass, " << passes << " passes; a plain thread "
                             << "on the same grid woke " << probeWakeUps << " times; the poller lost the "
                             << "processor for " << lostMs << " ms";
    }
    if (!inconclusive.empty())
        GTEST_SKIP() << "the machine was too busy to judge: " << inconclusive;
}

TEST_F(ThreadedUpdater, StopEndsAnUpdaterWaitingForTheLock)
{
    // Deleting the boot while another thread holds the write lock and an update waits for it
    // stops the updater instead of waiting for the lock.
    node->registerAutoUpdater(0.001);
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        CoreLocker locker(__LINE__, __FILE__, "holder");
        locker.Write();
        holding = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the update is due and waits
    AutoUpdater::instance().stopThread();
    EXPECT_FALSE(AutoUpdater::instance().isThreadRunning());
    release = true;
    holder.join();
    node->unregisterAutoUpdater();
}

TEST_F(ThreadedUpdater, UnregisterFromInsideAnUpdateAndFromATestThreadMeanwhile)
{
    // Registration changes from the update itself and from another thread never deadlock.
    std::atomic<bool> reregister{true};
    node->action = [&reregister](CountingNode& self) {
        self.unregisterAutoUpdater();
        if (reregister)
            self.registerAutoUpdater(0.001);
    };
    node->registerAutoUpdater(0.001);
    for (int i = 0; i < 50; ++i)
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        locker.Write();
        node->registerAutoUpdater(0.001);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A call running meanwhile may still register the node again as it ends (the
    // last registration change wins), so the second unregister is the one that holds:
    // no call that started after the flag registers again.
    reregister = false;
    node->unregisterAutoUpdater(); // without the lock: waits for a running call to end
    node->unregisterAutoUpdater();
    const int calls = node->calls;
    EXPECT_GT(calls, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(node->calls, calls);
}

TEST_F(ThreadedUpdater, DeletingTheBootStopsTheThreadBeforeNodesGo)
{
    // Shutting the tree down with updates running ends cleanly.
    node->registerAutoUpdater(0.001);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(AutoUpdater::instance().isThreadRunning());
    boot.reset();
    EXPECT_FALSE(AutoUpdater::instance().isThreadRunning());
}
