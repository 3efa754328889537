#include "TestNodes.h"

#include <gtest/gtest.h>

#include <memory>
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
    // A node's destructor unregisters it.
    {
        CountingNode node(&root, "n");
        node.registerAutoUpdater(0.01);
    }
    TickClock::advance(50);
    EXPECT_EQ(updater.runDueUpdates(), 0);
}

namespace {

// The real updater thread of a booted tree, on real time.
class ThreadedUpdater : public ::testing::Test
{
protected:
    void SetUp() override
    {
        boot = std::make_unique<CoreBoot>();
        boot->addNodeFactory(new coretest::CountingFactory);
        ASSERT_TRUE(boot->Boot("Core", scratch.write("t.xml", R"(<core><node name="C" type="counter"/></core>)")));
        CoreLocker locker(__LINE__, __FILE__, "test");
        node = dynamic_cast<CountingNode*>(locker.Write()->Search("C"));
        ASSERT_NE(node, nullptr);
    }
    coretest::ScratchDir scratch;
    std::unique_ptr<CoreBoot> boot;
    CountingNode* node = nullptr;
};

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
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        locker.Write();
        node->unregisterAutoUpdater();
    }
    const auto registeredMs = static_cast<int>(ZyClock::TickClock::now() - start);
    const int calls = node->calls;
    RecordProperty("calls_in_one_second", calls);
    // The deadlines lie on a 10 ms grid, so there can never be more calls than
    // periods. A loaded two-core machine may delay calls, hence the wide lower margin.
    EXPECT_LE(calls, registeredMs / 10);
    EXPECT_GE(calls, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(node->calls, calls);
}

TEST_F(ThreadedUpdater, UnregisterFromInsideAnUpdateAndFromATestThreadMeanwhile)
{
    // Registration changes from the update itself and from another thread never deadlock.
    node->action = [](CountingNode& self) {
        self.unregisterAutoUpdater();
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
    node->unregisterAutoUpdater(); // without the lock: waits for a running call to end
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
