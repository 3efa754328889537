/*
 * Drives a simulated distance unit and a simulated drilling controller through the process-wide
 * SensorManager and checks what a node would read back. CAN frames go in through sendGenCanMsg and
 * value messages through SendValue; results are read as copies from the manager or asked of the
 * simulator object itself. The manager is shared state, so it is reset around each case and again
 * between table rows that build a new simulator. Fixture cases run on a manual clock, and a
 * controller with a non-zero latency acts there when step() is called after the clock has moved.
 * One case runs the controller's own thread on the real clock instead.
 */
#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"
#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Sensors;
using ZyClock::TickClock;
using ZySim::AckMode;
using ZySim::SimDrillingController;
using ZySim::SimLKS70Unit;
using ZySim::UnitFailure;

namespace {

// Builds a frame that claims eight data bytes even when fewer are given, as with the two-byte NMT
// start. Callers must pass at most eight bytes, because the copy loop relies on it.
_TGENERIC_CAN_FRAME canFrame(std::uint32_t id, std::vector<std::uint8_t> data)
{
    _TGENERIC_CAN_FRAME f;
    f.identifier = id;
    f.dataLength = 8;
    for (std::size_t i = 0; i < data.size(); ++i)
        f.data[i] = data[i];
    return f;
}

// The two frames the distance node sends to start one unit.
void sendStart(int cua, unsigned char nodeId)
{
    auto* manager = SensorManager::getInstance();
    _TGENERIC_CAN_FRAME nmt = canFrame(0x000, {0x01, nodeId});
    // Only the low seven bits of the node id enter the SDO identifier: node 6 gives 0x606, and
    // node 0x85 gives 0x600 + 0x05 = 0x605. The NMT frame carries the full id as a data byte.
    _TGENERIC_CAN_FRAME sdo = canFrame(0x600 + (nodeId & 0x7Fu), {0x2F, 0x02, 0x20});
    // The NMT start has to go first, since a download on its own leaves a failed unit failed.
    manager->sendGenCanMsg(cua, &nmt, false);
    manager->sendGenCanMsg(cua, &sdo, false);
}

// Manual clock and an empty driver library for every case.
class SimFixture : public ::testing::Test
{
protected:
    void SetUp() override { manager->reset(); }
    void TearDown() override { manager->reset(); }
    // Returns a snapshot by value, so a test must call it again after each change it wants to see.
    LKS70SensorComponent unitCopy(unsigned char id) { return manager->getLKS70SensorComponent(id, -1); }

    // As a member it is built before SetUp and destroyed after TearDown, so both resets run under
    // the manual clock.
    ZyClock::ManualClockScope clock;
    SensorManager* manager = SensorManager::getInstance();
};

} // namespace

TEST_F(SimFixture, ScriptedUnitStateReachesTheDeviceCopies)
{
    // What a test scripts on a unit is what a node reads from the library.
    SimLKS70Unit unit(5, 1);
    unit.setReading(0.50, 0.52, 90);
    unit.setErrorCount(2);
    unit.setMessageAge(250);
    unit.setStatusText("Master running");
    const LKS70SensorComponent copy = unitCopy(5);
    double min = 0, max = 0;
    unsigned char quality = 0;
    // This call fills min, max and quality by reference, so it must run before the checks on them.
    // Those compare doubles exactly, so the scripted values have to arrive unrounded.
    EXPECT_EQ(copy.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
    EXPECT_EQ(min, 0.50);
    EXPECT_EQ(max, 0.52);
    EXPECT_EQ(quality, 90);
    EXPECT_EQ(copy.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    EXPECT_EQ(copy.GetErrorCount(), 2u);
    // The clock stands still between scripting and reading, so an age of 250 reads back as exactly
    // 250.
    EXPECT_EQ(copy.getElapsedTimeFromLastMessage(), 250u);
    EXPECT_EQ(copy.getStatus(), "Master running");
    EXPECT_EQ(copy.GetCUAID(), 1);
}

TEST_F(SimFixture, AFailedUnitStaysFailedUntilNmtStartThenSdoDownload)
{
    // Each failure holds until the full start sequence; the unit answers the download like a CANopen device.
    struct Case
    {
        UnitFailure failure;
        int componentWhileFailed;
        // The reading status alone does not reveal every failure: BadQuality still reports
        // LKS70_OK and shows only in the quality of 0 and the component status.
        ELKS70STATUS readingWhileFailed;
        unsigned char qualityWhileFailed;
    } cases[] = {
        {UnitFailure::DropOut, LKS70_COMPONENT_OFFLINE, ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT, 90},
        {UnitFailure::BadQuality, LKS70_COMPONENT_PRE_OPERATIONAL, ELKS70STATUS::LKS70_OK, 0},
        {UnitFailure::BadReadingStatus, LKS70_COMPONENT_PRE_OPERATIONAL, ELKS70STATUS::LKS70_MEASUREMENT_ERROR, 90},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.failure));
        SimLKS70Unit unit(6, 1);
        // Scripted once, before the failure. The quality of 90 must come back after the start
        // without a second setReading().
        unit.setReading(0.5, 0.5, 90);
        unit.fail(c.failure);
        double min, max;
        unsigned char quality;
        EXPECT_EQ(unitCopy(6).getComponentStatus(), c.componentWhileFailed);
        EXPECT_EQ(unitCopy(6).getDistance(min, max, quality), c.readingWhileFailed);
        EXPECT_EQ(quality, c.qualityWhileFailed);

        // Drops what was recorded so far, so the response count at the end covers only the two
        // downloads sent below.
        manager->getBus(1)->clearRecord();
        _TGENERIC_CAN_FRAME sdo = canFrame(0x606, {0x2F, 0x02, 0x20});
        manager->sendGenCanMsg(1, &sdo, false);
        EXPECT_EQ(unit.failure(), c.failure) << "a download without NMT start does not start the unit";

        sendStart(1, 6);
        EXPECT_EQ(unit.failure(), UnitFailure::None);
        // Two downloads were sent by now, but the lone one must not count as a start, so the total
        // is one.
        EXPECT_EQ(unit.startCount(), 1u);
        EXPECT_EQ(unitCopy(6).getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
        EXPECT_EQ(unitCopy(6).getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
        EXPECT_EQ(quality, 90);

        // Every download is answered: 0x580 + node id, 60 02 20 00.
        int responses = 0;
        for (const CanBusFrame& f : manager->getBus(1)->getRecord())
            if (f.frame.identifier == 0x586)
            {
                ++responses;
                EXPECT_EQ(f.frame.data[0], 0x60);
                EXPECT_EQ(f.frame.data[1], 0x02);
                EXPECT_EQ(f.frame.data[2], 0x20);
                EXPECT_EQ(f.frame.data[3], 0x00);
                // The bus skips subscribers whose endpoint equals the sender's. A reply marked as
                // the host's own would therefore not reach a subscriber on the host endpoint.
                EXPECT_NE(f.sender, kCanEndpointHost);
            }
        // One response belongs to the lone download and one to the download in sendStart(). A unit
        // that is still failed answers too, so a response does not prove that it started.
        EXPECT_EQ(responses, 2);
        manager->reset();
    }
}

TEST_F(SimFixture, WhatAUnitTransmitsTellsAnotherProcessWhatTheTableTellsThisOne)
{
    // A library that knows the unit only by its frames reads it as the unit's own table entry says.
    const UnitFailure failures[] = {UnitFailure::None, UnitFailure::BadQuality, UnitFailure::BadReadingStatus,
                                    UnitFailure::DropOut};
    for (const UnitFailure failure : failures)
    {
        SCOPED_TRACE(static_cast<int>(failure));
        // Keeps the raw frames beyond the life of the unit, so they can be replayed once it is
        // gone.
        std::vector<_TGENERIC_CAN_FRAME> sent;
        LKS70SensorComponent local;
        {
            // The inner scope destroys the unit before the replay, so the second reading can come
            // from the frames alone.
            SimLKS70Unit unit(5, 1);
            unit.setReading(0.5012, 0.5234, 87);
            unit.fail(failure);
            manager->getBus(1)->clearRecord();
            unit.transmit();
            for (const CanBusFrame& f : manager->getBus(1)->getRecord())
                sent.push_back(f.frame);
            // Taken before the scope closes, while the table entry is still the one the unit
            // maintains.
            local = unitCopy(5);
        }
        manager->reset();
        manager->expectLKS70Unit(5, 1);
        // A fresh endpoint belongs to no subscriber, so the bus skips nobody when it delivers the
        // replayed frames.
        const CanEndpointId remote = CanBus::newEndpoint();
        for (const _TGENERIC_CAN_FRAME& f : sent)
            manager->openBus(1)->send(f, remote);
        // Silence leaves nothing to compare. DropOut is the last entry in the list, so the reset
        // that continue skips is made by TearDown.
        if (failure == UnitFailure::DropOut)
        {
            EXPECT_TRUE(sent.empty()) << "a dropped-out unit is silent";
            continue;
        }
        ASSERT_EQ(sent.size(), 2u);
        const LKS70SensorComponent heard = unitCopy(5);
        double min[2], max[2];
        unsigned char quality[2];
        // Index 0 takes what was decoded from the frames, index 1 what the unit's own table entry
        // said.
        EXPECT_EQ(heard.getDistance(min[0], max[0], quality[0]), local.getDistance(min[1], max[1], quality[1]));
        // The two sides are compared with each other and not with 0.5012, so they must agree
        // exactly, whatever rounding the frame format brings.
        EXPECT_EQ(min[0], min[1]);
        EXPECT_EQ(max[0], max[1]);
        EXPECT_EQ(quality[0], quality[1]);
        EXPECT_EQ(heard.getComponentStatus(), local.getComponentStatus());
        EXPECT_EQ(heard.getIsDataValid(), local.getIsDataValid());
        EXPECT_EQ(heard.GetCUAID(), 1);
        manager->reset();
    }
}

TEST_F(SimFixture, StartFramesForOtherNodesAreIgnoredAndHighNodeIdsUseSevenSdoBits)
{
    SimLKS70Unit high(0x85, 1);
    SimLKS70Unit other(7, 1);
    // Both units begin failed so that a start reaching the wrong one would show as a cleared
    // failure.
    high.fail(UnitFailure::DropOut);
    other.fail(UnitFailure::DropOut);
    sendStart(1, 0x85); // NMT names 0x85, the download goes to 0x605
    EXPECT_EQ(high.startCount(), 1u);
    EXPECT_EQ(other.failure(), UnitFailure::DropOut);
    // A zero here shows that unit 7 ignored the NMT frame itself, and did not merely miss the
    // download sent to 0x605.
    EXPECT_EQ(other.nmtStartCount(), 0u);
}

namespace {

constexpr unsigned char kDevice = 91;
constexpr int kAdapter = 2;

// A value message as the protocol node sends it.
void nodeSends(unsigned char number, unsigned short typeCode, double value, bool expectAck, bool request = false)
{
    unsigned char message[8] = {};
    unsigned char length = 0;
    // The payload begins at byte 4, behind the kind, the number and the flags; byte 2 stays zero.
    QuiloProtocol::EncodePayload(value, typeCode, message + 4, length);
    message[0] = QuiloProtocol::QUILO_KIND_VALUE;
    message[1] = number;
    // Two of the flags are worded as negatives: a request is marked by leaving out NOT_REQUEST, a
    // heartbeat by leaving out NOT_HEARTBEAT. The type code takes four bits from bit 3 up, so type
    // 11 adds 11 << 3 = 0x58.
    message[3] = static_cast<unsigned char>(QuiloProtocol::QUILO_FLAG_NOT_HEARTBEAT |
                                            (request ? 0 : QuiloProtocol::QUILO_FLAG_NOT_REQUEST) |
                                            (expectAck ? QuiloProtocol::QUILO_FLAG_EXPECTS_ACK : 0) |
                                            ((typeCode & 0x0F) << 3));
    SensorManager::getInstance()->getQuiloCommProtocol(kDevice, -1).SendValue(message, length);
}

class ControllerFixture : public SimFixture
{
protected:
    QuiloProtocol::QuiloValue incoming(unsigned char number)
    {
        // Picks one entry out of a copied table, so an answer that arrives later does not show in
        // a value already returned.
        return manager->getQuiloCommProtocol(kDevice, -1).GetCopyOfValues()[number];
    }
    SimDrillingController::Options stepped(std::uint32_t latency = 2)
    {
        SimDrillingController::Options o;
        // Without its own thread the controller does its due work in step(), which lets a test
        // check the exact millisecond.
        o.threaded = false;
        o.answerLatencyMs = latency;
        // An interval of 0 turns the periodic length message off, so the other tests meet only the
        // answers they provoke.
        o.lengthIntervalMs = 0;
        return o;
    }
};

} // namespace

TEST_F(ControllerFixture, AcknowledgesAfterItsLatencyByMode)
{
    // Table: ack mode -> whether an ack arrives, when, and whether it is ok.
    struct Case
    {
        AckMode mode;
        bool arrives;
        // Milliseconds from the value to its acknowledgement. Silent has no such time and uses 0,
        // which the checks below treat as a special case.
        std::uint64_t after;
        bool ok;
    } cases[] = {
        {AckMode::Ok, true, 2, true},
        {AckMode::NotOk, true, 2, false},
        {AckMode::Late, true, 1500, true},
        {AckMode::Silent, false, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.mode));
        SimDrillingController controller(kDevice, kAdapter, stepped());
        // The 1500 matters only to the Late row; the other answering modes must still keep the
        // latency of 2.
        controller.setAckMode(c.mode, 1500);
        const std::uint64_t sent = TickClock::now();
        nodeSends(30, 0, 1, true);
        EXPECT_EQ(controller.lastValue(30), 1.0);
        controller.step();
        EXPECT_FALSE(incoming(30).GetIsAckReceivedYet()) << "nothing within the trigger's millisecond";
        // Stops one millisecond short: Late advances 1499 and the 2 ms rows advance 1. Silent
        // skips this, as 0 - 1 would wrap around.
        if (c.after > 1)
        {
            TickClock::advance(c.after - 1);
            controller.step();
            EXPECT_FALSE(incoming(30).GetIsAckReceivedYet()) << "one millisecond early";
        }
        // Set as an absolute time, so the advance above does not add to it. Silent jumps 5000 ms,
        // well past the 1500 of Late, to show that nothing comes.
        TickClock::set(sent + (c.after ? c.after : 5000));
        controller.step();
        EXPECT_EQ(incoming(30).GetIsAckReceivedYet(), c.arrives);
        if (c.arrives)
        {
            // A refusal also counts as an acknowledgement received, so only this flag tells NotOk
            // from Ok.
            EXPECT_EQ(incoming(30).GetIsAckOK(), c.ok);
            EXPECT_EQ(incoming(30).GetTickCount(), sent + c.after);
        }
        manager->reset();
    }
}

TEST_F(ControllerFixture, LatencyZeroAnswersWithinTheSameDelivery)
{
    SimDrillingController controller(kDevice, kAdapter, stepped(0));
    const std::uint64_t sent = TickClock::now();
    // No step() follows: with a latency of zero the answer is already in the table when SendValue
    // returns.
    nodeSends(34, 0, 1, true);
    EXPECT_TRUE(incoming(34).GetIsAckReceivedYet());
    EXPECT_EQ(incoming(34).GetTickCount(), sent);
    EXPECT_EQ(controller.ackCount(), 1u);
}

TEST_F(ControllerFixture, AnswersTheSaveHoleLevelRequestAndNoValueWithoutAckBit)
{
    SimDrillingController controller(kDevice, kAdapter, stepped());
    controller.setSaveHoleLevel(12.25);
    // The level comes back under the number of the request, so the same table entry, 41, is read
    // for the answer.
    nodeSends(41, 11, 0, false, true);
    nodeSends(5, 0, 9, false); // cyclic value without ack: only kept
    TickClock::advance(2);
    controller.step();
    EXPECT_EQ(incoming(41).GetValue(), 12.25);
    // The level answer is not counted as an acknowledgement, and neither message asked for one.
    EXPECT_EQ(controller.ackCount(), 0u);
    EXPECT_EQ(controller.lastValue(5), 9.0);
    EXPECT_FALSE(controller.lastValue(41).has_value()) << "a request carries no value";
    const auto received = controller.received();
    // Ends the test on a wrong count, so index 0 below exists. It is the request, because that was
    // sent first.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].isRequest);
}

TEST_F(ControllerFixture, AcknowledgesTheSaveHoleLevelRequestInsteadWhenToldTo)
{
    // Told to acknowledge, the controller replies to the request by its ack mode and sends no level.
    for (const AckMode mode : {AckMode::Ok, AckMode::NotOk})
    {
        SCOPED_TRACE(static_cast<int>(mode));
        SimDrillingController controller(kDevice, kAdapter, stepped());
        controller.setRequestReply(ZySim::RequestReply::Acknowledge);
        controller.setAckMode(mode);
        // A level is set although none may be sent: if the controller answered with it, the last
        // check would find 12.25 instead of 0.0.
        controller.setSaveHoleLevel(12.25);
        const std::uint64_t sent = TickClock::now();
        nodeSends(41, 11, 0, false, true);
        TickClock::advance(2);
        controller.step();
        const auto record = incoming(41);
        EXPECT_TRUE(record.GetIsAckReceivedYet());
        EXPECT_EQ(record.GetIsAckOK(), mode == AckMode::Ok);
        EXPECT_EQ(record.GetAckTickCount(), sent + 2);
        EXPECT_EQ(record.GetValue(), 0.0);
        manager->reset();
    }
}

TEST_F(ControllerFixture, RecordsHeartbeatsAndSendsItsDrillingLengthOnAGrid)
{
    auto options = stepped();
    options.lengthIntervalMs = 100;
    SimDrillingController controller(kDevice, kAdapter, options);
    controller.setDrillingLength(3.5);
    const std::uint64_t start = TickClock::now();
    // The first step sends a length at once, without waiting for the interval. Later ones are due
    // every 100 ms from there, so 99 ms later the count is still one.
    controller.step();
    EXPECT_EQ(incoming(40).GetValue(), 3.5);
    TickClock::advance(99);
    controller.step();
    EXPECT_EQ(controller.lengthCount(), 1u);
    TickClock::advance(1);
    controller.setDrillingLength(4.0);
    controller.step();
    EXPECT_EQ(controller.lengthCount(), 2u);
    EXPECT_EQ(incoming(40).GetValue(), 4.0);
    EXPECT_EQ(incoming(40).GetTickCount(), start + 100);

    unsigned char heartbeat[8] = {};
    // NOT_HEARTBEAT is left out, which makes this a heartbeat. The 1 sits where nodeSends() puts
    // the type code.
    heartbeat[3] = QuiloProtocol::QUILO_FLAG_NOT_REQUEST | (1 << 3);
    manager->getQuiloCommProtocol(kDevice, -1).SendValue(heartbeat, 2);
    EXPECT_EQ(controller.heartbeatTicks(), std::vector<std::uint64_t>{start + 100});

    // Setting the interval to 0 stops a running schedule: 1000 ms would have held ten intervals,
    // yet the count stays at two.
    controller.setLengthInterval(0);
    TickClock::advance(1000);
    controller.step();
    EXPECT_EQ(controller.lengthCount(), 2u);
}

TEST_F(ControllerFixture, KeepsTheLastRecordsWithRunningTotals)
{
    // A long run keeps the newest messages and heartbeat ticks only; the totals count them all.
    SimDrillingController controller(kDevice, kAdapter, stepped());
    constexpr std::size_t limit = SimDrillingController::kRecordLimit;
    const std::uint64_t start = TickClock::now();
    unsigned char heartbeat[8] = {};
    heartbeat[3] = QuiloProtocol::QUILO_FLAG_NOT_REQUEST | (1 << 3);
    for (std::size_t i = 0; i < limit + 3; ++i)
    {
        // The modulo keeps the values between 0 and 199, whatever the record limit is.
        nodeSends(5, 0, static_cast<double>(i % 200), false);
        manager->getQuiloCommProtocol(kDevice, -1).SendValue(heartbeat, 2);
        TickClock::advance(1);
    }
    const auto received = controller.received();
    const auto heartbeats = controller.heartbeatTicks();
    // Messages and heartbeats have separate limits: each list holds the full number although both
    // kinds were sent in turn.
    ASSERT_EQ(received.size(), limit);
    ASSERT_EQ(heartbeats.size(), limit);
    // One pair goes out per millisecond from start, so the three oldest, at start to start + 2,
    // have been pushed out. The newest was sent at start + (limit + 3) - 1.
    EXPECT_EQ(received.front().tick, start + 3);
    EXPECT_EQ(received.back().tick, start + limit + 2);
    EXPECT_EQ(heartbeats.front(), start + 3);
    EXPECT_EQ(heartbeats.back(), start + limit + 2);
    EXPECT_EQ(controller.receivedTotal(), limit + 3);
    EXPECT_EQ(controller.heartbeatTotal(), limit + 3);

    controller.clearRecords();
    EXPECT_TRUE(controller.received().empty());
    // Clearing the records also sets the totals back, not just the lists.
    EXPECT_EQ(controller.receivedTotal(), 0u);
    EXPECT_EQ(controller.heartbeatTotal(), 0u);
}

TEST(ControllerThread, AnswersOnTheRealClockNoEarlierThanItsLatency)
{
    // With its own thread the controller acknowledges by itself, stamped at least the latency after the value.
    auto* manager = SensorManager::getInstance();
    // This case does without the fixture, whose manual clock would stand still for the
    // controller's thread, so it resets the manager itself.
    manager->reset();
    {
        // The scope ends the controller before the final reset of the manager.
        SimDrillingController::Options options;
        options.lengthIntervalMs = 20;
        SimDrillingController controller(kDevice, kAdapter, options);
        const std::uint64_t sent = TickClock::now();
        nodeSends(33, 0, 1, true);
        QuiloProtocol::QuiloValue ack;
        // Generous bound: the machine may be busy.
        for (int i = 0; i < 5000 && !ack.GetIsAckReceivedYet(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ack = manager->getQuiloCommProtocol(kDevice, -1).GetCopyOfValues()[33];
        }
        ASSERT_TRUE(ack.GetIsAckReceivedYet());
        // Only a lower bound can hold on a real clock. The latency is left at its default here, so
        // the check depends on that default being at least 2.
        EXPECT_GE(ack.GetTickCount(), sent + 2);
        for (int i = 0; i < 5000 && controller.lengthCount() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(controller.lengthCount(), 3u);
    }
    manager->reset();
}

TEST(SimSettingsPrinting, MessagesNameTheScriptedFailureAndAckMode)
{
    // GoogleTest uses PrintToString for the values in its failure messages, so these names are
    // what a failed comparison shows.
    EXPECT_EQ(testing::PrintToString(UnitFailure::BadReadingStatus), "BadReadingStatus");
    EXPECT_EQ(testing::PrintToString(AckMode::Silent), "Silent");
    EXPECT_EQ(testing::PrintToString(ZySim::RequestReply::Acknowledge), "Acknowledge");
    // A value without a name must still print, as the type and its number.
    EXPECT_EQ(testing::PrintToString(static_cast<UnitFailure>(9)), "UnitFailure(9)");
}
