// A protocol command's run in manual time against a scripted node: the code it
// sends, when a result is final, the call cycle and the limit.
#include "sensor_rig/ProtocolCommandRun.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace SensorRig;
using QuiloProtocol::ReturnValue;

namespace {

// Answers each call with the next scripted result, then the last one again.
class ScriptedNode final : public ProtocolCommandRun::Node
{
public:
    // Kept outside the node because the run takes ownership of the node, and the test still needs
    // to read the record. It is declared before the run in each test, so it outlives the node that
    // refers to it.
    struct Calls
    {
        std::vector<QuiloProtocol::QUILOCommand> sent;
        std::vector<double> plannedLengths;
    };
    // At least one result is required, since send() takes the front without checking.
    ScriptedNode(std::deque<ReturnValue> results, Calls& calls) : mResults(std::move(results)), mCalls(calls) {}

    void setPlannedHole(const Command& command) override { mCalls.plannedLengths.push_back(command.length); }
    ReturnValue send(QuiloProtocol::QUILOCommand code) override
    {
        mCalls.sent.push_back(code);
        const ReturnValue r = mResults.front();
        // The last result is never removed, so a script of one entry answers any number of calls,
        // which the limit test depends on.
        if (mResults.size() > 1)
            mResults.pop_front();
        return r;
    }
    double saveHoleLevel() override { return 12.25; }

private:
    std::deque<ReturnValue> mResults;
    Calls& mCalls;
};

// The length matters only to the commands that set a planned hole; the others leave it at 0.
Command command(CommandKind kind, double length = 0.0)
{
    Command c;
    c.kind = kind;
    c.length = length;
    return c;
}

} // namespace

TEST(ProtocolCommandRun, EachCommandSendsItsCodeAndOnlyTwoStageOnesSetThePlannedHole)
{
    const struct
    {
        CommandKind kind;
        QuiloProtocol::QUILOCommand code;
        bool plannedHole;
    } cases[] = {
        {CommandKind::StartDrill, QuiloProtocol::START_DRILL, true},
        {CommandKind::TargetUpdate, QuiloProtocol::TARGET_UPDATE, true},
        {CommandKind::Calibrate, QuiloProtocol::CALIBRATE_DEPTH, false},
        {CommandKind::HoleFinished, QuiloProtocol::HOLE_FINISHED, false},
        {CommandKind::DisableKorvex, QuiloProtocol::DISABLE_DRILLING_KORVEX, false},
        {CommandKind::DisableKdr, QuiloProtocol::DISABLE_DRILLING_KDR, false},
        {CommandKind::SaveHoleLevel, QuiloProtocol::REQUEST_SAVEHOLE_LEVEL, false},
    };
    for (const auto& c : cases)
    {
        ScriptedNode::Calls calls;
        // A failed result is final, so the command is over after its first call and a single step
        // shows everything it sends.
        ProtocolCommandRun run(std::make_unique<ScriptedNode>(std::deque<ReturnValue>{QuiloProtocol::COMMAND_SENT_FAILED}, calls));
        std::string error;
        ASSERT_TRUE(run.begin(command(c.kind, 7.5), 0, error)) << commandName(c.kind);
        run.step(0);
        EXPECT_EQ(calls.sent, std::vector<QuiloProtocol::QUILOCommand>{c.code}) << commandName(c.kind);
        // The length given to begin() must reach the node unchanged for the two commands with a
        // planned hole. For the others the list stays empty: the hole is not set at all, not even
        // to 0.
        EXPECT_EQ(calls.plannedLengths, c.plannedHole ? std::vector<double>{7.5} : std::vector<double>{})
            << commandName(c.kind);
    }
}

TEST(ProtocolCommandRun, AResultIsFinalUnlessItWaitsOrIsTheFirstStageOfATwoStageCommand)
{
    using namespace QuiloProtocol;
    // The two columns differ only for COMMAND_SENT_ACK_OK: it ends a one-stage command, but a
    // two-stage one goes on until it is finished. The two waiting results end neither, and
    // failures end both at once.
    const struct
    {
        ReturnValue result;
        bool finalOneStage;
        bool finalTwoStages;
    } cases[] = {
        {COMMAND_SENT_OK_NOT_FINISHED, false, false}, {COMMAND_SENT_OK_WAITING_FOR_ACK, false, false},
        {COMMAND_SENT_ACK_OK, true, false},          {COMMAND_SENT_OK_FINISHED, true, true},
        {ANSWER_RECEIVED_OK, true, true},            {COMMAND_SENT_FAILED, true, true},
        {COMMAND_SENT_FATAL_ERROR, true, true},      {COMMAND_SENT_ACK_TIMEOUT, true, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ProtocolCommandRun::isFinal(c.result, false), c.finalOneStage) << returnValueName(c.result);
        EXPECT_EQ(ProtocolCommandRun::isFinal(c.result, true), c.finalTwoStages) << returnValueName(c.result);
    }
}

TEST(ProtocolCommandRun, AResultPrintsAsItsCodeNameAndANumberOfNoneAsUnknown)
{
    EXPECT_STREQ(returnValueName(QuiloProtocol::COMMAND_SENT_ACK_TIMEOUT), "COMMAND_SENT_ACK_TIMEOUT");
    EXPECT_STREQ(returnValueName(QuiloProtocol::ANSWER_RECEIVED_OK), "ANSWER_RECEIVED_OK");
    // Numbers outside the known codes, on either side of them, still give a printable text and
    // never a null pointer.
    EXPECT_STREQ(returnValueName(99), "UNKNOWN_RESULT");
    EXPECT_STREQ(returnValueName(-100), "UNKNOWN_RESULT");
}

TEST(ProtocolCommandRun, ARunningCommandIsCalledEveryCycleAndItsStateFollowsEachCall)
{
    ScriptedNode::Calls calls;
    // The waiting result comes twice, so that one call returns the same as the call before it and
    // must count as called but not as changed.
    ProtocolCommandRun run(std::make_unique<ScriptedNode>(
        std::deque<ReturnValue>{QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK, QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK,
                                QuiloProtocol::COMMAND_SENT_ACK_OK, QuiloProtocol::COMMAND_SENT_OK_FINISHED},
        calls));
    EXPECT_EQ(run.state(), "none");
    std::string error;
    ASSERT_TRUE(run.begin(command(CommandKind::StartDrill), 100, error));
    // begin() sends nothing itself; it makes the first call due at its own time, and the state
    // stays "none" until that call has a result.
    EXPECT_EQ(run.nextDueMs(), 100u) << "the first call is due at once";
    EXPECT_EQ(run.state(), "none");

    // The times show a cycle of 2 ms. After the call at 100 the next is due at 102, so 101 does
    // nothing. The step at 105 is a call that was due at 104; the following one is due at 107,
    // counted from the actual call, so 106 does nothing. After the final result at 107 no further
    // call is made.
    const struct
    {
        std::uint64_t ms;
        bool called;
        bool changed;
        const char* state;
        bool running;
    } steps[] = {
        {100, true, true, "start COMMAND_SENT_OK_WAITING_FOR_ACK", true},
        {101, false, false, "start COMMAND_SENT_OK_WAITING_FOR_ACK", true},
        {102, true, false, "start COMMAND_SENT_OK_WAITING_FOR_ACK", true},
        {105, true, true, "start COMMAND_SENT_ACK_OK", true}, // late: the next is due a cycle after this call
        {106, false, false, "start COMMAND_SENT_ACK_OK", true},
        {107, true, true, "start COMMAND_SENT_OK_FINISHED", false},
        {109, false, false, "start COMMAND_SENT_OK_FINISHED", false},
    };
    for (const auto& s : steps)
    {
        const ProtocolCommandRun::Step step = run.step(s.ms);
        EXPECT_EQ(step.called, s.called) << s.ms;
        EXPECT_EQ(step.changed, s.changed) << s.ms;
        EXPECT_EQ(run.state(), s.state) << s.ms;
        EXPECT_EQ(run.running(), s.running) << s.ms;
    }
    // The calls were made at 100, 102, 105 and 107. The elapsed time runs from begin() to the last
    // of them, 107 - 100 = 7, and the step at 109 adds nothing.
    EXPECT_EQ(calls.sent.size(), 4u);
    EXPECT_EQ(run.elapsedMs(), 7u);
    EXPECT_FALSE(run.givenUp());
}

TEST(ProtocolCommandRun, ACommandStillRunningAfterTheLimitIsGivenUpAtTheNextCall)
{
    ScriptedNode::Calls calls;
    ProtocolCommandRun run(std::make_unique<ScriptedNode>(
        std::deque<ReturnValue>{QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED}, calls));
    std::string error;
    ASSERT_TRUE(run.begin(command(CommandKind::Calibrate), 1000, error));
    // Steps exactly on each due time, with the limit itself included, so the last call of the loop
    // is made just when the limit is reached.
    for (std::uint64_t ms = 1000; ms <= 1000 + ProtocolCommandRun::kLimitMs; ms += ProtocolCommandRun::kCycleMs)
        run.step(ms);
    EXPECT_TRUE(run.running()) << "a call at the limit itself keeps the command running";
    EXPECT_EQ(run.nextDueMs(), 1000 + ProtocolCommandRun::kLimitMs + ProtocolCommandRun::kCycleMs);
    // The step that gives up still makes its call, so the node has one more chance to answer with
    // a final result.
    EXPECT_EQ(run.step(run.nextDueMs()).called, true);
    EXPECT_FALSE(run.running());
    EXPECT_TRUE(run.givenUp());
    EXPECT_EQ(run.state(), "calibrate given up");
    EXPECT_EQ(run.result(), QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED) << "the last result stays readable";
    // The loop makes limit / cycle + 1 calls, as both its ends count, and the step that gives up
    // adds one more.
    EXPECT_EQ(calls.sent.size(), ProtocolCommandRun::kLimitMs / ProtocolCommandRun::kCycleMs + 2);
}

TEST(ProtocolCommandRun, ACommandThatCannotRunSaysWhyAndCallsNothing)
{
    std::string error;
    // Without a protocol node in the tree the refusal has to come from begin(), before there is
    // anything to call, and its text names the command.
    ProtocolCommandRun none(ProtocolCommandRun::treeNode(nullptr));
    EXPECT_FALSE(none.begin(command(CommandKind::HoleFinished), 0, error));
    EXPECT_EQ(error, "error: finished: the tree has no protocol node");
    EXPECT_FALSE(none.running());

    ScriptedNode::Calls calls;
    ProtocolCommandRun run(std::make_unique<ScriptedNode>(std::deque<ReturnValue>{QuiloProtocol::COMMAND_SENT_FAILED}, calls));
    // UnitFail has no protocol code to send, so begin() refuses it even though a node is there.
    // The step afterwards shows that a refused command leaves no call due.
    EXPECT_FALSE(run.begin(command(CommandKind::UnitFail), 0, error));
    EXPECT_FALSE(run.step(0).called);
    EXPECT_TRUE(calls.sent.empty());
}
