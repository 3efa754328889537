/*
 * Replaces the hardware answers of the distance node by stored fields, so that its evaluation runs
 * on values chosen by a suite. A suite first stores a reading and a status; the three distance
 * sources then hand out that same pair, whichever is asked. An activation request is only
 * recorded, as a flag and a tick, and component and activity states come from setters. Last
 * status, measured distance and activation tick are inherited members, so setting them changes the
 * state the node itself works on.
 */
#include "test_LKS70SensorNode.h"

#include "core/Convert.h"
#include "zysensors/SensorManager.h"

namespace CoreUnit {

test_LKS70SensorNode::test_LKS70SensorNode(iNode* parent, String const& name) : LKS70SensorNode(parent, name) {}

test_LKS70SensorNode::~test_LKS70SensorNode() = default;

bool test_LKS70SensorNode::getIsSensorActive() const
{
    return mFakeSensorActive;
}

bool test_LKS70SensorNode::isSlaveComponentStatusOk()
{
    return mSlaveComponentOk;
}

bool test_LKS70SensorNode::isMasterComponentStatusOk()
{
    return mMasterComponentOk;
}

bool test_LKS70SensorNode::isRVQ4000Unit()
{
    return false;
}

void test_LKS70SensorNode::sendSensorActivation()
{
    mActivationCalled = true;
    mLastActivationTick = Convert::GetTickCount();
}

bool test_LKS70SensorNode::updateMeasurementDistance(bool rvq4000)
{
    (void)rvq4000;
    return mSensorOk;
}

Sensors::ELKS70STATUS test_LKS70SensorNode::getDistanceFromRvq4000(LKS70Data& data)
{
    return getDataAndStatus(data);
}

Sensors::ELKS70STATUS test_LKS70SensorNode::getDistanceFromMaster(LKS70Data& data)
{
    return getDataAndStatus(data);
}

Sensors::ELKS70STATUS test_LKS70SensorNode::getDistanceFromSlave(LKS70Data& data)
{
    return getDataAndStatus(data);
}

void test_LKS70SensorNode::setIsSensorActive(bool active)
{
    mFakeSensorActive = active;
}

bool test_LKS70SensorNode::getIsRealSensorActive()
{
    // The qualified call skips the override in this class, which would return the faked flag
    // instead.
    return SensorNode::getIsSensorActive();
}

bool test_LKS70SensorNode::getIsSensorActivationCalled()
{
    return mActivationCalled;
}

void test_LKS70SensorNode::resetTestValues()
{
    mActivationCalled = false;
}

void test_LKS70SensorNode::setDataAndStatus(LKS70Data& data, Sensors::ELKS70STATUS status)
{
    // The fields are copied one by one and read back the same way in getDataAndStatus; a further
    // field has to be added in both places to reach the node.
    mFakeData.masterMax = data.masterMax;
    mFakeData.masterMin = data.masterMin;
    mFakeData.slaveMax = data.slaveMax;
    mFakeData.slaveMin = data.slaveMin;
    mFakeData.masterQuality = data.masterQuality;
    mFakeData.slaveQuality = data.slaveQuality;
    mFakeStatus = status;
}

Sensors::ELKS70STATUS test_LKS70SensorNode::getDataAndStatus(LKS70Data& data)
{
    data.masterMax = mFakeData.masterMax;
    data.masterMin = mFakeData.masterMin;
    data.slaveMax = mFakeData.slaveMax;
    data.slaveMin = mFakeData.slaveMin;
    data.masterQuality = mFakeData.masterQuality;
    data.slaveQuality = mFakeData.slaveQuality;
    return mFakeStatus;
}

void test_LKS70SensorNode::setSensorOk()
{
    // No setter turns this off again, so a failing update needs a fresh node.
    mSensorOk = true;
}

void test_LKS70SensorNode::SetLastStatus(Sensors::ELKS70STATUS status)
{
    mLastStatus = status;
}

void test_LKS70SensorNode::setLastDistance(double distance)
{
    mMeasurementDistance = distance;
}

void test_LKS70SensorNode::setSlaveComponentStatus(bool ok)
{
    mSlaveComponentOk = ok;
}

void test_LKS70SensorNode::setMasterComponentStatus(bool ok)
{
    mMasterComponentOk = ok;
}

std::uint64_t test_LKS70SensorNode::getTick()
{
    return Sensors::SensorManager::getTickCount();
}

void test_LKS70SensorNode::resetRestartTick()
{
    mLastActivationTick = getTick();
}

} // namespace CoreUnit
