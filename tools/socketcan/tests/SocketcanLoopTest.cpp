// The bridge's loop over a socketpair that plays the kernel's side of can0.
#include "socketcan/SocketcanBridge.h"
#include "socketcan_testing/SocketpairCanIo.h"

#include "plumbing_testing/PollUntil.h"

#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <linux/can/error.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace SocketCan;
using Sensors::CanBusFrame;
using Sensors::CanSendResult;
using Sensors::makeCanFrame;
using SocketCanTesting::SocketpairCanIo;

using PlumbingTesting::kLongWait;
using PlumbingTesting::pollUntil;

using SocketCanTesting::makeErrorFrame;

class SocketcanLoop : public ::testing::Test
{
protected:
    // A failed assertion in here keeps GoogleTest from running the test body, so bodies can use
    // the bridge without a null check. When a test calls startFresh() itself, a failed assertion
    // only leaves the helper and the body goes on.
    void SetUp() override { startFresh(); }
    void TearDown() override { bridge->stop(); }

    // A new bus, stand-in and bridge; `script` prepares the stand-in before the start.
    void startFresh(const std::function<void(SocketpairCanIo&)>& script = {},
                    std::chrono::milliseconds firstReopen = std::chrono::milliseconds(1),
                    std::chrono::milliseconds maxReopen = std::chrono::milliseconds(4))
    {
        if (bridge)
            bridge->stop();
        bridge.reset();
        bus = Sensors::CanBus::create(1);
        io = std::make_shared<SocketpairCanIo>();
        // The script has to come before start(): an interface that is down, a controller state or
        // a refused socket option is met while the bridge starts.
        if (script)
            script(*io);
        BridgeOptions options;
        options.io = io;
        // Waits of 1 to 4 ms let several reopen attempts pass quickly. Tests about the back-off
        // itself pass their own values.
        options.firstReopen = firstReopen;
        options.maxReopen = maxReopen;
        bridge = std::make_unique<SocketcanBridge>(bus, "can0", options);
        std::string error;
        ASSERT_TRUE(bridge->start(error)) << error;
        // Drops what start() logged, so records() holds only what happens afterwards. A record
        // made at start needs a capture of its own, as in SocketcanStart.
        capture.clear();
    }
    bool statusBecomes(const std::string& text)
    {
        // The whole status has to match, prefix included, so an extra counter at its end makes the
        // wait fail.
        return pollUntil([&] { return bridge->status() == "can1 socketcan:can0 " + text; });
    }
    void expectCrossesFromTheInterface(std::uint32_t identifier)
    {
        // The count is taken before the frame goes in; read afterwards, it could already include
        // that frame. The wait is for exactly one more, so no other frame may come from the
        // interface meanwhile.
        const std::uint64_t before = bridge->counters().framesFromInterface;
        ASSERT_TRUE(io->inject(toKernelFrame(makeCanFrame(identifier, false, {}))));
        ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == before + 1; }));
        // The newest entry of the bus record is taken for the injected frame, which holds only
        // while nothing else is sending on the bus.
        EXPECT_EQ(bus->getRecord().back().frame.identifier, identifier);
    }

    std::vector<std::string> records() const
    {
        std::vector<std::string> texts;
        for (const auto& r : capture.recordsOf("SocketcanBridge"))
            texts.push_back(r.text);
        return texts;
    }
    std::size_t recordsWith(const std::string& part) const
    {
        std::size_t n = 0;
        for (const auto& text : records())
            n += text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // Sends from a node and waits for the frame on the interface's side.
    void expectCrossesToTheInterface(std::uint32_t identifier)
    {
        ASSERT_EQ(bus->send(makeCanFrame(identifier, false, {1})), CanSendResult::Sent);
        can_frame got{};
        ASSERT_TRUE(io->take(got, kLongWait));
        EXPECT_EQ(got.can_id, identifier);
    }

    // Declared first and so destroyed last: the capture outlives the bridge that logs into it.
    ZyLog::ScopedCapture capture;
    std::shared_ptr<Sensors::CanBus> bus = Sensors::CanBus::create(1);
    std::shared_ptr<SocketpairCanIo> io = std::make_shared<SocketpairCanIo>();
    std::unique_ptr<SocketcanBridge> bridge;
};

} // namespace

// Works without the fixture, because startFresh() clears the capture after start() and would
// remove the very record examined here.
TEST(SocketcanStart, ARefusedSocketOptionIsOneRecordAtStart)
{
    // Without error frames the bus state cannot be followed: unknown, not error-active.
    ZyLog::ScopedCapture capture;
    auto bus = Sensors::CanBus::create(1);
    BridgeOptions options;
    auto io = std::make_shared<SocketpairCanIo>();
    io->refuseErrorFilter();
    options.io = io;
    SocketcanBridge bridge(bus, "can0", options);
    std::string error;
    ASSERT_TRUE(bridge.start(error)) << error;
    const auto lines = capture.recordsOf("SocketcanBridge");
    ASSERT_EQ(lines.size(), 1u);
    // rfind() with position 0 returns 0 only if the text begins with this part. What follows the
    // bracket is the system's error text and is left open.
    EXPECT_EQ(lines[0].text.rfind("socketcan: socketcan:can0: the kernel refused CAN_RAW_ERR_FILTER (", 0), 0u)
        << lines[0].text;
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
    EXPECT_EQ(bridge.status(), "can1 socketcan:can0 up, unknown, tx-retry 0, rx-overflow 0");
    bridge.stop();
}

TEST_F(SocketcanLoop, FramesCrossBothWaysAndErrorFramesAndShortReadsStayOffTheBus)
{
    // Identifier width and remote flag survive both ways; the bus gets only whole data frames.
    const _TGENERIC_CAN_FRAME frames[] = {
        makeCanFrame(0x123, false, {1, 2, 3}),
        makeCanFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}),
        makeCanFrame(0x1, true, {}),
        makeCanFrame(0x321, false, {0, 0}, true),
    };
    // The four cases are a standard frame, the widest 29-bit identifier with eight bytes, a small
    // identifier in extended format, and a remote request with length 2. The third would pass for
    // a standard frame if the width were guessed from the value.
    for (const auto& frame : frames)
    {
        ASSERT_EQ(bus->send(frame), CanSendResult::Sent);
        can_frame got{};
        ASSERT_TRUE(io->take(got, kLongWait));
        // The kernel keeps the extended and remote flags in the upper bits of can_id, so this one
        // comparison covers identifier, width and remote request.
        EXPECT_EQ(got.can_id, toKernelFrame(frame).can_id);
        EXPECT_EQ(got.can_dlc, frame.dataLength);
    }

    // A classic can_frame has 16 bytes, so 5 bytes are too few and the 20 of the next record too
    // many. Both are to be counted, not turned into frames.
    const char shortRecord[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(io->injectBytes(shortRecord, sizeof shortRecord));
    char longRecord[sizeof(can_frame) + 4] = {};
    ASSERT_TRUE(io->injectBytes(longRecord, sizeof longRecord));
    can_frame tooLong = toKernelFrame(makeCanFrame(0x100, false, {}));
    // This record has the right size, but its length field exceeds the 8 data bytes of a classic
    // frame, so the size alone is not enough to accept a read.
    tooLong.can_dlc = 9;
    ASSERT_TRUE(io->inject(tooLong));
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_PROT)));
    for (const auto& frame : frames)
        ASSERT_TRUE(io->inject(toKernelFrame(frame)));
    // The socketpair keeps the order of the records. Once the four good frames are counted, the
    // three malformed ones and the error frame before them have been handled too, and their
    // counters can be compared without another wait.
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == 4; }));

    const auto record = bus->getRecord();
    // Four frames sent by the test plus four from the interface; the latter begin at index 4.
    ASSERT_EQ(record.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i)
    {
        const auto& got = record[4 + i];
        EXPECT_NE(got.sender, Sensors::kCanEndpointHost);
        EXPECT_EQ(got.frame.identifier, frames[i].identifier);
        EXPECT_EQ(got.frame.extendedId, frames[i].extendedId);
        EXPECT_EQ(got.frame.remoteRequest, frames[i].remoteRequest);
        EXPECT_EQ(got.frame.dataLength, frames[i].dataLength);
        // A remote request has a length but no data, so zero bytes are compared for it.
        EXPECT_EQ(std::memcmp(got.frame.data, frames[i].data, frames[i].remoteRequest ? 0 : frames[i].dataLength), 0);
    }
    const BridgeCounters c = bridge->counters();
    EXPECT_EQ(c.malformedReads, 3u);
    EXPECT_EQ(c.errorFrames, 1u);
    // Still four after the interface's frames were put on the bus: they are not written back to
    // the interface they came from.
    EXPECT_EQ(c.framesToInterface, 4u);
}

TEST_F(SocketcanLoop, AFullInterfaceQueueKeepsTheFramesAndWritesThemAgainInOrder)
{
    // ENOBUFS three times: nothing is lost, the order holds, each refusal is a retry.
    io->failSends(ENOBUFS, 3);
    // The bus answers Sent although the interface refuses the first writes: Sent means that the
    // bus took the frame, not that it reached the interface.
    for (std::uint8_t i = 0; i < 5; ++i)
        ASSERT_EQ(bus->send(makeCanFrame(0x200 + i, false, {i})), CanSendResult::Sent);
    for (std::uint8_t i = 0; i < 5; ++i)
    {
        can_frame got{};
        ASSERT_TRUE(io->take(got, kLongWait)) << int(i);
        EXPECT_EQ(got.can_id, 0x200u + i);
    }
    // The count follows the write that the peer may already have read.
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesToInterface == 5; }));
    const BridgeCounters c = bridge->counters();
    // Refused writes are counted, not frames: five frames went out, and the three refusals make
    // three retries.
    EXPECT_EQ(c.txRetries, 3u);
    EXPECT_EQ(c.writeErrors, 0u);
    EXPECT_EQ(c.sendQueueDropped, 0u);
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 up, error-active, tx-retry 3, rx-overflow 0");
}

TEST_F(SocketcanLoop, OnlyTheOverflowOfTheBridgesOwnQueueLosesFramesAndTheStatusShowsIt)
{
    // An interface queue that stays full: the bridge's queue fills to its bound, the rest is counted.
    io->failSends(ENOBUFS, 1 << 30);
    constexpr std::size_t extra = 10;
    // Every send succeeds on the bus, the last ten included; the loss happens behind it, in the
    // bridge's queue. The mask keeps identifiers within 11 bits, so an index of 2048 would give
    // identifier 0 again.
    for (std::size_t i = 0; i < SocketcanBridge::kSendQueueFrames + extra; ++i)
        ASSERT_EQ(bus->send(makeCanFrame(static_cast<std::uint32_t>(i & 0x7FF), false, {})), CanSendResult::Sent);
    // Compared without a wait, so a drop has to be counted by the time send() returns. That it is
    // exactly ten also means that the frame being retried keeps its place in the queue.
    EXPECT_EQ(bridge->counters().sendQueueDropped, extra);
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().txRetries >= 2; }));
    EXPECT_NE(bridge->status().find(", tx-dropped 10"), std::string::npos) << bridge->status();

    // Ends the refusals, and the queue drains.
    io->failSends(0, 0);
    // The identifiers start from index 0: the oldest frames are kept, and those that came to a
    // full queue are the ones lost.
    for (std::size_t i = 0; i < SocketcanBridge::kSendQueueFrames; ++i)
    {
        can_frame got{};
        ASSERT_TRUE(io->take(got, kLongWait)) << i;
        EXPECT_EQ(got.can_id, i & 0x7FF);
    }
    EXPECT_EQ(bridge->counters().sendQueueDropped, extra);
}

TEST_F(SocketcanLoop, EachWayAWriteCanBeRefusedIsMetAsTheKernelMeansIt)
{
    // A full queue retries, a downed or vanished interface takes the bus offline, anything else loses one frame.
    const struct
    {
        int error;
        // The counters expected after one failed write. The last one is compared with
        // sendQueueDropped: a frame waiting when the link is lost is dropped from the queue, while
        // the frame refused with EINVAL counts as a write error only.
        std::uint64_t retries, downs, reopens, writeErrors, lost;
    } cases[] = {
        {ENOBUFS, 1, 0, 0, 0, 0},
        {ENETDOWN, 0, 1, 0, 0, 1},
        {ENXIO, 0, 0, 1, 0, 1},
        {EINVAL, 0, 0, 0, 1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::strerror(c.error));
        startFresh();
        io->failSends(c.error, 1);
        ASSERT_EQ(bus->send(makeCanFrame(0x10, false, {})), CanSendResult::Sent);
        ASSERT_TRUE(pollUntil([&] {
            const BridgeCounters n = bridge->counters();
            // The sum ends the wait whichever way the bridge reacted; the comparisons at the end
            // of the case tell which counter it was. Waiting for the expected counter alone would
            // turn a wrong reaction into a bare timeout.
            return n.txRetries + n.downs + n.reopens + n.writeErrors == 1;
        }));
        // The link comes back at once (the interface reports up); then the next frame crosses.
        ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up && !bus->isOffline(); }));
        // Only after ENOBUFS is the first frame written again. It has to be taken here, or the
        // check for 0x11 below would read 0x10.
        const bool firstArrives = c.lost == 0 && c.writeErrors == 0;
        if (firstArrives)
        {
            can_frame got{};
            ASSERT_TRUE(io->take(got, kLongWait));
            EXPECT_EQ(got.can_id, 0x10u);
        }
        expectCrossesToTheInterface(0x11);
        const BridgeCounters counts = bridge->counters();
        EXPECT_EQ(counts.txRetries, c.retries);
        EXPECT_EQ(counts.downs, c.downs);
        EXPECT_EQ(counts.reopens, c.reopens);
        EXPECT_EQ(counts.writeErrors, c.writeErrors);
        EXPECT_EQ(counts.sendQueueDropped, c.lost);
    }
}

TEST_F(SocketcanLoop, AnInterfaceThatGoesDownTakesTheBusOfflineAndBackWithOneRecordEach)
{
    // ip link set can0 down: nodes' frames are refused by the bus, the status says DOWN.
    io->setDown();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Down; }));
    EXPECT_TRUE(bus->isOffline());
    // An offline bus gives the same answer as a full queue; its refused counter shows that the
    // frame was turned away.
    EXPECT_EQ(bus->send(makeCanFrame(0x10, false, {})), CanSendResult::QueueFull);
    EXPECT_EQ(bus->getCounters().refused, 1u);
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 DOWN, tx-retry 0, rx-overflow 0");

    io->setUp();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up && !bus->isOffline(); }));
    expectCrossesToTheInterface(0x11);
    // The whole list is compared, so a repeated or additional record fails the test as well.
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "socketcan: socketcan:can0 is down; its bus is offline until it is up again",
                             "socketcan: socketcan:can0 is up again"}));
    EXPECT_EQ(bridge->counters().downs, 1u);
}

TEST_F(SocketcanLoop, AnInterfaceThatGoesAwayIsReopenedWithBackOffAndOneRecordEachWay)
{
    // The adapter is unplugged: several attempts, one record; plugged in again: one record, frames flow.
    io->unplug();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Gone; }));
    EXPECT_TRUE(bus->isOffline());
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 GONE, reopening, tx-retry 0, rx-overflow 0");
    // The open at start is included in this count, so four means at least three attempts since the
    // unplugging. They all have to pass under the single record checked below.
    ASSERT_TRUE(pollUntil([&] { return io->opens() >= 4; }));

    io->plugIn();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up && !bus->isOffline(); }));
    expectCrossesToTheInterface(0x12);
    ASSERT_TRUE(io->inject(toKernelFrame(makeCanFrame(0x13, false, {}))));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == 1; }));

    const auto texts = records();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "socketcan: socketcan:can0 is gone (" + std::string(std::strerror(ENODEV)) + "); reopening");
    // Only the beginning is compared, because the number of attempts depends on timing.
    EXPECT_EQ(texts[1].rfind("socketcan: socketcan:can0 is back after ", 0), 0u) << texts[1];
    // One outage counts once, however many attempts it took.
    EXPECT_EQ(bridge->counters().reopens, 1u);
}

TEST_F(SocketcanLoop, ErrorFramesSetTheBusStateShownInTheStatusWithOneRecordPerChange)
{
    // No other node: warning, then passive without acknowledgement; a repeat changes nothing.
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING)));
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_CRTL | CAN_ERR_ACK, CAN_ERR_CRTL_TX_PASSIVE)));
    // Repeats the missing acknowledgement that the frame before already reported, so it is counted
    // as an error frame but leaves no record.
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_ACK)));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().errorFrames == 3; }));
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 up, error-passive, no-ack, tx-retry 0, rx-overflow 0");

    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_BUSOFF)));
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_RESTARTED)));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().errorFrames == 5; }));
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 up, error-active, tx-retry 0, rx-overflow 0");
    const std::string noAck = ", no acknowledgement (no other node on the bus, or a wrong bitrate)";
    // Five error frames make four records. The missing acknowledgement from the second frame is
    // still named at bus-off, and the restart clears it.
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "socketcan: socketcan:can0 bus state: error-warning",
                             "socketcan: socketcan:can0 bus state: error-passive" + noAck,
                             "socketcan: socketcan:can0 bus state: bus-off" + noAck,
                             "socketcan: socketcan:can0 bus state: error-active (controller restarted)"}));
    EXPECT_TRUE(bus->getRecord().empty()) << "error frames are no bus traffic";
}

TEST_F(SocketcanLoop, KernelDropCountsAndReceiveTimesReachTheStatusAndTheBus)
{
    // The drop count is the socket's running total, wrapping at 2^32; the wire time is the frame's time stamp.
    std::vector<std::uint64_t> stamps;
    std::mutex mutex;
    // The callback does not run on the test's thread, hence the lock around the vector here and at
    // the final comparison.
    auto node = bus->subscribe([&](const CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(f.wallMicros);
    });
    const std::uint64_t wire = 1700000000123456u;
    const can_frame frame = toKernelFrame(makeCanFrame(0x7F0, false, {1}));
    ASSERT_TRUE(io->inject(frame, wire, 0xFFFFFFFEu));
    ASSERT_TRUE(io->inject(frame, wire + 1, 0xFFFFFFFEu));
    ASSERT_TRUE(io->inject(frame, wire + 2, 1u));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == 3; }));
    // The first total counts from zero and adds 4294967294, the second is unchanged and adds
    // nothing, and the third, 1, lies three steps past the first across the wrap. Together that is
    // 4294967297, more than 32 bits can hold.
    EXPECT_EQ(bridge->counters().receiveOverflow, std::uint64_t{0xFFFFFFFEu} + 3u);
    EXPECT_NE(bridge->status().find(", rx-overflow 4294967297"), std::string::npos) << bridge->status();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{wire, wire + 1, wire + 2}));
}

TEST_F(SocketcanLoop, TheReceivePathNeverWaitsForTheBus)
{
    // Another thread's delivery is held: the bridge leaves its frames to it and, once the
    // bus's queue is full, has the rest refused at once instead of waiting for room or turn.
    std::mutex held;
    std::atomic<bool> holding{false};
    std::vector<std::uint32_t> seen;
    auto device = bus->subscribe([&](const CanBusFrame& f) {
        // The first frame blocks inside this callback, which keeps its sender in the middle of a
        // delivery for as long as the test holds the mutex.
        if (f.frame.identifier == 0x001)
        {
            holding = true;
            std::lock_guard<std::mutex> lock(held);
        }
        seen.push_back(f.frame.identifier);
    });
    // Locked before the thread starts; otherwise the callback could run straight through and
    // nothing would be held.
    std::unique_lock<std::mutex> hold(held);
    std::thread node([&] { bus->send(makeCanFrame(0x001, false, {})); });
    // The interface's frames may go in only once the delivery is really stuck, so that they all
    // find the bus busy.
    ASSERT_TRUE(pollUntil([&] { return holding.load(); }));

    constexpr std::size_t extra = 5;
    const std::size_t total = Sensors::CanBus::kTransmitQueueCapacity + extra;
    for (std::size_t i = 0; i < total; ++i)
        ASSERT_TRUE(io->inject(toKernelFrame(makeCanFrame(0x100 + static_cast<std::uint32_t>(i), false, {}))));
    const bool handled = pollUntil([&] {
        const auto c = bridge->counters();
        // A frame is either taken by the bus or refused by it. That the sum reaches the total
        // while the delivery is still held shows that the loop got through all of them without
        // waiting for it.
        return c.framesFromInterface + c.refusedByBus == total;
    });
    // Released and joined before the result is asserted: leaving the test with a joinable thread
    // would end the process.
    hold.unlock();
    node.join();
    ASSERT_TRUE(handled);
    EXPECT_EQ(bridge->counters().refusedByBus, extra);
    EXPECT_NE(bridge->status().find(", bus-refused 5"), std::string::npos) << bridge->status();
    EXPECT_EQ(bus->getCounters().turnTimeouts, 0u);
    // The held frame plus one full queue. The vector needs no lock, because the held thread
    // delivered the queued frames too and has been joined by now.
    ASSERT_EQ(seen.size(), 1 + Sensors::CanBus::kTransmitQueueCapacity);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], 0x100 + i - 1);
}

TEST_F(SocketcanLoop, TheControllersStateAtStartIsTheKernelsAndUnknownWithoutErrorFrames)
{
    // What netlink says at start, and what the status shows for it.
    const ErrorCounters passiveCounts{true, 130, 2};
    const struct
    {
        const char* start;
        ControllerReading reading;
        // With the option refused, later changes of state could not be seen, so the reading from
        // start is not shown either: the same passive reading as in the second case gives unknown,
        // without its error counts.
        bool refuseErrorFrames;
        const char* status;
        bool offline;
    } cases[] = {
        {"no controller (vcan)", {}, false, "up, error-active, tx-retry 0, rx-overflow 0", false},
        {"passive with counters", {true, ControllerState::ErrorPassive, passiveCounts}, false,
         "up, error-passive, errors tx 130 rx 2, tx-retry 0, rx-overflow 0", false},
        {"bus-off", {true, ControllerState::BusOff, {}}, false,
         "BUS-OFF (restart: ip link set can0 type can restart, or restart-ms), tx-retry 0, rx-overflow 0", true},
        {"error frames refused", {true, ControllerState::ErrorPassive, passiveCounts}, true,
         "up, unknown, tx-retry 0, rx-overflow 0", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.start);
        startFresh([&](SocketpairCanIo& stand) {
            stand.setController(c.reading);
            if (c.refuseErrorFrames)
                stand.refuseErrorFilter();
        });
        // Compared without waiting: the controller's state has to be known by the time start()
        // returns.
        EXPECT_EQ(bridge->status(), std::string("can1 socketcan:can0 ") + c.status);
        EXPECT_EQ(bus->isOffline(), c.offline);
    }
}

TEST_F(SocketcanLoop, BusOffTakesTheBusOfflineUntilTheControllerIsBack)
{
    // The kernel drops what is written in bus-off: the nodes' frames are refused, the queue's dropped.
    const struct
    {
        const char* how;
        std::function<void(SocketpairCanIo&)> restart;
    } restarts[] = {
        {"restarted frame", [](SocketpairCanIo& stand) { ASSERT_TRUE(stand.inject(makeErrorFrame(CAN_ERR_RESTARTED))); }},
        // The restart's own error frame lost: the kernel's state says it.
        {"kernel's state", [](SocketpairCanIo& stand) {
             // Nothing is injected here, so the bridge can learn of the restart only by asking for
             // the controller's state itself while it is in bus-off.
             stand.setController({true, ControllerState::ErrorActive, ErrorCounters{true, 0, 0}});
         }},
    };
    for (const auto& r : restarts)
    {
        SCOPED_TRACE(r.how);
        startFresh();
        // Keeps 0x10 in the bridge's queue, so that bus-off finds a frame to drop. The retry
        // awaited below shows that it has got there.
        io->failSends(ENOBUFS, 1 << 30);
        ASSERT_EQ(bus->send(makeCanFrame(0x10, false, {})), CanSendResult::Sent);
        ASSERT_TRUE(pollUntil([&] { return bridge->counters().txRetries >= 1; }));
        ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_BUSOFF)));
        ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::BusOff; }));
        EXPECT_TRUE(bus->isOffline());
        EXPECT_EQ(bus->send(makeCanFrame(0x11, false, {})), CanSendResult::QueueFull);
        // The one dropped frame is 0x10. The bus refused 0x11 before it could reach the bridge.
        EXPECT_EQ(bridge->counters().sendQueueDropped, 1u);
        EXPECT_EQ(bridge->status().rfind("can1 socketcan:can0 BUS-OFF (restart: ip link set can0 type can restart", 0), 0u)
            << bridge->status();

        // The refusals have to end before the restart, or the frame sent after it could not be
        // written.
        io->failSends(0, 0);
        r.restart(*io);
        ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up && !bus->isOffline(); }));
        // Also shows that 0x10 does not come out late, since it would be read first.
        expectCrossesToTheInterface(0x12);
        // The number picks the level: 3 for warnings, 2 for news. The capture starts empty in each
        // case, so one record of each is expected.
        const auto warnings = capture.recordsOf("SocketcanBridge", 3);
        const auto infos = capture.recordsOf("SocketcanBridge", 2);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].text, "socketcan: socketcan:can0 bus state: bus-off");
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].text, "socketcan: socketcan:can0 bus state: error-active (controller restarted)");
        EXPECT_EQ(bridge->counters().busOffs, 1u);
    }
}

TEST_F(SocketcanLoop, LostFramesAndTooWideIdentifiersAreCountedAndShown)
{
    // A trimmed identifier would be another frame on the wire: refused, and the next frame still crosses.
    ASSERT_EQ(bus->send(makeCanFrame(0x800, false, {})), CanSendResult::Sent);
    ASSERT_EQ(bus->send(makeCanFrame(0x20000000, true, {})), CanSendResult::Sent);
    expectCrossesToTheInterface(0x7FF);
    can_frame extended{};
    ASSERT_EQ(bus->send(makeCanFrame(0x1FFFFFFF, true, {})), CanSendResult::Sent);
    ASSERT_TRUE(io->take(extended, kLongWait));
    EXPECT_EQ(extended.can_id, 0x1FFFFFFFu | CAN_EFF_FLAG);
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW)));
    // Carries both overflow bits, so it counts once for each direction: two for receiving with the
    // frame before, one for sending.
    ASSERT_TRUE(io->inject(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)));
    ASSERT_TRUE(statusBecomes("up, error-active, tx-retry 0, rx-overflow 0, ctrl-rx-overflow 2, ctrl-tx-overflow 1, "
                              "bad-id 2"))
        << bridge->status();
    EXPECT_EQ(bridge->counters().framesToInterface, 2u);
}

TEST_F(SocketcanLoop, AnInterfaceDownAtStartStartsDown)
{
    startFresh([](SocketpairCanIo& stand) { stand.setDown(); });
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 DOWN, tx-retry 0, rx-overflow 0");
    EXPECT_TRUE(bus->isOffline());
    io->setUp();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    expectCrossesToTheInterface(0x21);
}

TEST_F(SocketcanLoop, EachRoundReadsABoundedNumberOfFrames)
{
    // A busy interface cannot hold the send path: one round reads at most its share, then polls again.
    io->holdPolls(true);
    std::size_t injected = 0;
    // inject() can fail once the socket's buffer is full, which ends the filling early. The
    // assertion after the loop makes sure that more than two full shares are there.
    while (injected < 3 * SocketcanBridge::kReadsPerRound &&
           io->inject(toKernelFrame(makeCanFrame(0x100, false, {}))))
        ++injected;
    ASSERT_GT(injected, 2u * SocketcanBridge::kReadsPerRound);
    io->holdPolls(false);
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == injected; }));
    // Equal, not just at most: a round with enough waiting takes its full share and no more.
    EXPECT_EQ(io->mostReceivesPerPoll(), SocketcanBridge::kReadsPerRound);
}

TEST_F(SocketcanLoop, AFullSocketWaitsForRoomAndAFullInterfaceQueueIsRetriedAfterAWait)
{
    // EAGAIN: the frame waits for POLLOUT and is not lost. ENOBUFS: every retry waits; no busy loop.
    io->failSends(EAGAIN, 1);
    expectCrossesToTheInterface(0x30);
    EXPECT_EQ(bridge->counters().writeErrors, 0u);
    EXPECT_EQ(bridge->counters().txRetries, 0u);
    EXPECT_GE(io->pollsForRoom(), 1);

    constexpr int retries = 4;
    // Marks where the polls of the second part begin, so that earlier ones are not judged.
    const std::size_t pollsBefore = io->socketPollTimeouts().size();
    io->failSends(ENOBUFS, retries);
    expectCrossesToTheInterface(0x31);
    EXPECT_EQ(bridge->counters().txRetries, static_cast<std::uint64_t>(retries));
    const std::vector<int> all = io->socketPollTimeouts();
    int waits = 0;
    for (std::size_t i = pollsBefore; i < all.size(); ++i)
    {
        EXPECT_LE(all[i], static_cast<int>(SocketcanBridge::kTxRetryCap.count()));
        waits += all[i] > 0 ? 1 : 0;
    }
    // At least one poll with a positive timeout for each refusal. Retries without a wait would
    // show up as too few of them.
    EXPECT_GE(waits, retries);

    // A frame written starts the next full queue's waits from the first again.
    const std::size_t pollsAfterSuccess = io->socketPollTimeouts().size();
    io->failSends(ENOBUFS, 1);
    expectCrossesToTheInterface(0x32);
    const std::vector<int> later = io->socketPollTimeouts();
    // The waits had grown over the four refusals before. If a successful write did not reset them,
    // a timeout above the first step would appear here.
    for (std::size_t i = pollsAfterSuccess; i < later.size(); ++i)
        EXPECT_LE(later[i], static_cast<int>(SocketcanBridge::kTxRetryFirst.count())) << i;
}

TEST_F(SocketcanLoop, AReceiveErrorIsMetAsTheKernelMeansIt)
{
    const struct
    {
        int error;
        std::uint64_t downs, reopens;
    } cases[] = {
        {ENETDOWN, 1, 0},
        {ENODEV, 0, 1},
        {EINTR, 0, 0},
        {EAGAIN, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::strerror(c.error));
        startFresh();
        io->failReceives(c.error, 1);
        // For EINTR and EAGAIN this already holds before anything has happened. The frame that
        // crosses next makes the loop receive again, and the counts are then compared once more.
        ASSERT_TRUE(pollUntil([&] {
            const BridgeCounters n = bridge->counters();
            return n.downs == c.downs && n.reopens == c.reopens && bridge->link() == BridgeLink::Up;
        })) << bridge->status();
        expectCrossesFromTheInterface(0x40);
        EXPECT_EQ(bridge->counters().downs, c.downs);
        EXPECT_EQ(bridge->counters().reopens, c.reopens);
    }
}

TEST_F(SocketcanLoop, AReopenWaitsItsBackOffInManualTime)
{
    // The waits before each attempt double from the first to the cap; a wake-up does not cut them short.
    startFresh([](SocketpairCanIo& stand) { stand.manualReopenTime(); }, std::chrono::milliseconds(500),
               std::chrono::milliseconds(10000));
    io->unplug();
    // One open at start and seven attempts, each after its wait, give the seven waits compared
    // below.
    ASSERT_TRUE(pollUntil([&] { return io->opens() >= 8; }));
    io->plugIn();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    const std::vector<int> waits = io->reopenWaits();
    ASSERT_GE(waits.size(), 7u);
    // The step after 8000 would be 16000 and is held at the cap of 10000.
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 7),
              (std::vector<int>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
}

TEST_F(SocketcanLoop, RetryNowTriesAGoneInterfaceWithoutWaitingOutTheBackOff)
{
    // The first wait is a minute: only retryNow() can bring the interface back within the test.
    startFresh({}, std::chrono::seconds(60), std::chrono::seconds(60));
    // The largest time point means that no reopen is planned.
    EXPECT_EQ(bridge->nextReopen(), std::chrono::steady_clock::time_point::max());
    io->unplug();
    const auto goneBy = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return bridge->nextReopen() != std::chrono::steady_clock::time_point::max(); }));
    // The clock is read after the unplugging, when the wait may already have begun, so the planned
    // time can lie a little under 60 seconds ahead. The bound of 50 leaves room for that.
    EXPECT_GT(bridge->nextReopen(), goneBy + std::chrono::seconds(50));
    EXPECT_LE(bridge->nextReopen(), std::chrono::steady_clock::now() + std::chrono::seconds(60));
    // Still unplugged (plugging in wakes the stand-in's waits by itself): the try fails and the next wait begins.
    const int opens = io->opens();
    bridge->retryNow();
    // This limit is far below the minute of back-off, so an attempt within it comes from
    // retryNow() and not from the wait running out.
    ASSERT_TRUE(pollUntil([&] { return io->opens() == opens + 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(pollUntil([&] { return bridge->nextReopen() != std::chrono::steady_clock::time_point::max(); }));
    EXPECT_EQ(bridge->link(), BridgeLink::Gone);

    io->plugIn();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    EXPECT_EQ(bridge->nextReopen(), std::chrono::steady_clock::time_point::max());
}

TEST_F(SocketcanLoop, AHangUpIsAGoneSocketAndAnErrorWithoutCauseIsNothing)
{
    // POLLERR with no pending error: no record, no reopen. POLLHUP: the socket is gone and reopened.
    io->raisePollErrorOnce();
    expectCrossesFromTheInterface(0x50);
    expectCrossesToTheInterface(0x51);
    // GoogleTest evaluates the message only if the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(records().empty()) << records().front();
    EXPECT_EQ(bridge->link(), BridgeLink::Up);

    io->hangUp();
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().reopens == 1 && bridge->link() == BridgeLink::Up; }));
    ASSERT_FALSE(records().empty());
    // A hang-up brings no error number, so the record names the closed socket where an unplugged
    // interface has the system's text.
    EXPECT_EQ(records().front(), "socketcan: socketcan:can0 is gone (the socket was closed); reopening");
    expectCrossesToTheInterface(0x52);
}

TEST_F(SocketcanLoop, AReopenedSocketCountsItsDropsFromZeroAndReportsARefusedOptionAgain)
{
    startFresh([](SocketpairCanIo& stand) { stand.refuseErrorFilter(); });
    const can_frame frame = toKernelFrame(makeCanFrame(0x60, false, {}));
    // The first socket's total of 5 is counted in full.
    ASSERT_TRUE(io->inject(frame, 0, 5u));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == 1; }));
    io->unplug();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Gone; }));
    io->plugIn();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    ASSERT_TRUE(io->inject(frame, 0, 0u));
    ASSERT_TRUE(io->inject(frame, 0, 2u));
    ASSERT_TRUE(io->inject(frame, 0, 3u));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == 4; }));
    // The new socket reports 0, 2 and 3, which adds 0, 2 and 1 to the 5 from before. If the old
    // total were kept for comparison, going from 5 to 0 would look like a wrap and add 4294967291.
    EXPECT_EQ(bridge->counters().receiveOverflow, 5u + 0u + 2u + 1u);
    // The record from the first start was cleared by startFresh(), so the one found here comes
    // from the reopened socket.
    EXPECT_EQ(recordsWith("the kernel refused CAN_RAW_ERR_FILTER"), 1u) << "once after the reopen";
}

TEST(SocketcanDescriptorZero, ASocketOnDescriptorZeroWorksAndIsReopened)
{
    // A process started with its standard input closed gets its CAN socket on descriptor 0.
    auto bus = Sensors::CanBus::create(1);
    BridgeOptions options;
    auto io = std::make_shared<SocketpairCanIo>();
    options.io = io;
    // A copy of standard input is kept so that descriptor 0 can be given back. The system hands
    // out the lowest free number, so the next descriptor opened after the close is 0.
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    options.firstReopen = std::chrono::milliseconds(1);
    options.maxReopen = std::chrono::milliseconds(4);
    SocketcanBridge bridge(bus, "can0", options);
    std::string error;
    // From here on results are only collected; they are asserted after descriptor 0 is restored.
    // An assertion that failed in between would leave the test, and the rest of the process,
    // without its standard input.
    const bool started = bridge.start(error);
    int type = 0;
    socklen_t length = sizeof type;
    const bool onZero = ::getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
    const auto crosses = [&](std::uint32_t identifier) {
        can_frame got{};
        return bus->send(makeCanFrame(identifier, false, {})) == CanSendResult::Sent && io->take(got, kLongWait) &&
               got.can_id == identifier;
    };
    const bool first = started && crosses(0x70);
    io->setDown();
    const bool down = pollUntil([&] { return bridge.link() == BridgeLink::Down; });
    io->setUp();
    const bool up = pollUntil([&] { return bridge.link() == BridgeLink::Up; });
    io->unplug();
    const bool gone = pollUntil([&] { return bridge.link() == BridgeLink::Gone; });
    io->plugIn();
    const bool back = pollUntil([&] { return bridge.link() == BridgeLink::Up; });
    const bool again = back && crosses(0x71);
    // Bus-off whose restart frame was lost: the kernel's state brings it back.
    const bool busOff = io->inject(makeErrorFrame(CAN_ERR_BUSOFF)) &&
                        pollUntil([&] { return bridge.link() == BridgeLink::BusOff; });
    // Set only after the wait for bus-off, so the bridge has to notice the change while it is in
    // that state.
    io->setController({true, ControllerState::ErrorActive, {}});
    const bool restarted = busOff && pollUntil([&] { return bridge.link() == BridgeLink::Up; });
    bridge.stop();
    std::string secondStart;
    const bool startedAgain = bridge.start(secondStart);
    ::dup2(savedInput, 0);
    ::close(savedInput);
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(onZero) << "the bridge's socket is not on descriptor 0";
    EXPECT_TRUE(first);
    EXPECT_TRUE(down);
    EXPECT_TRUE(up);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(back);
    EXPECT_TRUE(again);
    EXPECT_EQ(bridge.counters().reopens, 1u);
    EXPECT_TRUE(busOff);
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(startedAgain) << "a stopped bridge keeps its socket and is not started again";
    EXPECT_EQ(secondStart, "the bridge is already started");
}

TEST(SocketcanStart, AStartedBridgeRefusesASecondStartAndClosesItsSocketWhenDestroyed)
{
    auto bus = Sensors::CanBus::create(1);
    BridgeOptions options;
    auto io = std::make_shared<SocketpairCanIo>();
    options.io = io;
    {
        SocketcanBridge bridge(bus, "can0", options);
        std::string error;
        ASSERT_TRUE(bridge.start(error)) << error;
        EXPECT_FALSE(bridge.start(error));
        EXPECT_EQ(error, "the bridge is already started");
        // The refused second start did not open another socket.
        EXPECT_EQ(io->opens(), 1);
        EXPECT_TRUE(io->socketOpen());
    }
    // The inner scope ended without a call to stop(), so the destructor alone has to close the
    // socket.
    EXPECT_FALSE(io->socketOpen());
}

TEST_F(SocketcanLoop, EachLinkRecordHasTheLevelOfWhatItMeans)
{
    // Losing the link is a warning, getting it back is news, the loop's own failure is an error.
    const auto levelsOf = [&](const std::string& part) {
        std::vector<int> levels;
        for (const auto& r : capture.recordsOf("SocketcanBridge"))
            if (r.text.find(part) != std::string::npos)
                levels.push_back(r.level);
        return levels;
    };
    io->setDown();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Down; }));
    io->setUp();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    io->unplug();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Gone; }));
    // The interface is there again but still down: the reopen succeeds, yet the link goes from
    // Gone to Down and needs setUp() to come up.
    io->plugIn(false);
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Down; }));
    io->setUp();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    io->unplug();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Gone; }));
    io->plugIn();
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Up; }));
    EXPECT_EQ(bridge->failure(), "") << "only a failed loop has a failure";
    EXPECT_EQ(levelsOf(" is down;"), std::vector<int>{3});
    // Twice: after the plain down, and after the reopen that found the interface down.
    EXPECT_EQ(levelsOf("can0 is up again"), (std::vector<int>{2, 2}));
    EXPECT_EQ(levelsOf(" is gone ("), (std::vector<int>{3, 3}));
    EXPECT_EQ(levelsOf(" attempts but down;"), std::vector<int>{3});
    // Matches both reopens. The first came back down and is still a warning, the second came back
    // up and is news.
    EXPECT_EQ(levelsOf(" is back after "), (std::vector<int>{3, 2}));

    // A failure of poll() itself ends the loop for good, so this has to be the last step of the
    // test.
    io->failPollOnce(EBADF);
    ASSERT_TRUE(pollUntil([&] { return bridge->link() == BridgeLink::Failed; }));
    EXPECT_TRUE(bus->isOffline());
    EXPECT_EQ(bridge->failure(), std::strerror(EBADF));
    EXPECT_EQ(bridge->status(), "can1 socketcan:can0 FAILED: " + std::string(std::strerror(EBADF)));
    EXPECT_EQ(levelsOf(" stopped: "), std::vector<int>{4});
}

TEST_F(SocketcanLoop, AnEmptyRecordIsAMalformedReadAndNotALostSocket)
{
    expectCrossesFromTheInterface(0x7F); // the read after it left a stale EAGAIN in errno
    // A receive of an empty record returns 0, which on a stream socket would mean that the peer
    // has closed, and it leaves errno untouched. Neither may be taken for a lost socket here.
    ASSERT_TRUE(io->injectBytes("", 0));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().malformedReads == 1; }));
    expectCrossesFromTheInterface(0x80);
    EXPECT_EQ(bridge->link(), BridgeLink::Up);
    EXPECT_EQ(bridge->counters().reopens, 0u);
}

TEST_F(SocketcanLoop, TrafficFromTheInterfaceDoesNotCutTheWaitAfterAFullQueueShort)
{
    // A frame read during the wait after ENOBUFS wakes the loop, but the retry still waits for its time.
    // Judged only in a window short enough that the waits allow far fewer retries than frames read.
    io->failSends(ENOBUFS, 1 << 30);
    ASSERT_EQ(bus->send(makeCanFrame(0x90, false, {})), CanSendResult::Sent);
    // The wait grows with each refusal. It has to be at its cap before the count begins, because
    // shorter early waits would allow more retries than the bound below.
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().txRetries >= 5; })); // at the cap of the wait
    constexpr int frames = 30;
    const auto cap = SocketcanBridge::kTxRetryCap;
    bool judged = false;
    for (int attempt = 0; attempt < 10 && !judged; ++attempt)
    {
        const std::uint64_t retriesBefore = bridge->counters().txRetries;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i)
        {
            const std::uint64_t before = bridge->counters().framesFromInterface;
            ASSERT_TRUE(io->inject(toKernelFrame(makeCanFrame(0x91, false, {}))));
            // One frame at a time, each awaited, so that the loop is woken again and again instead
            // of reading several frames in one go.
            ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == before + 1; }));
        }
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        const std::uint64_t retries = bridge->counters().txRetries - retriesBefore;
        // The longest window judged is a third of 30 caps, that is 10. The waits then allow at
        // most 12 retries, well under the 30 that would follow if each frame read caused one.
        if (elapsed > frames * cap / 3)
            continue; // too slow a machine to tell the waits from the wake-ups
        judged = true;
        // The division drops the fraction of a wait; the 2 makes up for that and for a retry
        // already due when the window opened.
        EXPECT_LE(retries, static_cast<std::uint64_t>(elapsed / cap) + 2) << retries << " retries for " << frames
                                                                         << " frames read";
    }
    // A slow machine proves nothing about the waits, so the test is skipped rather than failed.
    if (!judged)
        GTEST_SKIP() << "no attempt was quick enough to judge on this machine";
}
