/*
 * Plays the controller's part against a protocol node: the tests write flags and tick counts into
 * its values, call HandleHandshake or SendCommand, and compare the returned state. The outgoing
 * value at an index holds what was requested, sent and awaited; the incoming value at the same
 * index holds the acknowledgement or answer. Steps build on the state left by earlier ones, so
 * their order matters. Each attempt starts with a new node and measures its own duration, because
 * a slow run would turn an expected wait into a timeout.
 */
#include "../TimingWindow.h"
#include "../test_HelperQuiloCommProtocol.h"

#include "core/Convert.h"
#include "zysensors/QuiloValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace QuiloProtocol;

// Holds one node at a time. GoogleTest calls SetUp before the test body, and each attempt then
// calls TearDown and SetUp itself, so the first attempt also replaces a node that was never used.
class test_QuiloCommProtocolModule : public testing::Test
{
protected:
    void SetUp() override
    {
        node = nullptr;
        node = new CoreUnit::HelperQuiloCommProtocolNode(nullptr, "Protocol test");
    }
    // Runs once per attempt and once more at the end of the test. Clearing the pointer after the
    // delete keeps a repeated call from deleting the same node twice.
    void TearDown() override
    {
        if (node != nullptr)
            delete node;
        node = nullptr;
    }

    // The controller acknowledges value k with ok, one millisecond after its trigger time.
    void setAckToValue(unsigned char k)
    {
        // The tick is derived from the trigger time as it stands now, so call this after the
        // command has been sent. A trigger time of 5000 gives tick 5001; the handshake test shows
        // that for a request an equal tick still counts as waiting.
        QuiloValue& in = node->editQuiloValuesIn()[k];
        in.SetIsAckReceivedYet(true);
        in.SetIsAckOK(true);
        in.SetTickCount(node->editQuiloValuesOut()[k].GetTriggerSendTime() + 1);
    }
    // Covers sixteen values, eight in each range; index 19 between them is left untouched. Stage 1
    // of the drill start is complete once these are acknowledged.
    void setAckToAllDrillCmdValuesStateFirst()
    {
        for (unsigned char k = 11; k <= 18; ++k)
            setAckToValue(k);
        for (unsigned char k = 20; k <= 27; ++k)
            setAckToValue(k);
    }
    void setAckToAllDrillCmdValuesStateSecond() { setAckToValue(QUILO_VALUE_byStartDrill); }

    // Appends the result as one line to the progress text, so a later failing check prints the
    // results that led up to it. A value without a case leaves name null and the text unchanged.
    void retToStr(ReturnValue value, std::string& text)
    {
        const char* name = nullptr;
        switch (value)
        {
        case ANSWER_RECEIVED_OK: name = "ANSWER_RECEIVED_OK"; break;
        case COMMAND_SENT_ACK_OK: name = "COMMAND_SENT_ACK_OK"; break;
        case COMMAND_SENT_OK_WAITING_FOR_ACK: name = "COMMAND_SENT_OK_WAITING_FOR_ACK"; break;
        case COMMAND_SENT_OK_FINISHED: name = "COMMAND_SENT_OK_FINISHED"; break;
        case COMMAND_SENT_OK_NOT_FINISHED: name = "COMMAND_SENT_OK_NOT_FINISHED"; break;
        case COMMAND_SENT_FAILED: name = "COMMAND_SENT_FAILED"; break;
        case COMMAND_SENT_FATAL_ERROR: name = "COMMAND_SENT_FATAL_ERROR"; break;
        case COMMAND_SENT_ACK_TIMEOUT: name = "COMMAND_SENT_ACK_TIMEOUT"; break;
        }
        if (name != nullptr)
            text += std::string(" RETURNED : QuiloProtocol::ReturnValue::") + name + "\n";
    }

    // Owned by the fixture. References into its value arrays end with the node, so an attempt has
    // to fetch them after its own SetUp.
    CoreUnit::HelperQuiloCommProtocolNode* node = nullptr;
};

// Takes one value through both uses of the handshake: first as a request that waits for an answer,
// then as a command that waits for an acknowledgement. In each half the flags are set by hand to
// reach one branch, and the return value or the changed flags show which branch ran.
TEST_F(test_QuiloCommProtocolModule, TestProtocolHandshake)
{
    // Every expected result assumes that no acknowledgement wait has passed
    // the 500 ms timeout, so only an attempt done within it is judged.
    std::string delay;
    const bool judged = test_timing::runUntilConclusive(
        test_timing::MAX_ATTEMPTS_SHORT, delay, [this](test_timing::TimingWindow& window) {
            // Without a new node, a repeated attempt would start from the flags and trigger times
            // at which the previous one stopped.
            TearDown();
            SetUp();
            // Read after the node is rebuilt, so construction does not use up the window, yet
            // before the first handshake, so every wait begins inside it.
            const std::uint64_t first = CoreUnit::Convert::GetTickCount();
            QuiloValue& out = node->editQuiloValuesOut()[QUILO_VALUE_rSaveHoleLevel];
            QuiloValue& in = node->editQuiloValuesIn()[QUILO_VALUE_rSaveHoleLevel];
            ReturnValue r = COMMAND_SENT_FATAL_ERROR;
            // Grows with each step and is attached to the checks; a failure then shows the whole
            // path to it, not just the last step.
            std::string progress = "VALUE REQUEST\n";

            progress += "requesting the end hole level\n";
            out.SetRequestThis();
            // The first handshake after a request starts the wait for the answer and returns
            // NOT_FINISHED; WAITING_FOR_ACK comes only from a later call.
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_TRUE(out.GetIsExpectingAnswer()) << progress;
            EXPECT_EQ(out.GetIntervalInMilliseconds(), QUILO_INTERVAL_ONCE) << progress;
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;

            progress += "request, value already sent\n";
            // Drops the wait but not the request, as the next check confirms. The handshake
            // therefore takes the request path again, this time with a value already marked as
            // sent.
            out.ClearExpectAnswer();
            out.SetIsSent(true);
            EXPECT_TRUE(out.GetIsRequested()) << progress;
            EXPECT_FALSE(out.GetIsExpectingAnswer()) << progress;
            progress += "request, value already sent: handshake\n";
            // Zero works as a marker here: a handshake that finds the value already sent leaves
            // the trigger time at 0, while one that still has to send it stores a time above 0.
            // The next step checks that second case.
            out.SetTriggerSend(0);
            node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_TRUE(out.GetIsExpectingAnswer()) << progress;
            EXPECT_FALSE(out.GetTriggerSendTime() > 0) << progress;

            progress += "request, value not sent\n";
            out.ClearExpectAnswer();
            out.SetIsSent(false);
            EXPECT_TRUE(out.GetIsRequested()) << progress;
            EXPECT_FALSE(out.GetIsExpectingAnswer()) << progress;
            progress += "request, value not sent: handshake\n";
            out.SetTriggerSend(0);
            node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_TRUE(out.GetIsExpectingAnswer()) << progress;
            EXPECT_TRUE(out.GetTriggerSendTime() > 0) << progress;

            progress += "request timeout\n";
            // Puts the trigger one millisecond beyond the 500 ms limit without sleeping: at tick
            // 10000 it becomes 9499, so the wait is already 501 ms old when the handshake looks at
            // it.
            out.SetTriggerSend(CoreUnit::Convert::GetTickCount() - 501);
            EXPECT_TRUE(out.GetIsRequested()) << progress;
            EXPECT_TRUE(out.GetIsExpectingAnswer()) << progress;
            progress += "request timeout: handshake\n";
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_ACK_TIMEOUT) << progress;

            progress += "waiting for the answer\n";
            // Starts the request over after the timeout. With the wait dropped and the value
            // marked unsent, the next handshake sends again and stores a current trigger time in
            // place of the outdated one.
            out.ClearExpectAnswer();
            out.SetRequestThis();
            out.SetIsSent(false);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            progress += "waiting for the answer: incoming tick equal to the trigger time\n";
            // An answer has to be later than its request. With equal ticks the incoming value
            // could predate the request, so the handshake keeps waiting.
            in.SetTickCount(out.GetTriggerSendTime());
            EXPECT_TRUE(out.GetIsRequested()) << progress;
            EXPECT_TRUE(out.GetIsExpectingAnswer()) << progress;
            progress += "waiting for the answer: handshake\n";
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;

            progress += "VALUE COMMAND\n";

            progress += "ack not ignored\n";
            // From here the value is handled as a command. The ignore flag decides whether sending
            // it starts a wait: with false one handshake sets the expected acknowledgement, with
            // true it stays unset.
            out.Clear();
            in.Clear();
            EXPECT_FALSE(out.GetIsExpectingAck()) << progress;
            progress += "ack not ignored: handshake\n";
            out.SetIgnoreAck(false);
            node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_TRUE(out.GetIsExpectingAck()) << progress;

            progress += "ack ignored\n";
            out.Clear();
            EXPECT_FALSE(out.GetIsExpectingAck()) << progress;
            progress += "ack ignored: handshake\n";
            out.SetIgnoreAck(true);
            node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_FALSE(out.GetIsExpectingAck()) << progress;

            progress += "command, value already sent\n";
            out.Clear();
            out.ClearRequest();
            out.ClearExpectAnswer();
            out.SetIsSent(true);
            EXPECT_FALSE(out.GetIsExpectingAck()) << progress;
            progress += "command, value already sent: handshake\n";
            // The same marker as in the request half: an already sent command keeps the 0, and an
            // unsent one gets a trigger time. Both return NOT_FINISHED, so the trigger time is
            // what tells the two cases apart.
            out.SetTriggerSend(0);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_FALSE(out.GetIsExpectingAnswer()) << progress;
            EXPECT_FALSE(out.GetTriggerSendTime() > 0) << progress;
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;

            progress += "command, value not sent\n";
            out.ClearRequest();
            out.ClearExpectAnswer();
            out.SetIsSent(false);
            EXPECT_FALSE(out.GetIsExpectingAck()) << progress;
            progress += "command, value not sent: handshake\n";
            out.SetTriggerSend(0);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_FALSE(out.GetIsExpectingAnswer()) << progress;
            EXPECT_TRUE(out.GetTriggerSendTime() > 0) << progress;
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;

            progress += "ack received, ok\n";
            out.Clear();
            out.SetExpectAck();
            in.SetIsAckReceivedYet(true);
            out.SetTriggerSend(0);
            // Tick 1 is later than trigger time 0, which makes the acknowledgement newer than the
            // send it belongs to.
            in.SetTickCount(1);
            in.SetIsAckOK(true);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_FALSE(out.GetIsExpectingAnswer()) << progress;
            // The handshake uses up the acknowledgement by clearing its received flag, so the same
            // one cannot complete a later command.
            EXPECT_FALSE(in.GetIsAckReceivedYet()) << progress;
            EXPECT_EQ(r, COMMAND_SENT_ACK_OK) << progress;

            progress += "ack received, not ok\n";
            out.SetExpectAck();
            // Has to be set again because the previous handshake cleared it. The setup otherwise
            // matches the successful case, so the ok flag alone turns the result from ACK_OK into
            // FAILED.
            in.SetIsAckReceivedYet(true);
            out.SetTriggerSend(0);
            in.SetTickCount(1);
            in.SetIsAckOK(false);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_FALSE(out.GetIsExpectingAnswer()) << progress;
            EXPECT_FALSE(in.GetIsAckReceivedYet()) << progress;
            EXPECT_EQ(r, COMMAND_SENT_FAILED) << progress;

            progress += "ack not received yet\n";
            out.Clear();
            in.Clear();
            out.SetExpectAck();
            in.SetIsAckReceivedYet(false);
            out.SetTickCount(0);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;

            progress += "ack timeout\n";
            out.Clear();
            in.Clear();
            // Sends the cleared value once, so that there is a real trigger time for the next step
            // to move back.
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            progress += "ack timeout: trigger time 501 ms back\n";
            out.SetExpectAck();
            in.SetIsAckReceivedYet(false);
            out.SetTickCount(1);
            // A stored trigger time of 10000 becomes 9499. The wait is then at least 501 ms old,
            // and with no acknowledgement received the handshake reports the timeout.
            out.SetTriggerSend(out.GetTriggerSendTime() - 501);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_ACK_TIMEOUT) << progress;

            progress += "still waiting\n";
            // The trigger time as the ack timeout step left it: 501 ms before that step's own trigger.
            const unsigned long long t = out.GetTriggerSendTime();
            out.Clear();
            in.Clear();
            out.SetExpectAck();
            in.SetIsAckReceivedYet(false);
            out.SetTickCount(1);
            // Lands one millisecond before the original trigger: 10000 became 9499 in the timeout
            // step, and 9499 + 500 gives 9999. The wait is thus just begun and must not time out.
            out.SetTriggerSend(t + 500);
            r = node->HandleHandshake(QUILO_VALUE_rSaveHoleLevel);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            // Comes last so that the span covers every handshake. The limit is 499 and not 500
            // because the step above starts with 1 ms already used: 499 + 1 is at most 500, which
            // does not pass the timeout.
            window.requireSpan(first, CoreUnit::Convert::GetTickCount(), 499, "the handshake steps");
        });
    if (!judged)
        GTEST_SKIP() << "no attempt stayed inside the acknowledgement timeout: " << delay;
}

// SendCommand is polled: the first call sends and returns NOT_FINISHED, and further calls return
// WAITING_FOR_ACK until the value is acknowledged. The closing result depends on the command:
// ACK_OK for the depth calibration, ANSWER_RECEIVED_OK for the level request, and FINISHED for the
// drill start, both disable commands and the finished hole.
TEST_F(test_QuiloCommProtocolModule, TestSendCommand)
{
    // Every expected result assumes that no acknowledgement wait has passed
    // the 500 ms timeout, so only an attempt done within it is judged.
    std::string delay;
    const bool judged = test_timing::runUntilConclusive(
        test_timing::MAX_ATTEMPTS_SHORT, delay, [this](test_timing::TimingWindow& window) {
            TearDown();
            SetUp();
            const std::uint64_t first = CoreUnit::Convert::GetTickCount();
            ReturnValue r = COMMAND_SENT_FATAL_ERROR;
            std::string progress;

            progress += "START DRILL STAGE 1\n";
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_FIRST) << progress;
            progress += "send start drill\n";
            r = node->SendCommand(START_DRILL);
            retToStr(r, progress);
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_FIRST) << progress;
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            progress += "acknowledge the stage 1 values\n";
            // Must follow the first SendCommand, since the ticks are taken from the trigger times
            // of the sent values.
            setAckToAllDrillCmdValuesStateFirst();
            // Acknowledgements alone do not move the state; the next SendCommand evaluates them
            // and advances to the second stage.
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_FIRST) << progress;
            progress += "send start drill\n";
            r = node->SendCommand(START_DRILL);
            retToStr(r, progress);
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_SECOND) << progress;
            // ACK_OK closes the stage, not the command. The caller has to keep calling until
            // FINISHED, because the second stage has not been sent yet.
            EXPECT_EQ(r, COMMAND_SENT_ACK_OK) << progress;

            progress += "START DRILL STAGE 2\n";
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_SECOND) << progress;
            progress += "send start drill\n";
            // Sends the second stage, whose value has its own wait; the acknowledgements of stage
            // 1 do not count for it.
            r = node->SendCommand(START_DRILL);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_SECOND) << progress;
            progress += "send start drill, no acknowledgement yet\n";
            r = node->SendCommand(START_DRILL);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_SECOND) << progress;
            progress += "acknowledge the stage 2 value, send start drill\n";
            setAckToAllDrillCmdValuesStateSecond();
            r = node->SendCommand(START_DRILL);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_FINISHED) << progress;
            // After FINISHED the state reads RESET, not FIRST as on a new node.
            EXPECT_EQ(node->getStartDrillCmdState(), COMMAND_STATE_RESET) << progress;

            progress += "CALIBRATE DEPTH\n";
            r = node->SendCommand(CALIBRATE_DEPTH);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            r = node->SendCommand(CALIBRATE_DEPTH);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            progress += "acknowledge, send calibrate depth\n";
            setAckToValue(QUILO_VALUE_byDepthCalibration);
            r = node->SendCommand(CALIBRATE_DEPTH);
            retToStr(r, progress);
            // A single-value command that ends with ACK_OK, the same result that marks only the
            // end of a stage in the drill start. Its meaning therefore depends on the command that
            // was sent.
            EXPECT_EQ(r, COMMAND_SENT_ACK_OK) << progress;

            progress += "DISABLE DRILLING KORVEX\n";
            r = node->SendCommand(DISABLE_DRILLING_KORVEX);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            r = node->SendCommand(DISABLE_DRILLING_KORVEX);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            progress += "acknowledge, send disable drilling korvex\n";
            setAckToValue(QUILO_VALUE_byDisableDrilling);
            r = node->SendCommand(DISABLE_DRILLING_KORVEX);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_FINISHED) << progress;

            progress += "REQUEST SAVEHOLE LEVEL\n";
            // Uses the request path of the handshake, so what ends the wait is an incoming value
            // later than the request. WAITING_FOR_ACK is returned here too, although an answer is
            // awaited.
            r = node->SendCommand(REQUEST_SAVEHOLE_LEVEL);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            r = node->SendCommand(REQUEST_SAVEHOLE_LEVEL);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            progress += "answer, send request savehole level\n";
            setAckToValue(QUILO_VALUE_rSaveHoleLevel);
            r = node->SendCommand(REQUEST_SAVEHOLE_LEVEL);
            retToStr(r, progress);
            EXPECT_EQ(r, ANSWER_RECEIVED_OK) << progress;

            progress += "DISABLE DRILLING KDR\n";
            // Acknowledged through the same value as the KORVEX variant, which has already
            // completed. That this call returns NOT_FINISHED shows that the earlier
            // acknowledgement does not carry over to the new command.
            r = node->SendCommand(DISABLE_DRILLING_KDR);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            r = node->SendCommand(DISABLE_DRILLING_KDR);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            progress += "acknowledge, send disable drilling kdr\n";
            setAckToValue(QUILO_VALUE_byDisableDrilling);
            r = node->SendCommand(DISABLE_DRILLING_KDR);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_FINISHED) << progress;

            progress += "HOLE FINISHED\n";
            r = node->SendCommand(HOLE_FINISHED);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_NOT_FINISHED) << progress;
            r = node->SendCommand(HOLE_FINISHED);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_WAITING_FOR_ACK) << progress;
            progress += "acknowledge, send hole finished\n";
            setAckToValue(QUILO_VALUE_byHoleFinished);
            r = node->SendCommand(HOLE_FINISHED);
            retToStr(r, progress);
            EXPECT_EQ(r, COMMAND_SENT_OK_FINISHED) << progress;
            // Each wait begins and ends between the two clock readings, so a span of at most 499
            // ms means that none reached the 500 ms timeout. A longer span drops this attempt's
            // checks, unless one of them failed fatally.
            window.requireSpan(first, CoreUnit::Convert::GetTickCount(), 499, "the command steps");
        });
    if (!judged)
        GTEST_SKIP() << "no attempt stayed inside the acknowledgement timeout: " << delay;
}
