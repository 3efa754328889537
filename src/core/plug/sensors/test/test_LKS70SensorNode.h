#pragma once

#include "LKS70SensorNode.h"

#include <cstdint>

namespace CoreUnit {

// The distance node with its hardware-facing and activation-deciding calls
// replaced by fields that a suite sets. Everything else is the node's own code.
class test_LKS70SensorNode : public LKS70SensorNode
{
public:
    test_LKS70SensorNode(iNode* parent, String const& name);
    ~test_LKS70SensorNode() override;

    bool getIsSensorActive() const override;
    bool isSlaveComponentStatusOk() override;
    bool isMasterComponentStatusOk() override;
    bool isRVQ4000Unit() override;
    void sendSensorActivation() override;
    bool updateMeasurementDistance(bool rvq4000) override;
    Sensors::ELKS70STATUS getDistanceFromRvq4000(LKS70Data& data) override;
    Sensors::ELKS70STATUS getDistanceFromMaster(LKS70Data& data) override;
    Sensors::ELKS70STATUS getDistanceFromSlave(LKS70Data& data) override;

    virtual void setIsSensorActive(bool active);
    // The node's own activity flag, which only Update() sets.
    virtual bool getIsRealSensorActive();
    virtual bool getIsSensorActivationCalled();
    // Clears the activation flag only.
    virtual void resetTestValues();

    void setDataAndStatus(LKS70Data& data, Sensors::ELKS70STATUS status);
    Sensors::ELKS70STATUS getDataAndStatus(LKS70Data& data);
    void setSensorOk();
    void SetLastStatus(Sensors::ELKS70STATUS status);
    void setLastDistance(double distance);
    void setSlaveComponentStatus(bool ok);
    void setMasterComponentStatus(bool ok);
    std::uint64_t getTick();
    // The next recovery waits a full activation interval from now.
    void resetRestartTick();

private:
    Sensors::ELKS70STATUS mFakeStatus = Sensors::ELKS70STATUS::LKS70_NONE;
    LKS70Data mFakeData;
    bool mSlaveComponentOk = false;
    bool mMasterComponentOk = false;
    bool mActivationCalled = false;
    bool mFakeSensorActive = false;
    bool mSensorOk = false;
};

} // namespace CoreUnit
