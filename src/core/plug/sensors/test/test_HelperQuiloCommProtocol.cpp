/*
 * Gives a test direct access to the value tables of the Quilo protocol node. Construction
 * registers the values and initialises them; after that a suite writes the value, tick or lifetime
 * of an incoming entry, calls the inherited logic and looks at the result or at the outgoing
 * table. The overridden framework calls do nothing, so they do not disturb what a suite has
 * written.
 */
#include "test_HelperQuiloCommProtocol.h"

namespace CoreUnit {

HelperQuiloCommProtocolNode::HelperQuiloCommProtocolNode(iNode* parent, String const& name)
    : QuiloCommProtocolNode(parent, name)
{
    registerQuiloValues();
    initValues();
}

HelperQuiloCommProtocolNode::~HelperQuiloCommProtocolNode() = default;

void HelperQuiloCommProtocolNode::readAttributes() {}

void HelperQuiloCommProtocolNode::writeAttributes() {}

void HelperQuiloCommProtocolNode::onAutoUpdate(double) {}

bool HelperQuiloCommProtocolNode::Update()
{
    return true;
}

String HelperQuiloCommProtocolNode::getLastStatusInfo()
{
    return String();
}

void HelperQuiloCommProtocolNode::TestSetValueToQuiloValuesIn(unsigned char valueNo, double value)
{
    mQuiloValuesIn[valueNo].SetValue(value);
}

void HelperQuiloCommProtocolNode::TestSetTickToQuiloValuesIn(unsigned char valueNo, unsigned long long tick)
{
    mQuiloValuesIn[valueNo].SetTickCount(tick);
}

void HelperQuiloCommProtocolNode::TestSetLifetimeTickToQuiloValuesIn(unsigned char valueNo, long long lifetime)
{
    mQuiloValuesIn[valueNo].SetLifeTimeTickCount(lifetime);
}

int HelperQuiloCommProtocolNode::TestGetQuiloValuesOutInterval(unsigned char valueNo)
{
    return mQuiloValuesOut[valueNo].GetIntervalInMilliseconds();
}

QuiloProtocol::QuiloValueMap& HelperQuiloCommProtocolNode::editQuiloValuesIn()
{
    // The reference is to the node's own table, so an edit takes effect without a write-back.
    return mQuiloValuesIn;
}

QuiloProtocol::QuiloValueMap& HelperQuiloCommProtocolNode::editQuiloValuesOut()
{
    return mQuiloValuesOut;
}

std::int32_t& HelperQuiloCommProtocolNode::getStartDrillCmdState()
{
    return mStartDrillCmdState;
}

} // namespace CoreUnit
