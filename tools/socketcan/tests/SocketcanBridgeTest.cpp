/*
 * Checks the conversion between bus frames and kernel CAN frames, the parsing of socketcan: URLs,
 * and a bridge that starts on an interface or fails to. The conversion and URL tests work on
 * tables of values and need no socket. The live test puts a raw peer socket on vcan0 beside the
 * bridge, sends one frame from the bus to the peer and one back, and reads the result from the
 * bus's record. It depends on a kernel with CAN and an existing vcan0, which it looks for before
 * it starts the bridge.
 */
#include "socketcan/SocketcanBridge.h"
#include "socketcan_testing/KernelBench.h"

#include <gtest/gtest.h>

#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace SocketCan;
using Sensors::makeCanFrame;

bool sameFrame(const _TGENERIC_CAN_FRAME& a, const _TGENERIC_CAN_FRAME& b)
{
    // A remote frame carries a length but no data, so its data bytes are not compared. The lengths
    // are compared before memcmp, which then reads the same number of bytes from both sides.
    return a.identifier == b.identifier && a.extendedId == b.extendedId && a.remoteRequest == b.remoteRequest &&
           a.dataLength == b.dataLength &&
           (a.remoteRequest || std::memcmp(a.data, b.data, a.dataLength) == 0);
}

} // namespace

TEST(SocketcanFrames, IdentifierWidthRemoteFlagAndDataMapBothWays)
{
    const struct
    {
        _TGENERIC_CAN_FRAME frame;
        canid_t id;
        __u8 dlc;
    } cases[] = {
        {makeCanFrame(0x123, false, {1, 2, 3}), 0x123, 3},
        {makeCanFrame(0x7FF, false, {}), 0x7FF, 0},
        {makeCanFrame(0x0, false, {1, 2, 3, 4, 5, 6, 7, 8}), 0x0, 8},
        // A small identifier in the 29-bit form stays 29-bit.
        {makeCanFrame(0x1, true, {9}), 0x1 | CAN_EFF_FLAG, 1},
        {makeCanFrame(0x1FFFFFFF, true, {}), 0x1FFFFFFF | CAN_EFF_FLAG, 0},
        {makeCanFrame(0x321, false, {0, 0, 0, 0}, true), 0x321 | CAN_RTR_FLAG, 4},
        {makeCanFrame(0x18FF0001, true, {0, 0}, true), 0x18FF0001 | CAN_EFF_FLAG | CAN_RTR_FLAG, 2},
    };
    for (const auto& c : cases)
    {
        const can_frame kernel = toKernelFrame(c.frame);
        EXPECT_EQ(kernel.can_id, c.id) << std::hex << c.id;
        EXPECT_EQ(kernel.can_dlc, c.dlc) << std::hex << c.id;
        // fromKernelFrame has to fill each field that sameFrame compares, as nothing is set here
        // beforehand.
        _TGENERIC_CAN_FRAME back;
        ASSERT_TRUE(fromKernelFrame(kernel, back)) << std::hex << c.id;
        EXPECT_TRUE(sameFrame(back, c.frame)) << std::hex << c.id;
    }
    // Bits beyond the identifier's width never reach the kernel's flag bits.
    EXPECT_EQ(toKernelFrame(makeCanFrame(0xFFFFF800u | 0x123, false, {})).can_id, 0x123u);
    // The identifier is cut to 29 bits before the flag is added: 0xFFFFFFFF becomes 0x1FFFFFFF,
    // then 0x9FFFFFFF. Without the cut, the remote and error flags would be set too.
    EXPECT_EQ(toKernelFrame(makeCanFrame(0xFFFFFFFFu, true, {})).can_id, CAN_EFF_MASK | CAN_EFF_FLAG);
}

TEST(SocketcanFrames, ErrorFramesAndOverlongLengthsAreNoBusTraffic)
{
    can_frame kernel{};
    kernel.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    kernel.can_dlc = CAN_ERR_DLC;
    _TGENERIC_CAN_FRAME frame = makeCanFrame(0x55, false, {1});
    EXPECT_FALSE(fromKernelFrame(kernel, frame));
    EXPECT_EQ(frame.identifier, 0x55u) << "left as it was";
    // An ordinary identifier without the error flag, so that the length of 9, one more than a
    // classic CAN frame holds, is the only reason left to refuse.
    kernel.can_id = 0x100;
    kernel.can_dlc = 9;
    EXPECT_FALSE(fromKernelFrame(kernel, frame));
}

TEST(SocketcanUrl, TakesAnInterfaceNameOrRefusesWithAReason)
{
    const struct
    {
        const char* text;
        bool ok;
        const char* name;
    } cases[] = {
        {"socketcan:can0", true, "can0"},
        {"socketcan:vcan0", true, "vcan0"},
        {"socketcan:abcdefghijklmno", true, "abcdefghijklmno"}, // 15 characters, the kernel's limit
        {"socketcan:abcdefghijklmnop", false, ""},
        {"socketcan:", false, ""},
        {"socketcan:a/b", false, ""},
        {"socketcan://can0", false, ""},
        {"socketcand://127.0.0.1:1/can0", false, ""},
        {"can0", false, ""},
    };
    for (const auto& c : cases)
    {
        std::string name, error;
        EXPECT_EQ(parseSocketcanUrl(c.text, name, error), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(name, c.name);
        }
        else
        {
            // The reason has to quote the whole refused text, so that a user sees which argument
            // was meant.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
}

TEST(SocketcanBridge, AnInterfaceThatCannotBeOpenedIsOneLineWithTheCause)
{
    // Without CAN in the kernel the socket itself fails; with it, the interface is missing.
    auto bus = Sensors::CanBus::create(1);
    SocketcanBridge bridge(bus, "nosuchcan7");
    std::string error;
    EXPECT_FALSE(bridge.start(error));
    EXPECT_EQ(error.find('\n'), std::string::npos);
    const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    // Read straight after the socket call, before another call can change errno; it is used only
    // when the probe failed.
    const int cause = errno;
    if (probe < 0)
    {
        EXPECT_EQ(error, "cannot open socketcan:nosuchcan7: " + std::string(std::strerror(cause)));
    }
    else
    {
        ::close(probe);
        EXPECT_EQ(error, "cannot open socketcan:nosuchcan7: no interface nosuchcan7 (No such device)");
    }
    // Stopping a bridge whose start failed has to be harmless, as the caller may do so in its
    // cleanup.
    bridge.stop();
}

TEST(KernelCanIoLink, AMissingInterfaceIsGoneAndOneThatIsUpIsUp)
{
    // The interface flags can be asked through any socket, so this runs without CAN.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    SocketCan::KernelCanIo io;
    EXPECT_EQ(io.linkState(fd, "nosuchcan7"), SocketCan::LinkState::Gone);
    // Relies on the loopback interface being up on the machine that runs the test.
    EXPECT_EQ(io.linkState(fd, "lo"), SocketCan::LinkState::Up);
    ::close(fd);
}

TEST(SocketcanBridge, LiveOnVcan0FramesCrossBothWays)
{
    // Needs a virtual CAN interface: ip link add dev vcan0 type vcan && ip link set up vcan0
    const int peer = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    if (peer < 0)
        SOCKETCAN_NEEDS_KERNEL(std::string("no CAN in this kernel: ") + std::strerror(errno));
    const unsigned index = ::if_nametoindex("vcan0");
    if (index == 0)
    {
        ::close(peer);
        SOCKETCAN_NEEDS_KERNEL("no interface vcan0 on this machine");
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

    auto bus = Sensors::CanBus::create(1);
    SocketcanBridge bridge(bus, "vcan0");
    std::string error;
    // The peer is already bound and the bridge running before the first send, so neither side can
    // miss a frame.
    ASSERT_TRUE(bridge.start(error)) << error;

    // From the bus to the interface.
    ASSERT_EQ(bus->send(makeCanFrame(0x18FF0102, true, {7, 8})), Sensors::CanSendResult::Sent);
    can_frame got{};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::read(peer, &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got.can_id, 0x18FF0102u | CAN_EFF_FLAG);
    EXPECT_EQ(got.can_dlc, 2);

    // From the interface to the bus, as a peer's frame.
    const can_frame sent = toKernelFrame(makeCanFrame(0x321, false, {}, false));
    ASSERT_EQ(::write(peer, &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The sent counter covers both directions: the host's own frame is the first and the peer's
    // frame, put on the bus by the bridge, the second. The deadline keeps a lost frame from
    // hanging the test; the size check below then fails.
    while (bus->getCounters().sent < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto record = bus->getRecord();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1].frame.identifier, 0x321u);
    // The bridge must not pass the peer's frame off as the host's own, or the record could not
    // tell who sent it.
    EXPECT_NE(record[1].sender, Sensors::kCanEndpointHost);
    bridge.stop();
    ::close(peer);
}
