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
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace SocketCan;

using SocketCanTesting::makeErrorFrame;

} // namespace

// All rows run through one tracker, so each expected condition builds on the rows before it. State
// and noAck move separately: the first "no ack" row leaves error-warning in place but sets noAck,
// the passive row keeps it, and a peer's frame then clears noAck while the state stays
// error-passive. Rows that repeat the current condition expect no record.
TEST(BusCondition, ErrorFramesMoveTheStateAndEachChangeIsOneRecord)
{
    // One tracker through a bus's life; each step names the frame, the condition after it
    // and whether that was a change worth a record.
    const struct
    {
        const char* step;
        can_frame frame;
        // When true, the row goes to onPeerFrame and its frame member is ignored, which is why
        // those rows leave it as {}.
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
             // The passive bits stay in data[1], but a length of 1 covers only data[0]. The
             // tracker has to go by the length, so the state stays error-active.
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

// Pins the exact wording, so a change to the tracker's texts has to be made here too. The three
// frames share one tracker: the missing acknowledgement from the first is still named after
// bus-off, and the restart clears it.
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

can_frame withLength(can_frame frame, __u8 length)
{
    frame.can_dlc = length;
    return frame;
}

// A bus error in the given location, as m_can, sja1000 and others report a missing ACK.
can_frame protocolError(canid_t classes, __u8 location, __u8 length = CAN_ERR_DLC)
{
    can_frame f = makeErrorFrame(classes);
    // The location of a protocol error is in data[3], so a frame needs a length of at least 4 to
    // carry it; the 3-byte case below still has the value there, but out of reach.
    f.data[3] = location;
    return withLength(f, length);
}

// Sets the counter class CAN_ERR_CNT whatever the length. With length 7 the frame therefore
// announces counters while data[7], the receive counter, lies outside it.
can_frame counted(__u8 controller, __u8 tx, __u8 rx, __u8 length = CAN_ERR_DLC)
{
    can_frame f = makeErrorFrame(CAN_ERR_CRTL | CAN_ERR_CNT, controller);
    f.data[6] = tx;
    f.data[7] = rx;
    return withLength(f, length);
}

} // namespace

// A location in the ACK slot counts only together with both CAN_ERR_PROT and CAN_ERR_BUSERROR, and
// only in a frame long enough to hold it. Each lookalike breaks just one of these conditions, so a
// failing row points at the check that changed.
TEST(BusCondition, EachFormOfAMissingAcknowledgementAndItsLookalikes)
{
    // Only a bus error in the ACK slot, or CAN_ERR_ACK, means nobody acknowledged.
    const struct
    {
        const char* form;
        can_frame frame;
        bool noAck;
    } cases[] = {
        {"CAN_ERR_ACK", makeErrorFrame(CAN_ERR_ACK), true},
        {"bus error in the ACK slot", protocolError(CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_LOC_ACK), true},
        {"ACK slot in a 4-byte frame", protocolError(CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_LOC_ACK, 4), true},
        {"ACK slot in a 3-byte frame", protocolError(CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_LOC_ACK, 3), false},
        {"ACK slot without the bus-error class", protocolError(CAN_ERR_PROT, CAN_ERR_PROT_LOC_ACK), false},
        {"ACK slot without the protocol class", protocolError(CAN_ERR_BUSERROR, CAN_ERR_PROT_LOC_ACK), false},
        {"bus error in the ACK delimiter", protocolError(CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_LOC_ACK_DEL),
         false},
    };
    for (const auto& c : cases)
    {
        BusConditionTracker tracker;
        tracker.onErrorFrame(c.frame);
        EXPECT_EQ(tracker.condition().noAck, c.noAck) << c.form;
    }
}

// Each frame goes through both the tracker and controllerLosses, because an overflow is a loss and
// not a state: the accepted overflow rows expect error-active with a lost flag set. Lengths sit on
// the limits. 2 bytes are enough for the controller bits in data[1], and 7 are too few for the
// counters, though the warning in that same frame still counts.
TEST(BusCondition, TheErrorCountersAndTheControllersLossesAreReadOnlyFromFramesLongEnough)
{
    const struct
    {
        const char* form;
        can_frame frame;
        bool countersKnown;
        unsigned tx, rx;
        ControllerState state;
        bool lostRx, lostTx;
    } cases[] = {
        {"warning with counters", counted(CAN_ERR_CRTL_TX_WARNING, 100, 5), true, 100, 5, ControllerState::ErrorWarning,
         false, false},
        {"counters in a 7-byte frame", counted(CAN_ERR_CRTL_TX_WARNING, 100, 5, 7), false, 0, 0,
         ControllerState::ErrorWarning, false, false},
        {"passive in exactly 2 bytes", withLength(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE), 2), false, 0, 0,
         ControllerState::ErrorPassive, false, false},
        {"receive overflow in exactly 2 bytes", withLength(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW), 2),
         false, 0, 0, ControllerState::ErrorActive, true, false},
        {"transmit overflow", makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW), false, 0, 0,
         ControllerState::ErrorActive, false, true},
        {"overflow bits in 1 byte", withLength(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW), 1), false, 0, 0,
         ControllerState::ErrorActive, false, false},
        {"overflow bits without the controller class", makeErrorFrame(CAN_ERR_PROT, CAN_ERR_CRTL_RX_OVERFLOW), false, 0,
         0, ControllerState::ErrorActive, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.form);
        BusConditionTracker tracker;
        tracker.onErrorFrame(c.frame);
        EXPECT_EQ(tracker.condition().state, c.state);
        EXPECT_EQ(tracker.counters().known, c.countersKnown);
        EXPECT_EQ(tracker.counters().tx, c.tx);
        EXPECT_EQ(tracker.counters().rx, c.rx);
        const ControllerLosses lost = controllerLosses(c.frame);
        EXPECT_EQ(lost.rx, c.lostRx);
        EXPECT_EQ(lost.tx, c.lostTx);
    }
}

// Counters last as long as the state they came with, and a state change that brings none makes
// them unknown. onKernelState returns a text only on a change, as the error frames do, with its
// third argument in brackets.
TEST(BusCondition, AStateChangeWithoutCountersForgetsTheOldOnesAndTheKernelsStateIsOneRecord)
{
    BusConditionTracker tracker;
    tracker.onErrorFrame(counted(CAN_ERR_CRTL_TX_PASSIVE, 130, 0));
    EXPECT_TRUE(tracker.counters().known);
    tracker.onErrorFrame(makeErrorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE)); // same state: counters kept
    EXPECT_EQ(tracker.counters().tx, 130u);
    // Bus-off is a new state and its frame has no CAN_ERR_CNT; keeping tx 130 would show a number
    // from error-passive as if it were current.
    tracker.onErrorFrame(makeErrorFrame(CAN_ERR_BUSOFF));
    EXPECT_FALSE(tracker.counters().known);
    EXPECT_EQ(tracker.onKernelState(ControllerState::ErrorActive, ErrorCounters{true, 0, 0}, "controller restarted"),
              "error-active (controller restarted)");
    EXPECT_EQ(tracker.onKernelState(ControllerState::ErrorActive, ErrorCounters{true, 0, 0}, "controller restarted"),
              "");
    EXPECT_STREQ(controllerStateName(ControllerState::Unknown), "unknown");

    // Only error-active says that frames are acknowledged again.
    tracker.onErrorFrame(makeErrorFrame(CAN_ERR_ACK));
    tracker.onKernelState(ControllerState::ErrorPassive, {}, "read from the kernel");
    EXPECT_TRUE(tracker.condition().noAck);
    tracker.onKernelState(ControllerState::ErrorActive, {}, "read from the kernel");
    EXPECT_FALSE(tracker.condition().noAck);
}

namespace {

// A message whose control data holds the given messages, as recvmsg fills it.
struct Control
{
    // Aligned for cmsghdr because headers are written in place. A test's messages have to fit in
    // these 256 bytes, headers and padding included.
    alignas(cmsghdr) char buffer[256] = {};
    msghdr message{};
    cmsghdr* next = nullptr;

    Control()
    {
        message.msg_control = buffer;
        // The full size is set first because CMSG_FIRSTHDR returns null when msg_controllen is
        // smaller than one header; add then cuts it down to the bytes used.
        message.msg_controllen = sizeof buffer;
        next = CMSG_FIRSTHDR(&message);
    }
    // Appends one control message at next. cmsg_len leaves out the trailing padding, while the
    // step to the next message uses CMSG_SPACE, which includes it. On 64-bit Linux a 16-byte
    // timespec takes 32 bytes; a 4-byte drop count after it has cmsg_len 20 but takes 24, so used
    // goes from 32 to 56.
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
    // 1700000000 s * 1000000 + 123456789 ns / 1000 = 1700000000123456; the last 789 ns are
    // dropped, not rounded up to 457.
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
    // A Control without messages still claims its whole buffer from the constructor, so the length
    // is set to 0 by hand to stand for a message without control data.
    none.message.msg_controllen = 0;
    m = readReceiveMeta(none.message);
    EXPECT_EQ(m.wireMicros, 0u);
    EXPECT_FALSE(m.hasDropCount);
}

// A stamp with a zero fraction must not be taken for a missing one: 5 s and no fraction give 5 *
// 1000000 = 5000000.
TEST(ReceiveMeta, AStampOnAWholeSecondIsKeptAndAnotherMessageIsNoDropCount)
{
    Control nano;
    nano.add(SOL_SOCKET, SCM_TIMESTAMPNS, timespec{5, 0});
    EXPECT_EQ(readReceiveMeta(nano.message).wireMicros, 5000000u);
    Control micro;
    micro.add(SOL_SOCKET, SCM_TIMESTAMP, timeval{5, 0});
    EXPECT_EQ(readReceiveMeta(micro.message).wireMicros, 5000000u);
    Control other;
    // Same level and same 4-byte size as a drop count, so the type alone tells them apart.
    other.add(SOL_SOCKET, SCM_RIGHTS, std::uint32_t{7});
    EXPECT_FALSE(readReceiveMeta(other.message).hasDropCount);
}

// 0 is the value for no stamp, and a negative in either field has to lead to it. As an unsigned
// number, -1 s would become a time far in the future, and 5 s with -1 us would pass as 4999999 if
// only the seconds were checked.
TEST(ReceiveMeta, AStampBeforeTheEpochIsNoStamp)
{
    const struct
    {
        timespec ns;
        timeval us;
    } cases[] = {
        {{-1, 5}, {-1, 5}},
        {{5, -1}, {5, -1}},
    };
    for (const auto& c : cases)
    {
        Control nano;
        nano.add(SOL_SOCKET, SCM_TIMESTAMPNS, c.ns);
        EXPECT_EQ(readReceiveMeta(nano.message).wireMicros, 0u) << c.ns.tv_sec << " s " << c.ns.tv_nsec << " ns";
        Control micro;
        micro.add(SOL_SOCKET, SCM_TIMESTAMP, c.us);
        EXPECT_EQ(readReceiveMeta(micro.message).wireMicros, 0u) << c.us.tv_sec << " s " << c.us.tv_usec << " us";
    }
}

// A refusal does not end the call: all three lines are expected from one descriptor, in this
// order, each naming the option, the cause and what is lost by it.
TEST(SocketOptions, EachRefusedOptionIsOneLineNamingWhatIsMissing)
{
    // A descriptor that is no socket refuses them all.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const SocketOptions got = applySocketOptions(pipeEnds[0]);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_FALSE(got.errorFrames);
    EXPECT_FALSE(got.dropCounts);
    EXPECT_FALSE(got.timestamps);
    const std::string cause = std::strerror(ENOTSOCK);
    // Both timestamp options share one line, since either of them is enough for a wire time and
    // only the refusal of both is a loss.
    EXPECT_EQ(got.refused,
              (std::vector<std::string>{
                  "the kernel refused CAN_RAW_ERR_FILTER (" + cause +
                      "): bus-off, error-passive and no acknowledgement are not seen",
                  "the kernel refused SO_RXQ_OVFL (" + cause + "): frames it drops on receive are not counted",
                  "the kernel refused SO_TIMESTAMPNS and SO_TIMESTAMP (" + cause +
                      "): the frame log has the time of reading, not of the wire"}));
}
