/*
 * Tests the plumbing headers against real kernel objects where the kernel has a say: a wake-up
 * descriptor, TCP sockets and a thread. The inbox tests share a fixture that opens the wake-up,
 * and ask woken() between offers whether one was written. Poll timeouts, loopback addresses and
 * keep-alive settings are checked from tables of inputs and expected results, with the edge values
 * as rows.
 */
#include "plumbing/BoundedInbox.h"
#include "plumbing/LinkOptions.h"
#include "plumbing/Loopback.h"
#include "plumbing/PollTimeout.h"
#include "plumbing/StopWaiter.h"

#include "plumbing_testing/PollUntil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;

// True when the wake-up was written since the last call, which drains it.
bool woken(const WakeEvent& wake)
{
    pollfd p{wake.fd(), POLLIN, 0};
    // A zero timeout makes poll() answer at once, so asking about a wake-up that never came does
    // not block the test.
    const bool readable = ::poll(&p, 1, 0) == 1;
    if (readable)
        wake.drain();
    return readable;
}

class BoundedInboxTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure here makes gtest skip the test body, so no test runs on an unopened
        // wake-up.
        ASSERT_TRUE(wake.open(error)) << error;
    }
    // An inbox keeps only a reference to this, so it has to outlive them; they are locals of the
    // test bodies, which end before the fixture is destroyed.
    WakeEvent wake;
};

} // namespace

TEST_F(BoundedInboxTest, HoldsUpToItsCapacityAndWakesOnlyWhenTheFirstItemArrives)
{
    Plumbing::BoundedInbox<int> inbox(3, wake);
    EXPECT_TRUE(inbox.offer(1));
    EXPECT_TRUE(woken(wake));
    EXPECT_TRUE(inbox.offer(2));
    EXPECT_TRUE(inbox.offer(3));
    EXPECT_FALSE(woken(wake)) << "a burst is one wake-up";
    EXPECT_FALSE(inbox.offer(4));
    EXPECT_EQ(inbox.refused(), 1u);
    int first = 0;
    ASSERT_TRUE(inbox.peek(first));
    EXPECT_EQ(first, 1);
    inbox.pop();
    // pop() took item 1 and item 4 was never stored, so 2 and 3 are left, oldest first.
    EXPECT_EQ(inbox.takeAll(), (std::deque<int>{2, 3}));
    EXPECT_TRUE(inbox.empty());
    EXPECT_TRUE(inbox.offer(5));
    EXPECT_TRUE(woken(wake)) << "emptied, the next item wakes again";
}

TEST_F(BoundedInboxTest, ClosedItRefusesEverythingAndClosingThrowsAwayWhatItHeld)
{
    Plumbing::BoundedInbox<int> inbox(8, wake, false);
    EXPECT_FALSE(inbox.offer(1));
    inbox.open();
    EXPECT_TRUE(inbox.offer(2));
    EXPECT_TRUE(inbox.offer(3));
    EXPECT_EQ(inbox.close(), 2u);
    EXPECT_TRUE(inbox.empty());
    EXPECT_FALSE(inbox.offer(4));
    // Counts items 1 and 4, each offered while closed. Items 2 and 3 had been accepted, so close()
    // reports them instead.
    EXPECT_EQ(inbox.refused(), 2u);
}

TEST(PollTimeout, RoundsUpToTheMillisecondAfterTheDeadlineAndWaitsAMinuteAtMost)
{
    // Read once and passed in, so the rows are exact however slowly the test runs.
    const auto now = std::chrono::steady_clock::now();
    const struct
    {
        std::chrono::steady_clock::duration toDeadline;
        int timeout;
    } rows[] = {
        {0ms, 1}, {2500us, 3}, {3ms, 4}, {-500us, 1}, {-1ms, 0}, {-5s, 0}, {59999ms, 60000}, {10min, 60000},
    };
    // The cast cuts towards zero before one is added: 2500 us gives 2 + 1 = 3, and -500 us gives 0
    // + 1 = 1. Ten minutes would be 600001 and is cut to 60000.
    for (const auto& row : rows)
        EXPECT_EQ(Plumbing::pollTimeout(now, now + row.toDeadline), row.timeout)
            << std::chrono::duration_cast<std::chrono::microseconds>(row.toDeadline).count() << " us";
    EXPECT_EQ(Plumbing::pollTimeout(now, std::chrono::steady_clock::time_point::max()), -1);
}

TEST(Loopback, OnlyLoopbackAddressesOfEitherFamily)
{
    const struct
    {
        const char* address;
        bool loopback;
    } rows[] = {
        {"127.0.0.1", true},     {"127.255.0.9", true}, {"128.0.0.1", false},        {"10.0.0.1", false},
        {"::1", true},           {"::2", false},        {"::ffff:127.0.0.5", true}, {"::ffff:10.0.0.1", false},
        {"fe80::1", false},
    };
    for (const auto& row : rows)
    {
        // Large enough and aligned for either family. The text itself picks the family: what
        // inet_pton does not accept as IPv4 must parse as IPv6.
        sockaddr_storage storage{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        if (::inet_pton(AF_INET, row.address, &v4.sin_addr) == 1)
            v4.sin_family = AF_INET;
        else
        {
            ASSERT_EQ(::inet_pton(AF_INET6, row.address, &v6.sin6_addr), 1) << row.address;
            v6.sin6_family = AF_INET6;
        }
        EXPECT_EQ(Plumbing::isLoopback(reinterpret_cast<const sockaddr*>(&storage)), row.loopback) << row.address;
    }
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_FALSE(Plumbing::isLoopback(&unix));
}

TEST(LinkOptions, EveryDeadLinkSpanGivesProbesWithinTheKernelsBoundsThatTheSocketTakes)
{
    // Each row: the span, the probes it gives (idle, interval, count) and the user timeout.
    const struct
    {
        std::chrono::milliseconds span;
        int idle, interval, count;
        unsigned userTimeout;
    } rows[] = {
        {0ms, 1, 1, 1, 1},
        {999ms, 1, 1, 1, 999},
        {2s, 1, 1, 1, 2000},
        {5s, 2, 1, 3, 5000},
        {255s, 127, 1, 127, 255000},
        {256s, 128, 1, 127, 256000}, // the count would be 128: the first the kernel refuses
        {3600s, 1800, 14, 127, 3600000},
        {24h, 32767, 422, 127, 86400000},
        {std::chrono::milliseconds(LLONG_MAX), 32767, 32767, 127, INT_MAX},
    };
    // For 3600 s, half is idle time (1800), the other 1800 s are shared by the most probes allowed
    // (127), and 1800 / 127 gives an interval of 14. For 24 h the idle time stops at 32767, which
    // leaves 53633 s and an interval of 422.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.span.count());
        const Plumbing::KeepAlive k = Plumbing::keepAliveFor(row.span);
        EXPECT_EQ(k.idleSeconds, row.idle);
        EXPECT_EQ(k.intervalSeconds, row.interval);
        EXPECT_EQ(k.count, row.count);
        EXPECT_EQ(k.userTimeoutMs, row.userTimeout);

        // The socket need not be connected: the kernel checks the values when they are set.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        std::string error;
        EXPECT_TRUE(Plumbing::setLinkOptions(fd, row.span, error)) << error;
        int count = 0;
        socklen_t length = sizeof count;
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &length);
        // Read back from the socket; the 0 it started with would fail here if the read did.
        EXPECT_EQ(count, row.count);
        ::close(fd);
    }
    // A refusal names the option and the cause.
    std::string error;
    // The descriptor is invalid, so the first option in the table is the one reported.
    EXPECT_FALSE(Plumbing::setLinkOptions(-1, 5s, error));
    EXPECT_EQ(error, "TCP_NODELAY: Bad file descriptor");
}

TEST(StopWaiter, EndsAThreadThatWaitsForTheFlagAndSetsItWhenNoneRuns)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // The predicate is checked before waiting, so the thread ends even if the flag is set before
    // it gets that far.
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    });
    Plumbing::stopWaiter(waiter, mutex, changed, stopping);
    EXPECT_FALSE(waiter.joinable());

    bool notStarted = false;
    // A default-constructed thread is not joinable, so stopWaiter skips the join and only sets the
    // flag.
    std::thread none;
    Plumbing::stopWaiter(none, mutex, changed, notStarted);
    EXPECT_TRUE(notStarted);
}

TEST(PollUntil, TrueOnceTheConditionHoldsFalseWhenTheTimeIsUp)
{
    int calls = 0;
    EXPECT_TRUE(PlumbingTesting::pollUntil([&] { return ++calls == 3; }));
    // A short limit, because a condition that never holds uses up the whole timeout.
    EXPECT_FALSE(PlumbingTesting::pollUntil([] { return false; }, 5ms));
}
