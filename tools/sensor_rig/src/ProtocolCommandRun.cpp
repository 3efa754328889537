#include "ProtocolCommandRun.h"

#include "QuiloCommProtocolNode.h"

namespace SensorRig {

namespace {

class TreeNode final : public ProtocolCommandRun::Node
{
public:
    explicit TreeNode(CoreUnit::QuiloCommProtocolNode& node) : mNode(node) {}
    void setPlannedHole(const Command& c) override
    {
        mNode.updateValuesSetPlannedHole(0, c.yaw, c.angleY, 0, 0, 0, c.length, 0, 0);
    }
    QuiloProtocol::ReturnValue send(QuiloProtocol::QUILOCommand code) override { return mNode.SendCommand(code); }
    double saveHoleLevel() override { return mNode.GetSaveHoleLevel(); }

private:
    CoreUnit::QuiloCommProtocolNode& mNode;
};

} // namespace

const char* returnValueName(int result)
{
    // The enumeration has a fixed underlying type, so any int converts to it.
    const char* name = QuiloProtocol::nameOf(static_cast<QuiloProtocol::ReturnValue>(result));
    return name ? name : "UNKNOWN_RESULT";
}

std::unique_ptr<ProtocolCommandRun::Node> ProtocolCommandRun::treeNode(CoreUnit::QuiloCommProtocolNode* node)
{
    if (!node)
        return nullptr;
    return std::make_unique<TreeNode>(*node);
}

bool ProtocolCommandRun::protocolCode(CommandKind kind, QuiloProtocol::QUILOCommand& code)
{
    switch (kind)
    {
    case CommandKind::StartDrill: code = QuiloProtocol::START_DRILL; return true;
    case CommandKind::TargetUpdate: code = QuiloProtocol::TARGET_UPDATE; return true;
    case CommandKind::Calibrate: code = QuiloProtocol::CALIBRATE_DEPTH; return true;
    case CommandKind::HoleFinished: code = QuiloProtocol::HOLE_FINISHED; return true;
    case CommandKind::DisableKorvex: code = QuiloProtocol::DISABLE_DRILLING_KORVEX; return true;
    case CommandKind::DisableKdr: code = QuiloProtocol::DISABLE_DRILLING_KDR; return true;
    case CommandKind::SaveHoleLevel: code = QuiloProtocol::REQUEST_SAVEHOLE_LEVEL; return true;
    default: return false;
    }
}

bool ProtocolCommandRun::isFinal(QuiloProtocol::ReturnValue r, bool twoStages)
{
    return r != QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED && r != QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK &&
           !(twoStages && r == QuiloProtocol::COMMAND_SENT_ACK_OK);
}

bool ProtocolCommandRun::begin(const Command& command, std::uint64_t ms, std::string& error)
{
    QuiloProtocol::QUILOCommand code = QuiloProtocol::START_DRILL;
    if (!protocolCode(command.kind, code))
    {
        error = std::string("error: ") + commandName(command.kind) + ": not a command for the protocol node";
        return false;
    }
    if (!mNode)
    {
        error = std::string("error: ") + commandName(command.kind) + ": the tree has no protocol node";
        return false;
    }
    mKind = command.kind;
    mCode = code;
    mTwoStages = code == QuiloProtocol::START_DRILL || code == QuiloProtocol::TARGET_UPDATE;
    if (mTwoStages)
        mNode->setPlannedHole(command);
    mRunning = true;
    mHasResult = false;
    mGivenUp = false;
    mStartedMs = mLastCallMs = mDueMs = ms;
    return true;
}

ProtocolCommandRun::Step ProtocolCommandRun::step(std::uint64_t ms)
{
    Step step;
    if (!mRunning || ms < mDueMs)
        return step;
    const QuiloProtocol::ReturnValue r = mNode->send(mCode);
    mLevel = mNode->saveHoleLevel();
    step.called = true;
    step.changed = !mHasResult || r != mResult;
    mHasResult = true;
    mResult = r;
    mLastCallMs = ms;
    if (isFinal(r, mTwoStages))
        mRunning = false;
    else if (ms - mStartedMs > kLimitMs)
    {
        mRunning = false;
        mGivenUp = true;
    }
    else
        mDueMs = ms + kCycleMs;
    return step;
}

std::string ProtocolCommandRun::state() const
{
    if (!mHasResult)
        return "none";
    return std::string(name()) + (mGivenUp ? " given up" : std::string(" ") + returnValueName(mResult));
}

} // namespace SensorRig
