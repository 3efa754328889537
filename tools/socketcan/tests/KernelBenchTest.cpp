// The bridge on a real kernel's CAN stack: KernelCanIo on vcan, and on slcan
// with a scripted controller behind it. Runs inside the kernel CAN bench
// (scripts/kernel/run.sh); anywhere else it is skipped with the reason.
#include "socketcan/SocketcanBridge.h"
#include "socketcan_testing/KernelBench.h"
#include "socketcan_testing/SlcanController.h"
#include "plumbing_testing/PollUntil.h"

#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace SocketCan;
using Sensors::CanSendResult;
using Sensors::makeCanFrame;
using PlumbingTesting::kLongWait;
using PlumbingTesting::pollUntil;
using SocketCanTesting::runIp;
using SocketCanTesting::SlcanController;

bool kernelHasCan()
{
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

BridgeOptions quickReopen()
{
    BridgeOptions options;
    options.firstReopen = std::chrono::milliseconds(20);
    options.maxReopen = std::chrono::milliseconds(100);
    return options;
}

// A bus bridged onto the interface that a scripted slcan controller plays.
class SlcanBench : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!kernelHasCan())
            SOCKETCAN_NEEDS_KERNEL("no CAN in this kernel (the kernel CAN bench runs this program)");
        std::string error;
        if (!controller.create(error))
            SOCKETCAN_NEEDS_KERNEL("no slcan line: " + error);
        ASSERT_TRUE(controller.bringUp(error)) << error;
        bridge = std::make_unique<SocketcanBridge>(bus, controller.name(), quickReopen());
        ASSERT_TRUE(bridge->start(error)) << error;
    }
    void TearDown() override
    {
        if (bridge)
            bridge->stop();
        controller.destroy();
    }

    std::string prefix() const { return "can1 socketcan:" + controller.name() + " "; }
    bool statusBecomes(const std::string& text)
    {
        return pollUntil([&] { return bridge->status() == prefix() + text; });
    }
    void expectToController(std::uint32_t identifier)
    {
        ASSERT_EQ(bus->send(makeCanFrame(identifier, false, {1})), CanSendResult::Sent);
        can_frame got{};
        ASSERT_TRUE(controller.takeFrame(got, kLongWait));
        EXPECT_EQ(got.can_id, identifier);
    }

    ZyLog::ScopedCapture capture;
    std::shared_ptr<Sensors::CanBus> bus = Sensors::CanBus::create(1);
    SlcanController controller;
    std::unique_ptr<SocketcanBridge> bridge;
};

} // namespace

TEST_F(SlcanBench, AHealthyPeerExchangesFramesBothWays)
{
    // Our frame reaches the controller as the driver encodes it; the controller's reaches the bus.
    EXPECT_EQ(bridge->status(), prefix() + "up, error-active, tx-retry 0, rx-overflow 0");
    ASSERT_EQ(bus->send(makeCanFrame(0x18FF0102, true, {7, 8})), CanSendResult::Sent);
    can_frame got{};
    ASSERT_TRUE(controller.takeFrame(got, kLongWait));
    EXPECT_EQ(got.can_id, 0x18FF0102u | CAN_EFF_FLAG);
    EXPECT_EQ(got.can_dlc, 2);
    EXPECT_EQ(got.data[1], 8);

    ASSERT_TRUE(controller.report("t1238DEADBEEF01020304\r"));
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().framesFromInterface == 1; }));
    const auto record = bus->getRecord();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1].frame.identifier, 0x123u);
    EXPECT_EQ(record[1].frame.dataLength, 8);
    EXPECT_EQ(record[1].frame.data[0], 0xDE);
    EXPECT_EQ(bridge->counters().framesToInterface, 1u);
}

TEST_F(SlcanBench, WithNoOtherNodeEveryFrameGoesUnacknowledgedUntilAPeerSpeaks)
{
    // The kernel's own error frame for a missing ACK (CAN_ERR_ACK and the ACK slot) sets no-ack.
    controller.setPeer(SlcanController::Peer::Absent);
    expectToController(0x100);
    ASSERT_TRUE(statusBecomes("up, error-active, no-ack, tx-retry 0, rx-overflow 0")) << bridge->status();
    ASSERT_TRUE(controller.report("t2000\r"));
    ASSERT_TRUE(statusBecomes("up, error-active, tx-retry 0, rx-overflow 0")) << bridge->status();
}

TEST_F(SlcanBench, WarningPassiveBusOffAndARestartEachShowInTheStatus)
{
    // The controller's states as the kernel reports them; bus-off takes the bus offline until a restart.
    const struct
    {
        const char* report; // what the controller says, or an ip command
        const char* ip;
        const char* status;
        bool offline;
    } steps[] = {
        // The kernel puts slcan's first counter in data[7], the receive error counter.
        {"sw100000\r", nullptr, "up, error-warning, errors tx 0 rx 100, tx-retry 0, rx-overflow 0", false},
        {"sp130000\r", nullptr, "up, error-passive, errors tx 0 rx 130, tx-retry 0, rx-overflow 0", false},
        {"sb256000\r", nullptr,
         "BUS-OFF (restart: ip link set can0 type can restart, or restart-ms), tx-retry 0, rx-overflow 0", true},
        // slcan refuses restart-ms and restart: its controller starts again when the interface does.
        {nullptr, "down", "DOWN, tx-retry 0, rx-overflow 0", true},
        {nullptr, "up", "up, error-active, tx-retry 0, rx-overflow 0", false},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.status);
        if (s.report != nullptr)
            ASSERT_TRUE(controller.report(s.report));
        else
            ASSERT_EQ(runIp("link set " + controller.name() + " " + s.ip), 0);
        ASSERT_TRUE(statusBecomes(s.status)) << bridge->status();
        EXPECT_EQ(bus->isOffline(), s.offline);
        if (s.offline)
        {
            EXPECT_EQ(bus->send(makeCanFrame(0x10, false, {})), CanSendResult::QueueFull);
        }
    }
    expectToController(0x11);
    const BridgeCounters c = bridge->counters();
    EXPECT_EQ(c.busOffs, 1u);
    EXPECT_EQ(c.downs, 1u);
    EXPECT_EQ(c.writeErrors, 0u);
}

TEST_F(SlcanBench, AControllerThatStopsReadingFillsTheRealQueueAndNothingIsLost)
{
    // The driver's queue of 10 fills (the real ENOBUFS); once the controller reads again, every frame arrives in order.
    controller.setReading(false);
    constexpr std::uint32_t frames = 40;
    for (std::uint32_t i = 0; i < frames; ++i)
        ASSERT_EQ(bus->send(makeCanFrame(0x300 + i, false, {})), CanSendResult::Sent);
    ASSERT_TRUE(pollUntil([&] { return bridge->counters().txRetries >= 2; }));
    controller.setReading(true);
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        can_frame got{};
        ASSERT_TRUE(controller.takeFrame(got, kLongWait)) << i;
        EXPECT_EQ(got.can_id, 0x300 + i);
    }
    const BridgeCounters c = bridge->counters();
    EXPECT_EQ(c.sendQueueDropped, 0u);
    EXPECT_EQ(c.writeErrors, 0u);
}

TEST_F(SlcanBench, AnInterfaceSetDownAndUpTakesTheBusOfflineAndBack)
{
    ASSERT_EQ(runIp("link set " + controller.name() + " down"), 0);
    ASSERT_TRUE(statusBecomes("DOWN, tx-retry 0, rx-overflow 0")) << bridge->status();
    EXPECT_TRUE(bus->isOffline());
    ASSERT_EQ(runIp("link set " + controller.name() + " up"), 0);
    ASSERT_TRUE(statusBecomes("up, error-active, tx-retry 0, rx-overflow 0")) << bridge->status();
    expectToController(0x12);
}

TEST_F(SlcanBench, AnInterfaceDeletedAndCreatedAgainIsReopened)
{
    // The line closed: the kernel deletes can0 (ENODEV); a new line creates it again under the same name.
    const std::string name = controller.name();
    controller.destroy();
    ASSERT_TRUE(statusBecomes("GONE, reopening, tx-retry 0, rx-overflow 0")) << bridge->status();
    std::string error;
    ASSERT_TRUE(controller.create(error)) << error;
    ASSERT_EQ(controller.name(), name);
    ASSERT_TRUE(controller.bringUp(error)) << error;
    ASSERT_TRUE(statusBecomes("up, error-active, tx-retry 0, rx-overflow 0")) << bridge->status();
    expectToController(0x13);
    EXPECT_EQ(bridge->counters().reopens, 1u);
}

TEST_F(SlcanBench, FramesLostInTheControllerAreCountedAndShown)
{
    ASSERT_TRUE(controller.report("e1o\r"));
    ASSERT_TRUE(controller.report("e1O\r"));
    ASSERT_TRUE(statusBecomes("up, error-active, tx-retry 0, rx-overflow 0, ctrl-rx-overflow 1, ctrl-tx-overflow 1"))
        << bridge->status();
}

TEST(KernelVcan, OpenFailsWithOneLineForAMissingInterface)
{
    if (!kernelHasCan())
        SOCKETCAN_NEEDS_KERNEL("no CAN in this kernel");
    auto bus = Sensors::CanBus::create(1);
    SocketcanBridge bridge(bus, "nosuchcan7");
    std::string error;
    EXPECT_FALSE(bridge.start(error));
    EXPECT_EQ(error, "cannot open socketcan:nosuchcan7: no interface nosuchcan7 (No such device)");
}

TEST(KernelVcan, TheRealKernelsReceiveTimeDropCountAndLinkChangesReachTheBridge)
{
    // vcan1 of our own: deleted and added again, it is reopened; every socket option is granted.
    if (!kernelHasCan() || runIp("link add dev vcan1 type vcan") != 0 || runIp("link set vcan1 up") != 0)
        SOCKETCAN_NEEDS_KERNEL("cannot create vcan1");
    ZyLog::ScopedCapture capture;
    auto bus = Sensors::CanBus::create(1);
    SocketcanBridge bridge(bus, "vcan1", quickReopen());
    std::string error;
    ASSERT_TRUE(bridge.start(error)) << error;
    EXPECT_TRUE(capture.recordsOf("SocketcanBridge").empty());
    // vcan has no controller: netlink knows no state, the error frames say error-active.
    EXPECT_EQ(bridge.status(), "can1 socketcan:vcan1 up, error-active, tx-retry 0, rx-overflow 0");

    const int peer = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(peer, 0);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex("vcan1"));
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<std::uint64_t> stamps;
    std::mutex mutex;
    auto node = bus->subscribe([&](const Sensors::CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(f.wallMicros);
    });
    const can_frame sent = toKernelFrame(makeCanFrame(0x321, false, {5}));
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(::write(peer, &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    ASSERT_TRUE(pollUntil([&] { return bridge.counters().framesFromInterface == 1; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(stamps.size(), 1u);
        const auto micros = [](auto t) {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
        };
        // The kernel's receive time: not before the write, not after the frame reached the bus.
        EXPECT_GE(stamps[0] + 1, micros(before));
        EXPECT_LE(stamps[0], micros(std::chrono::system_clock::now()));
    }

    const struct
    {
        const char* ip;
        BridgeLink link;
    } steps[] = {
        {"link set vcan1 down", BridgeLink::Down},
        {"link set vcan1 up", BridgeLink::Up},
        {"link del vcan1", BridgeLink::Gone},
        {"link add dev vcan1 type vcan", BridgeLink::Down},
        {"link set vcan1 up", BridgeLink::Up},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.ip);
        ASSERT_EQ(runIp(s.ip), 0);
        ASSERT_TRUE(pollUntil([&] { return bridge.link() == s.link; })) << bridge.status();
    }
    ::close(peer);
    const BridgeCounters c = bridge.counters();
    // Deleting an interface takes it down first (seen or not, as the ENODEV that follows may
    // replace the socket's pending ENETDOWN), and it comes back down.
    EXPECT_GE(c.downs, 2u);
    EXPECT_LE(c.downs, 3u);
    EXPECT_EQ(c.reopens, 1u);
    ASSERT_EQ(bus->send(makeCanFrame(0x7FF, false, {})), CanSendResult::Sent);
    ASSERT_TRUE(pollUntil([&] { return bridge.counters().framesToInterface == 1; }));
    bridge.stop();
    runIp("link del vcan1");
}

TEST(KernelVcan, ACanSocketOnDescriptorZeroIsASocket)
{
    // A process started with its standard input closed gets its CAN socket on descriptor 0.
    if (!kernelHasCan() || ::if_nametoindex("vcan0") == 0)
        SOCKETCAN_NEEDS_KERNEL("no vcan0");
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    KernelCanIo io;
    std::string error;
    SocketOptions options;
    const int fd = io.open("vcan0", error, options);
    const can_frame frame = toKernelFrame(makeCanFrame(0x55, false, {}));
    const ssize_t sent = fd >= 0 ? io.send(fd, frame) : -1;
    if (fd >= 0)
        io.close(fd);
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_EQ(fd, 0) << error;
    EXPECT_EQ(sent, static_cast<ssize_t>(sizeof frame));
}
