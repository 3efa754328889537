#pragma once

#include "RigCommands.h"

#include "zysensors/QuiloValue.h"

#include <cstdint>
#include <memory>
#include <string>

namespace CoreUnit {
class QuiloCommProtocolNode;
} // namespace CoreUnit

namespace SensorRig {

const char* returnValueName(int result);

// One application command to the protocol node, run as the application would:
// called again every cycle until its result is final, given up after the limit.
// It takes the time from its caller and says when to call again, so the live
// command thread runs it on the real clock and the virtual-time replay on the
// manual one, with the same rules.
class ProtocolCommandRun
{
public:
    // How often a running command is called again, as an application's cycle would.
    static constexpr std::uint64_t kCycleMs = 2;
    // A command that has not ended after this long is given up (the node's own
    // limits end every command well before).
    static constexpr std::uint64_t kLimitMs = 20000;

    // What a run calls on the node; a scripted stand-in in tests.
    class Node
    {
    public:
        virtual ~Node() = default;
        virtual void setPlannedHole(const Command& command) = 0;
        virtual QuiloProtocol::ReturnValue send(QuiloProtocol::QUILOCommand code) = 0;
        virtual double saveHoleLevel() = 0;
    };
    // The tree's node; null when the tree has none.
    static std::unique_ptr<Node> treeNode(CoreUnit::QuiloCommProtocolNode* node);

    // The protocol code of a command; false for a command that is not the protocol node's.
    static bool protocolCode(CommandKind kind, QuiloProtocol::QUILOCommand& code);
    // Start drill and target update acknowledge their first stage before they end.
    static bool isFinal(QuiloProtocol::ReturnValue result, bool twoStages);

    explicit ProtocolCommandRun(std::unique_ptr<Node> node) : mNode(std::move(node)) {}

    // Begins `command` at `ms` (a start or target sets the planned hole first);
    // its first call is due at once. False with the error line when the tree has
    // no protocol node or the command is not the node's. Node calls here and in
    // step() need the tree's write lock.
    bool begin(const Command& command, std::uint64_t ms, std::string& error);

    struct Step
    {
        bool called = false;  // the node was called
        bool changed = false; // with a result other than the one before
    };
    // Calls the node when the call is due at `ms`.
    Step step(std::uint64_t ms);

    bool running() const { return mRunning; }
    std::uint64_t nextDueMs() const { return mDueMs; }
    // ms since begin() at the last call.
    std::uint64_t elapsedMs() const { return mLastCallMs - mStartedMs; }
    const char* name() const { return commandName(mKind); }
    bool hasResult() const { return mHasResult; }
    QuiloProtocol::ReturnValue result() const { return mResult; }
    bool givenUp() const { return mGivenUp; }
    // The node's save-hole level after the last call.
    double saveHoleLevel() const { return mLevel; }
    // "none" before the first call, then "start COMMAND_SENT_ACK_OK", ..., or "start given up".
    std::string state() const;

private:
    std::unique_ptr<Node> mNode;
    CommandKind mKind = CommandKind::StartDrill;
    QuiloProtocol::QUILOCommand mCode = QuiloProtocol::START_DRILL;
    bool mTwoStages = false;
    bool mRunning = false;
    bool mHasResult = false;
    bool mGivenUp = false;
    QuiloProtocol::ReturnValue mResult = QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED;
    double mLevel = 0.0;
    std::uint64_t mStartedMs = 0;
    std::uint64_t mLastCallMs = 0;
    std::uint64_t mDueMs = 0;
};

} // namespace SensorRig
