// The updater thread's opt-in real-time scheduling: granted where the process
// may use it, otherwise normal scheduling and one record saying so.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace CoreUnit;
using coretest::CountingNode;

namespace {

// The -1 defaults match no policy tested here (SCHED_OTHER is 0 and SCHED_FIFO is 1 on Linux), so
// a wait that ends without a call fails the comparison instead of passing as normal scheduling.
struct Scheduling
{
    int policy = -1;
    int priority = -1;
};

class UpdaterScheduling : public coretest::BootedCounter
{
protected:
    // The updater is one instance shared by the tests, so the request is withdrawn here; this also
    // runs after a failed or skipped test.
    void TearDown() override
    {
        AutoUpdater::instance().setRealTimePriority(0);
        boot.reset();
    }

    // The scheduling that the updater's own thread sees during its next call.
    Scheduling seenByTheNextCall()
    {
        std::atomic<bool> seen{false};
        Scheduling result;
        // Runs inside the node's update call, so pthread_self() names the updater's thread and not
        // the test's. `seen` is set only after both fields are written, so the waiting test thread
        // reads a complete result.
        node->action = [&](CountingNode& self) {
            if (seen)
                return;
            sched_param param{};
            ::pthread_getschedparam(::pthread_self(), &result.policy, &param);
            result.priority = param.sched_priority;
            seen = true;
            self.action = nullptr;
        };
        {
            CoreLocker locker(__LINE__, __FILE__, "test");
            locker.Write();
            node->registerAutoUpdater(0.001);
        }
        // Bounds the wait at 10 s, so an updater that makes no call gives a failed expectation,
        // not a hang.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        node->unregisterAutoUpdater();
        return result;
    }
};

TEST_F(UpdaterScheduling, NormalUnlessAskedAndBackToNormalWhenTurnedOff)
{
    // Off by default; on, at once for the running thread; off again.
    EXPECT_EQ(AutoUpdater::instance().grantedRealTimePriority(), 0);
    EXPECT_EQ(seenByTheNextCall().policy, SCHED_OTHER);

    AutoUpdater::instance().setRealTimePriority(AutoUpdater::kDefaultRealTimePriority);
    if (AutoUpdater::instance().grantedRealTimePriority() == 0)
        GTEST_SKIP() << "this process may not use real-time scheduling";
    const Scheduling granted = seenByTheNextCall();
    EXPECT_EQ(granted.policy, SCHED_FIFO);
    EXPECT_EQ(granted.priority, AutoUpdater::kDefaultRealTimePriority);

    AutoUpdater::instance().setRealTimePriority(0);
    EXPECT_EQ(AutoUpdater::instance().grantedRealTimePriority(), 0);
    EXPECT_EQ(seenByTheNextCall().policy, SCHED_OTHER);
}

TEST_F(UpdaterScheduling, TheRequestHoldsAcrossARestartOfTheThread)
{
    // 5 differs from the default of 20, so a restart that fell back to the default would show.
    AutoUpdater::instance().setRealTimePriority(5);
    if (AutoUpdater::instance().grantedRealTimePriority() == 0)
        GTEST_SKIP() << "this process may not use real-time scheduling";
    AutoUpdater::instance().stopThread();
    EXPECT_EQ(AutoUpdater::instance().grantedRealTimePriority(), 0) << "no thread, nothing granted";
    AutoUpdater::instance().startThread();
    EXPECT_EQ(AutoUpdater::instance().grantedRealTimePriority(), 5);
    const Scheduling granted = seenByTheNextCall();
    EXPECT_EQ(granted.policy, SCHED_FIFO);
    EXPECT_EQ(granted.priority, 5);
}

// Takes real-time scheduling away from this process: no real-time rlimit and,
// for root, no CAP_SYS_NICE in the effective set.
void forbidRealTime()
{
    // Lowers the hard limit too, which an unprivileged process cannot raise again.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    // Pid 0 selects the calling thread; Linux keeps capabilities per thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capability bits over two 32-bit words. CAP_SYS_NICE is 23, so word 23 /
    // 32 = 0 loses bit 23 % 32 = 23.
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0)
    {
        data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        ::syscall(SYS_capset, &header, data);
    }
}

using UpdaterSchedulingDeathTest = UpdaterScheduling;

TEST_F(UpdaterSchedulingDeathTest, RefusedItFallsBackWithOneRecordAndKeepsUpdating)
{
    // "threadsafe" runs the test afresh in a new process with its own updater thread; a plain fork
    // would copy only the calling thread, and no update call would come. The child also keeps the
    // lost rights out of the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            forbidRealTime();
            AutoUpdater::instance().setRealTimePriority(AutoUpdater::kDefaultRealTimePriority);
            const bool fellBack = AutoUpdater::instance().grantedRealTimePriority() == 0;
            const bool normal = seenByTheNextCall().policy == SCHED_OTHER;
            std::_Exit(fellBack && normal ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "\\[3\\] [^\n]*setRealTimePriority: Real-time scheduling \\(SCHED_FIFO priority 20\\) of the updater "
        "thread refused: Operation not permitted; it runs with normal scheduling\n$");
}

} // namespace
