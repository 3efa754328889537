/*
 * Checks the loopback CAN bus on which the host side and simulated devices exchange frames, and
 * the network that finds a bus by adapter number. A frame enters through send() with its sender's
 * endpoint. Once accepted, it gets a sequence number, goes into the bounded record and reaches the
 * callbacks of the other endpoints. The cases compare three views of the same traffic: the record,
 * what the callbacks saw, and the counters. Later cases set several threads, slow observers and
 * held locks against the transmit queue, and there the order of locking, starting and joining
 * matters.
 */
#include "zysensors/CanBus.h"

#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace Sensors;

namespace {

// Writes only the identifier, the full length of 8 and the first byte. A test that checks another
// byte sets it itself, as the first test does with data[1].
_TGENERIC_CAN_FRAME frameWith(std::uint32_t identifier, std::uint8_t firstByte = 0)
{
    _TGENERIC_CAN_FRAME f;
    f.identifier = identifier;
    f.dataLength = 8;
    f.data[0] = firstByte;
    return f;
}

// Reduces frames to identifiers in the given order, so one comparison covers both which frames are
// there and how they are ordered.
std::vector<std::uint32_t> identifiersOf(const std::vector<CanBusFrame>& frames)
{
    std::vector<std::uint32_t> ids;
    for (const CanBusFrame& f : frames)
        ids.push_back(f.frame.identifier);
    return ids;
}

// Each test gets its own bus on adapter 3. Sequence numbers and counters start afresh, so
// expectations can be absolute numbers.
class CanBusTest : public testing::Test
{
protected:
    // Declared before the bus, so the manual clock stands at 5000 when the bus is created and is
    // still in place when the bus is destroyed.
    ZyClock::ManualClockScope clock{5000};
    std::shared_ptr<CanBus> bus = CanBus::create(3);
};

} // namespace

TEST_F(CanBusTest, FramesAreRecordedInOrderWithTheirSendTick)
{
    // Tests read the traffic back with sequence, tick, adapter and sender of every frame.
    _TGENERIC_CAN_FRAME start = frameWith(0x000, 0x01);
    start.data[1] = 0x05;
    EXPECT_EQ(bus->send(start), CanSendResult::Sent);
    // The first frame keeps tick 5000; the two sent after this step carry 5000 + 7 = 5007.
    ZyClock::TickClock::advance(7);
    // 42 belongs to no subscription. The bus stores the sender id as given, while a send without
    // one is stored under the host endpoint.
    EXPECT_EQ(bus->send(frameWith(0x605, 0x2F), 42), CanSendResult::Sent);
    EXPECT_EQ(bus->send(frameWith(0x606, 0x2F)), CanSendResult::Sent);

    const std::vector<CanBusFrame> record = bus->getRecord();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(identifiersOf(record), (std::vector<std::uint32_t>{0x000, 0x605, 0x606}));
    EXPECT_EQ(record[0].sequence, 1u);
    EXPECT_EQ(record[2].sequence, 3u);
    EXPECT_EQ(record[0].tick, 5000u);
    EXPECT_EQ(record[1].tick, 5007u);
    EXPECT_EQ(record[1].sender, 42u);
    EXPECT_EQ(record[0].sender, kCanEndpointHost);
    EXPECT_EQ(record[0].cuaId, 3);
    EXPECT_EQ(record[0].frame.data[1], 0x05);
    EXPECT_EQ(record[0].frame.dataLength, 8u);
    EXPECT_EQ(bus->getCounters().sent, 3u);

    // Length 9 is one more than the 8 data bytes of a classic CAN frame. The refusal has to come
    // before recording, so the record still holds 3 frames.
    _TGENERIC_CAN_FRAME tooLong = frameWith(0x700);
    tooLong.dataLength = 9;
    EXPECT_EQ(bus->send(tooLong), CanSendResult::InvalidFrame);
    EXPECT_EQ(bus->getRecord().size(), 3u);
}

TEST_F(CanBusTest, AFrameReachesEveryObserverExceptItsSender)
{
    // The bus is a loopback between endpoints: nobody hears its own frames.
    std::vector<std::uint32_t> seenByA, seenByB;
    // The subscription carries the endpoint that subscribe() assigned. Sending under that id makes
    // the observer the sender and so leaves it out of the delivery.
    CanSubscription a = bus->subscribe([&](const CanBusFrame& f) { seenByA.push_back(f.frame.identifier); });
    CanSubscription b = bus->subscribe([&](const CanBusFrame& f) { seenByB.push_back(f.frame.identifier); });
    ASSERT_NE(a.endpoint(), b.endpoint());

    // Without an endpoint the frame comes from the host, which neither observer is, so both get
    // it. Each list then lacks just its own device's frame.
    bus->send(frameWith(0x100));               // the library
    bus->send(frameWith(0x200), a.endpoint()); // device A
    bus->send(frameWith(0x300), b.endpoint()); // device B

    EXPECT_EQ(seenByA, (std::vector<std::uint32_t>{0x100, 0x300}));
    EXPECT_EQ(seenByB, (std::vector<std::uint32_t>{0x100, 0x200}));
}

TEST_F(CanBusTest, RecordKeepsOnlyTheMostRecentFrames)
{
    // The record is bounded; observers still get every frame.
    EXPECT_EQ(bus->getRecordCapacity(), CanBus::kDefaultRecordCapacity);
    // Counts across all capacity changes: 5 frames at capacity 3, one at 0 and one at 10 make the
    // 7 checked at the end.
    int delivered = 0;
    CanSubscription sub = bus->subscribe([&](const CanBusFrame&) { ++delivered; });

    bus->setRecordCapacity(3);
    for (std::uint32_t id = 1; id <= 5; ++id)
        bus->send(frameWith(id));
    // Frames 4 and 5 pushed out 1 and 2. The oldest one kept has sequence 3, because the number
    // belongs to the send and not to the place in the record.
    EXPECT_EQ(identifiersOf(bus->getRecord()), (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(bus->getRecord().front().sequence, 3u);

    // Shrinking trims from the old end at once, without a further send.
    bus->setRecordCapacity(1);
    EXPECT_EQ(identifiersOf(bus->getRecord()), (std::vector<std::uint32_t>{5}));

    bus->setRecordCapacity(0);
    bus->send(frameWith(6));
    EXPECT_TRUE(bus->getRecord().empty());

    bus->setRecordCapacity(10);
    bus->send(frameWith(7));
    bus->clearRecord();
    EXPECT_TRUE(bus->getRecord().empty());
    EXPECT_EQ(delivered, 7);
}

TEST_F(CanBusTest, ObserverMayAnswerFromItsCallbackAndAnswersKeepTheOrder)
{
    // A simulated device answers inside its callback; everyone sees request, answer, request, answer.
    CanSubscription device = bus->subscribe([&](const CanBusFrame& f) {
        // Requests lie below 0x100 and answers 0x100 higher (0x01 gives 0x101), so an answer does
        // not count as a new request.
        if (f.frame.identifier < 0x100)
            bus->send(frameWith(f.frame.identifier + 0x100), device.endpoint());
    });
    std::vector<std::uint32_t> seenByTest;
    CanSubscription test = bus->subscribe([&](const CanBusFrame& f) { seenByTest.push_back(f.frame.identifier); });

    bus->send(frameWith(0x01));
    // Delivered before send() returns.
    EXPECT_EQ(seenByTest, (std::vector<std::uint32_t>{0x01, 0x101}));
    bus->send(frameWith(0x02));
    EXPECT_EQ(seenByTest, (std::vector<std::uint32_t>{0x01, 0x101, 0x02, 0x102}));
    EXPECT_EQ(identifiersOf(bus->getRecord()), seenByTest);
}

TEST_F(CanBusTest, UnsubscribedObserversAreNotCalled)
{
    // A simulated device that is gone must not be called back.
    int calls = 0;
    CanSubscription sub = bus->subscribe([&](const CanBusFrame&) { ++calls; });
    bus->send(frameWith(1));
    // Frame 1 has been counted. From here on the callback must stay silent, although the object
    // sub still exists.
    sub.reset();
    EXPECT_FALSE(sub.isActive());
    bus->send(frameWith(2));
    {
        CanSubscription scoped = bus->subscribe([&](const CanBusFrame&) { ++calls; });
        // Moving hands over the one registration: frame 3 is counted once, not twice, and the end
        // of the block ends it. Frames 1 and 3 make the 2 calls.
        CanSubscription moved = std::move(scoped);
        bus->send(frameWith(3));
    }
    bus->send(frameWith(4));
    EXPECT_EQ(calls, 2);

    // From inside its own callback, too.
    int selfCalls = 0;
    // Declared before it is assigned so that the callback can name it. reset() runs while that
    // same callback is on the stack, so it must not wait for the callback to finish.
    CanSubscription once;
    once = bus->subscribe([&](const CanBusFrame&) {
        ++selfCalls;
        once.reset();
    });
    bus->send(frameWith(5));
    bus->send(frameWith(6));
    EXPECT_EQ(selfCalls, 1);
}

TEST_F(CanBusTest, AnOfflineBusRefusesEveryFrameAsFullAndTakesThemAgainOnceOnline)
{
    // A bridge whose link is down: nothing goes on the wire or into the record, and each refusal is counted.
    int calls = 0;
    CanSubscription sub = bus->subscribe([&](const CanBusFrame&) { ++calls; });
    bus->setOffline(true);
    EXPECT_TRUE(bus->isOffline());
    // The result is the one a full queue gives, so a sender needs no separate handling for a link
    // that is down.
    EXPECT_EQ(bus->send(frameWith(1)), CanSendResult::QueueFull);
    EXPECT_EQ(bus->send(frameWith(2)), CanSendResult::QueueFull);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(bus->getRecord().empty());
    EXPECT_EQ(bus->getCounters().refused, 2u);
    EXPECT_EQ(bus->getCounters().sent, 0u);

    bus->setOffline(false);
    // Going online does not replay frames 1 and 2: the observer is called once, for frame 3.
    EXPECT_EQ(bus->send(frameWith(3)), CanSendResult::Sent);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(identifiersOf(bus->getRecord()), std::vector<std::uint32_t>{3});
    EXPECT_EQ(bus->getCounters().refused, 2u);
}

TEST_F(CanBusTest, FaultsDropOrFailFrames)
{
    // A test can make the bus lose frames silently or refuse them, for all or for one identifier.
    struct Case
    {
        const char* name;
        CanFault fault;
        std::vector<std::uint32_t> send;
        std::vector<CanSendResult> results;
        // Identifiers that get through; the record and the observer must both match this one list.
        std::vector<std::uint32_t> recorded;
        std::uint64_t dropped, failed;
    };
    const auto S = CanSendResult::Sent;
    const auto F = CanSendResult::Failed;
    // A dropped frame reports Sent, so its sender cannot tell the loss from success; a failed one
    // reports Failed. Dropping identifier 2 once lets 1 through, loses the first 2 and passes the
    // second, which leaves {1, 2} and a count of 1. Failing identifier 2 without a limit hits both
    // 2s in 1, 2, 3, 2.
    const std::vector<Case> cases = {
        {"none", CAN_FAULT_NONE, {1, 2}, {S, S}, {1, 2}, 0, 0},
        {"drop next", CAN_FAULT_DROP_NEXT_FRAME, {1, 2, 3}, {S, S, S}, {2, 3}, 1, 0},
        {"fail next", CAN_FAULT_FAIL_NEXT_FRAME, {1, 2, 3}, {F, S, S}, {2, 3}, 0, 1},
        {"drop all", CAN_FAULT_DROP_ALL_FRAMES, {1, 2}, {S, S}, {}, 2, 0},
        {"fail all", CAN_FAULT_FAIL_ALL_FRAMES, {1, 2}, {F, F}, {}, 0, 2},
        {"drop one identifier once", canFaultDropIdentifier(2, 1), {1, 2, 2}, {S, S, S}, {1, 2}, 1, 0},
        {"fail one identifier", canFaultFailIdentifier(2), {1, 2, 3, 2}, {S, F, S, F}, {1, 3}, 0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new bus for each row: the counters start at zero, and a lasting fault such as drop all
        // does not reach the next row.
        auto faulty = CanBus::create(1);
        std::vector<std::uint32_t> observed;
        CanSubscription sub = faulty->subscribe([&](const CanBusFrame& f) { observed.push_back(f.frame.identifier); });
        faulty->setFault(c.fault);
        std::vector<CanSendResult> results;
        for (const std::uint32_t id : c.send)
            results.push_back(faulty->send(frameWith(id)));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(identifiersOf(faulty->getRecord()), c.recorded);
        EXPECT_EQ(observed, c.recorded);
        EXPECT_EQ(faulty->getCounters().droppedByFault, c.dropped);
        EXPECT_EQ(faulty->getCounters().failedByFault, c.failed);
    }
    bus->setFault(CAN_FAULT_DROP_NEXT_FRAME);
    bus->send(frameWith(1));
    EXPECT_EQ(bus->getFault().action, CanFaultAction::None) << "a used-up fault switches itself off";
}

TEST_F(CanBusTest, TwoThreadsSendingAtOnceLoseNothingAndKeepTheirOrder)
{
    // Frames come from the updater thread and test threads at once (run under ThreadSanitizer too).
    constexpr int kPerThread = 2000;
    // Room for all 4000 frames. With less, the oldest would be pushed out and the size and
    // sequence checks below would fail.
    bus->setRecordCapacity(2 * kPerThread);
    // Filled without a lock, because the bus runs its observers one at a time and the vector is
    // read only after the senders have been joined.
    std::vector<CanBusFrame> observed;
    CanSubscription watcher = bus->subscribe([&](const CanBusFrame& f) { observed.push_back(f); });
    // Observers come and go while frames fly.
    std::atomic<bool> stop{false};
    std::atomic<int> churnCalls{0};
    std::thread churn([&] {
        while (!stop)
        {
            // Subscribes and, at the end of the scope, unsubscribes, so the set of observers
            // changes during deliveries. The watcher must still miss nothing.
            CanSubscription s = bus->subscribe([&](const CanBusFrame&) { ++churnCalls; });
            std::this_thread::yield();
        }
    });

    auto sender = [&](std::uint32_t identifier, CanEndpointId endpoint) {
        for (int i = 0; i < kPerThread; ++i)
        {
            _TGENERIC_CAN_FRAME f = frameWith(identifier);
            // The running number takes two bytes, low byte first, as one would wrap at 256. The
            // last number, 1999 = 0x07CF, travels as CF 07 and is put together again below.
            f.data[0] = static_cast<std::uint8_t>(i);
            f.data[1] = static_cast<std::uint8_t>(i >> 8);
            EXPECT_EQ(bus->send(f, endpoint), CanSendResult::Sent);
        }
    };
    std::thread first(sender, 0x10, CanBus::newEndpoint());
    std::thread second(sender, 0x20, CanBus::newEndpoint());
    first.join();
    second.join();
    // The churn thread runs until told, so the flag comes before its join. It uses the bus and
    // these locals by reference and has to end before they go.
    stop = true;
    churn.join();

    const std::vector<CanBusFrame> record = bus->getRecord();
    ASSERT_EQ(record.size(), 2u * kPerThread);
    ASSERT_EQ(observed.size(), record.size());
    // Next number expected from each sender. The two streams may interleave freely, but within one
    // the numbers must rise by one without a gap.
    int next[2] = {0, 0};
    for (std::size_t i = 0; i < record.size(); ++i)
    {
        EXPECT_EQ(record[i].sequence, i + 1);
        EXPECT_EQ(observed[i].sequence, record[i].sequence) << "observers see the order of the record";
        const int who = record[i].frame.identifier == 0x10 ? 0 : 1;
        EXPECT_EQ(record[i].frame.data[0] | (record[i].frame.data[1] << 8), next[who]++ & 0xFFFF);
    }
    EXPECT_EQ(next[0], kPerThread);
    EXPECT_EQ(next[1], kPerThread);
}

TEST_F(CanBusTest, WaitForSentCountReturnsOnceFramesArrived)
{
    // A test can wait for traffic that another thread produces.
    std::thread later([&] {
        // The pause makes it likely that the wait below starts before the frame is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bus->send(frameWith(1));
    });
    // Ten seconds is just the upper limit for a slow machine. The second wait asks for a frame
    // that does not come, so it has to run out and return false.
    EXPECT_TRUE(bus->waitForSentCount(1, std::chrono::seconds(10)));
    later.join();
    EXPECT_FALSE(bus->waitForSentCount(2, std::chrono::milliseconds(5)));
}

TEST_F(CanBusTest, SendersThatNeverPauseStayBoundedAndNobodyDeliversForOthersForLong)
{
    // Three threads send without pause for two seconds past an observer that takes its time: the
    // queue stays bounded, every frame is delivered in its sender's order or refused, and no
    // thread spends more than a queue and a batch delivering other threads' frames in a row.
    constexpr int kSenders = 3;
    bus->setRecordCapacity(0);

    struct Sender
    {
        // The initialiser gives each element its own endpoint. The counts are plain integers: each
        // is changed by its sender's thread alone and read after the join.
        CanEndpointId endpoint = CanBus::newEndpoint();
        std::uint64_t attempts = 0, sent = 0, refused = 0;
    };
    std::vector<Sender> senders(kSenders);
    // Lets the observer tell whether the running thread delivers its own frame or another's.
    // Threads enter themselves while deliveries may already be going on, hence the mutex.
    std::map<std::thread::id, CanEndpointId> endpointOf;
    std::mutex endpointMutex;

    // Written by the observer only; observers of one bus never run at the same time.
    std::map<CanEndpointId, std::uint64_t> deliveredOf, lastCounterOf;
    std::uint64_t outOfOrder = 0, othersInARow = 0, longestOthersInARow = 0;
    std::thread::id lastDeliverer;
    std::uint32_t work = 0;
    CanSubscription watcher = bus->subscribe([&](const CanBusFrame& f) {
        std::uint64_t counter;
        std::memcpy(&counter, f.frame.data, sizeof counter);
        // Refused attempts use up numbers too, so 1, 3 is in order and only an equal or smaller
        // number is not. A sender's first frame has nothing to be compared with, which also keeps
        // the closing 0x7FF frame out of this count.
        if (deliveredOf[f.sender]++ > 0 && counter <= lastCounterOf[f.sender])
            ++outOfOrder;
        lastCounterOf[f.sender] = counter;

        CanEndpointId deliverer;
        {
            std::lock_guard<std::mutex> lock(endpointMutex);
            deliverer = endpointOf[std::this_thread::get_id()];
        }
        const bool sameThread = std::this_thread::get_id() == lastDeliverer;
        lastDeliverer = std::this_thread::get_id();
        // Length of the current run of other senders' frames on one thread. An own frame sets it
        // to 0 and a change of thread restarts it at 1: thread A delivering A, B, C and then
        // thread B delivering A gives 0, 1, 2, 1.
        othersInARow = deliverer == f.sender ? 0 : (sameThread ? othersInARow + 1 : 1);
        longestOthersInARow = std::max(longestOthersInARow, othersInARow);
        for (int i = 0; i < 300; ++i) // a device decoding the frame
            work = work * 31u + f.frame.data[i % 8];
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Sender& s : senders)
        threads.emplace_back([&] {
            {
                std::lock_guard<std::mutex> lock(endpointMutex);
                endpointOf[std::this_thread::get_id()] = s.endpoint;
            }
            while (!stop.load())
            {
                _TGENERIC_CAN_FRAME f = frameWith(0x300);
                // Numbered before the send, so a refused frame counts as an attempt. The eight
                // bytes of the counter fill the whole data field.
                const std::uint64_t counter = ++s.attempts;
                std::memcpy(f.data, &counter, sizeof counter);
                const CanSendResult result = bus->send(f, s.endpoint);
                if (result == CanSendResult::Sent)
                    ++s.sent;
                else if (result == CanSendResult::QueueFull)
                    ++s.refused;
                else
                    ADD_FAILURE() << "unexpected result " << static_cast<int>(result);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    // A frame left to a delivering thread is out once the bus is idle; a fresh send waits for that.
    ASSERT_EQ(bus->send(frameWith(0x7FF)), CanSendResult::Sent);

    const CanBusCounters counters = bus->getCounters();
    std::uint64_t sent = 0, refused = 0;
    for (const Sender& s : senders)
    {
        EXPECT_GT(s.sent, 0u);
        EXPECT_EQ(s.sent + s.refused, s.attempts);
        EXPECT_EQ(deliveredOf[s.endpoint], s.sent) << "every frame that was sent was delivered";
        sent += s.sent;
        refused += s.refused;
    }
    EXPECT_EQ(outOfOrder, 0u);
    // The one extra is the 0x7FF frame that the test itself sent.
    EXPECT_EQ(counters.sent, sent + 1);
    EXPECT_EQ(counters.refused, refused);
    EXPECT_LE(counters.queuePeak, CanBus::kTransmitQueueCapacity);
    // A sender that gave up waiting leaves its frame to the delivering thread, which may then run longer.
    if (counters.turnTimeouts == 0)
    {
        EXPECT_LE(longestOthersInARow, CanBus::kTransmitQueueCapacity + CanBus::kDeliveryBatch);
    }
}

TEST_F(CanBusTest, AnObserverFloodingItsOwnBusIsRefusedAtOnceInsteadOfWaitingOnItself)
{
    // The observer is the delivering thread: waiting for room it would only wait for itself.
    constexpr std::size_t kAnswers = CanBus::kTransmitQueueCapacity + 20;
    std::vector<CanSendResult> results;
    CanSubscription device = bus->subscribe([&](const CanBusFrame& f) {
        if (f.frame.identifier != 0x001)
            return;
        for (std::size_t i = 0; i < kAnswers; ++i)
            results.push_back(bus->send(frameWith(0x100, static_cast<std::uint8_t>(i)), device.endpoint()));
    });
    std::vector<std::uint8_t> answersSeen;
    CanSubscription test = bus->subscribe([&](const CanBusFrame& f) {
        if (f.frame.identifier == 0x100)
            answersSeen.push_back(f.frame.data[0]);
    });

    const auto before = std::chrono::steady_clock::now();
    // Returns only after the request and the accepted answers have been delivered, so both vectors
    // are complete without further waiting.
    EXPECT_EQ(bus->send(frameWith(0x001)), CanSendResult::Sent);
    const auto took = std::chrono::steady_clock::now() - before;

    ASSERT_EQ(results.size(), kAnswers);
    for (std::size_t i = 0; i < kAnswers; ++i)
        EXPECT_EQ(results[i], i < CanBus::kTransmitQueueCapacity ? CanSendResult::Sent : CanSendResult::QueueFull)
            << "answer " << i;
    ASSERT_EQ(answersSeen.size(), CanBus::kTransmitQueueCapacity);
    // The number travels in one byte, so this comparison needs a queue capacity of at most 256.
    for (std::size_t i = 0; i < answersSeen.size(); ++i)
        EXPECT_EQ(answersSeen[i], i);
    EXPECT_EQ(bus->getCounters().refused, kAnswers - CanBus::kTransmitQueueCapacity);
    EXPECT_EQ(bus->getRecord().size(), 1 + CanBus::kTransmitQueueCapacity) << "refused frames are not on the wire";
    // Twenty waits for room would take a second; none at all takes microseconds.
    EXPECT_LT(took, 10 * CanBus::kQueueFullWait);
}

TEST_F(CanBusTest, ASenderHoldingALockThatTheObserverWantsIsNotStuck)
{
    // The delivering thread's observer waits for a lock that the next sender holds: the sender
    // gives up its turn after a bounded wait, and the delivering thread takes its frame.
    std::mutex deviceLock;
    std::atomic<bool> observerWaiting{false};
    std::vector<std::uint32_t> seen;
    // The flag is set before the lock is tried, so the test can tell that the delivery has begun.
    CanSubscription device = bus->subscribe([&](const CanBusFrame& f) {
        if (f.frame.identifier == 0x001)
            observerWaiting = true;
        std::lock_guard<std::mutex> lock(deviceLock);
        seen.push_back(f.frame.identifier);
    });

    // Locked before the first thread starts, so the delivery of 0x001 is certain to get stuck in
    // the observer.
    std::unique_lock<std::mutex> held(deviceLock);
    std::thread first([&] { bus->send(frameWith(0x001)); });
    while (!observerWaiting)
        std::this_thread::yield();
    // Sent means accepted here, not yet delivered: the observer cannot reach 0x002 before the lock
    // is released.
    EXPECT_EQ(bus->send(frameWith(0x002)), CanSendResult::Sent);
    held.unlock();
    // The first thread delivers 0x002 as well, so it has to be joined before seen is read.
    first.join();

    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x001, 0x002}));
    EXPECT_EQ(bus->getCounters().turnTimeouts, 1u);
}

TEST_F(CanBusTest, ASendWithoutWaitingLeavesItsFrameToTheDeliveringThreadOrIsRefusedAtOnce)
{
    // A socket reader's send: held up by another thread's delivery it neither waits for its
    // turn nor for room; its frames keep their order and their wire time.
    std::mutex deviceLock;
    std::atomic<bool> observerWaiting{false};
    std::vector<std::uint32_t> seen;
    std::vector<std::uint64_t> stamps;
    CanSubscription device = bus->subscribe([&](const CanBusFrame& f) {
        if (f.frame.identifier == 0x001)
            observerWaiting = true;
        std::lock_guard<std::mutex> lock(deviceLock);
        seen.push_back(f.frame.identifier);
        stamps.push_back(f.wallMicros);
    });
    const CanEndpointId reader = CanBus::newEndpoint();

    std::unique_lock<std::mutex> held(deviceLock);
    std::thread first([&] { bus->send(frameWith(0x001)); });
    while (!observerWaiting)
        std::this_thread::yield();
    constexpr std::size_t extra = 3;
    std::vector<CanSendResult> results;
    // Frame 0x001 is already being delivered and takes no place in the queue, so the capacity is
    // used up exactly and the last 3 are refused. Stamps one microsecond apart would show a
    // mix-up.
    for (std::size_t i = 0; i < CanBus::kTransmitQueueCapacity + extra; ++i)
        results.push_back(bus->sendWithoutWaiting(frameWith(0x100 + static_cast<std::uint32_t>(i)), reader,
                                                  1700000000000000u + i));
    held.unlock();
    first.join();

    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], i < CanBus::kTransmitQueueCapacity ? CanSendResult::Sent : CanSendResult::QueueFull)
            << i;
    const CanBusCounters counters = bus->getCounters();
    EXPECT_EQ(counters.turnTimeouts, 0u);
    EXPECT_EQ(counters.refused, extra);
    ASSERT_EQ(seen.size(), 1 + CanBus::kTransmitQueueCapacity);
    for (std::size_t i = 1; i < seen.size(); ++i)
    {
        // seen[0] is 0x001, so queued frame number i - 1 stands at i: seen[1] is 0x100 with the
        // first stamp.
        EXPECT_EQ(seen[i], 0x100 + i - 1);
        EXPECT_EQ(stamps[i], 1700000000000000u + i - 1);
    }
    EXPECT_EQ(bus->getRecord().back().wallMicros, 0u) << "the record keeps no time stamp";
}

TEST(CanNetwork, FramesForAnAdapterNobodyServesAreCountedAndDropped)
{
    // A node bound to a missing adapter keeps running; the loss is visible in a count.
    CanNetwork network;
    EXPECT_EQ(network.send(7, frameWith(0x605)), CanSendResult::NoAdapter);
    EXPECT_EQ(network.send(7, frameWith(0x606)), CanSendResult::NoAdapter);
    // -1 is counted under its own number like another missing adapter, which makes 2 + 1 = 3 in
    // all.
    EXPECT_EQ(network.send(-1, frameWith(0x000)), CanSendResult::NoAdapter);
    EXPECT_EQ(network.getUnservedFrameCount(7), 2u);
    EXPECT_EQ(network.getUnservedFrameCount(-1), 1u);
    EXPECT_EQ(network.getUnservedFrameCount(), 3u);
    EXPECT_EQ(network.find(7), nullptr);

    // Opening the adapter does not clear its count: the two frames lost earlier still show after
    // one has been delivered.
    const std::shared_ptr<CanBus> bus = network.open(7);
    EXPECT_EQ(network.open(7), bus) << "one bus per adapter";
    EXPECT_EQ(network.find(7), bus);
    EXPECT_EQ(network.send(7, frameWith(0x605)), CanSendResult::Sent);
    EXPECT_EQ(bus->getRecord().size(), 1u);
    EXPECT_EQ(network.getUnservedFrameCount(7), 2u);
    EXPECT_EQ(network.getServedAdapters(), (std::vector<int>{7}));

    // Forgets the buses and the counts. The test's shared pointer keeps the old bus alive, so its
    // record can show that the last send did not reach it.
    network.closeAll();
    EXPECT_EQ(network.find(7), nullptr);
    EXPECT_EQ(network.getUnservedFrameCount(), 0u);
    EXPECT_EQ(network.send(7, frameWith(0x605)), CanSendResult::NoAdapter);
    EXPECT_EQ(bus->getRecord().size(), 1u) << "a closed bus is detached";
}
