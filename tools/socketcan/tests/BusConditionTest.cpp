// The parts of the bridge that need no socket: the bus state from error frames,
// and the receive time and drop count from a message's ancillary data.
#include "socketcan/BusCondition.h"
#include "socketcan/CanSocketIo.h"
#include "socketcan_testing/SocketpairCanIo.h"

#include <gtest/gtest.h>

#include <linux/can/error.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

using namespace SocketCan;

using SocketCanTesting::makeErrorFrame;

} // namespace

TEST(BusCondition, ErrorFramesMoveTheStateAndEachChangeIsOneRecord)
{
    // One tracker through a bus's life; each step names the frame, the condition after it
    // and whether that was a change worth a record.
    const struct
    {
        const char* step;
        can_frame frame;
        bool peerFrame; // a data frame from another node instead
        ControllerState state;
        bool noAck;
        bool record;
    } steps[] = {
        {"lost arbitration only", makeErrorFrame(CAN_ERR_LOSTARB), false, ControllerState::ErrorActive, false, false},
        {"rx warning", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING), false, ControllerState::ErrorWarning, false,
         true},
        {"tx warning again", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), false, ControllerState::ErrorWarning,
         false, false},
        {"no ack", makeErrorFrame(CAN_ERR_ACK), false, ControllerState::ErrorWarning, true, true},
        {"tx passive with warning bits", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_TX_WARNING),
         false, ControllerState::ErrorPassive, true, true},
        {"a peer's frame: acknowledged", {}, true, ControllerState::ErrorPassive, false, true},
        {"another peer frame", {}, true, ControllerState::ErrorPassive, false, false},
        {"down to warning", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING), false, ControllerState::ErrorWarning,
         false, true},
        {"rx overflow only", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW), false, ControllerState::ErrorWarning,
         false, false},
        {"no ack", makeErrorFrame(CAN_ERR_ACK), false, ControllerState::ErrorWarning, true, true},
        {"recovered to active", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), false, ControllerState::ErrorActive,
         false, true},
        {"bus-off", makeErrorFrame(CAN_ERR_BUSOFF), false, ControllerState::BusOff, false, true},
        {"controller restarted", makeErrorFrame(CAN_ERR_RESTARTED), false, ControllerState::ErrorActive, false, true},
        {"restarted when active", makeErrorFrame(CAN_ERR_RESTARTED), false, ControllerState::ErrorActive, false, false},
        {"passive bits in a too short frame", [] {
             can_frame f = makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE);
             f.can_dlc = 1;
             return f;
         }(),
         false, ControllerState::ErrorActive, false, false},
    };
    BusConditionTracker tracker;
    for (const auto& s : steps)
    {
        const std::string text = s.peerFrame ? tracker.onPeerFrame() : tracker.onErrorFrame(s.frame);
        EXPECT_EQ(tracker.condition().state, s.state) << s.step;
        EXPECT_EQ(tracker.condition().noAck, s.noAck) << s.step;
        EXPECT_EQ(!text.empty(), s.record) << s.step << ": " << text;
    }
}

TEST(BusCondition, TheRecordNamesTheNewConditionAndARestart)
{
    BusConditionTracker tracker;
    EXPECT_EQ(tracker.onErrorFrame(makeErrorFrame(CAN_ERR_CRTL | CAN_ERR_ACK, CAN_ERR_CRTL_RX_PASSIVE)),
              "error-passive, no acknowledgement (no other node on the bus, or a wrong bitrate)");
    EXPECT_EQ(tracker.onErrorFrame(makeErrorFrame(CAN_ERR_BUSOFF)),
              "bus-off, no acknowledgement (no other node on the bus, or a wrong bitrate)");
    EXPECT_EQ(tracker.onErrorFrame(makeErrorFrame(CAN_ERR_RESTARTED)), "error-active (controller restarted)");
    EXPECT_STREQ(controllerStateName(ControllerState::ErrorWarning), "error-warning");
}

namespace {

// A message whose control data holds the given messages, as recvmsg fills it.
struct Control
{
    alignas(cmsghdr) char buffer[256] = {};
    msghdr message{};
    cmsghdr* next = nullptr;

    Control()
    {
        message.msg_control = buffer;
        message.msg_controllen = sizeof buffer;
        next = CMSG_FIRSTHDR(&message);
    }
    template <typename T>
    void add(int level, int type, const T& value)
    {
        next->cmsg_level = level;
        next->cmsg_type = type;
        next->cmsg_len = CMSG_LEN(sizeof value);
        std::memcpy(CMSG_DATA(next), &value, sizeof value);
        used += CMSG_SPACE(sizeof value);
        message.msg_controllen = used;
        next = reinterpret_cast<cmsghdr*>(buffer + used);
    }
    std::size_t used = 0;
};

} // namespace

TEST(ReceiveMeta, TimeStampsAndDropCountsAreReadFromTheControlData)
{
    const timespec ns{1700000000, 123456789};
    const timeval us{1700000001, 654321};
    const std::uint32_t drops = 0xFFFFFFFFu;

    Control both;
    both.add(SOL_SOCKET, SCM_TIMESTAMPNS, ns);
    both.add(SOL_SOCKET, SO_RXQ_OVFL, drops);
    ReceiveMeta m = readReceiveMeta(both.message);
    EXPECT_EQ(m.wireMicros, 1700000000123456u) << "nanoseconds cut to microseconds";
    EXPECT_TRUE(m.hasDropCount);
    EXPECT_EQ(m.dropCount, drops);

    Control micro;
    micro.add(SOL_SOCKET, SCM_TIMESTAMP, us);
    m = readReceiveMeta(micro.message);
    EXPECT_EQ(m.wireMicros, 1700000001654321u);
    EXPECT_FALSE(m.hasDropCount);

    Control foreign;
    foreign.add(SOL_IP, SCM_TIMESTAMP, us); // same type number, another level
    m = readReceiveMeta(foreign.message);
    EXPECT_EQ(m.wireMicros, 0u);

    Control none;
    none.message.msg_controllen = 0;
    m = readReceiveMeta(none.message);
    EXPECT_EQ(m.wireMicros, 0u);
    EXPECT_FALSE(m.hasDropCount);
}
