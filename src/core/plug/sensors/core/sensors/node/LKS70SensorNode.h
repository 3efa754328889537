#pragma once

#include "ExtensionSensorNode.h"

#include "zysensors/LKS70Sensor.h"

#include <cstdint>

namespace CoreUnit {

// Which reading source getDistance() asks. Fixed underlying type, so that any
// number a caller passes is a valid value (unknown ones read nothing).
enum ELKS70SensorType : int
{
    LKS70_SENSOR_RVQ4000 = 0,
    LKS70_SENSOR_MASTER = 1,
    LKS70_SENSOR_SLAVE = 2,
};

// One dual reading. For an RVQ4000 unit the first channel fills the master
// fields and the second the slave fields. Zero when default-built, so that a
// record nobody filled never holds indeterminate values.
struct LKS70Data
{
    double masterMax = 0.0;
    double masterMin = 0.0;
    double slaveMax = 0.0;
    double slaveMin = 0.0;
    unsigned char masterQuality = 0;
    unsigned char slaveQuality = 0;
};

// An LKS-70 distance sensor: either a master and a slave measuring unit that
// look at the same target, or one RVQ4000 unit with two channels. A distance
// counts only when the readings agree within the tolerances and the qualities
// are high enough; short drop-outs are bridged by holding the last good
// distance for the measurement timeout. Failing units are restarted with a
// CANopen start sequence.
class LKS70SensorNode : public ExtensionSensorNode
{
public:
    LKS70SensorNode(iNode* parent, String const& name);
    ~LKS70SensorNode() override;

    virtual void setMinMaxTolerance(double tolerance);
    virtual void setDifferenceTolerance(double tolerance);
    virtual void setMinQuality(unsigned char quality);
    // Seconds; stored as whole milliseconds.
    virtual void setMeasurementTimeout(double seconds);
    // Ticks (milliseconds) between two recovery activations.
    virtual void setSensorActivationInterval(unsigned long long interval);
    virtual unsigned long long getSensorActivationInterval();
    virtual bool isSlaveComponentStatusOk();
    virtual bool isMasterComponentStatusOk();
    virtual bool isRVQ4000Unit();
    // Sends the four-frame CANopen start sequence to both units.
    virtual void sendSensorActivation();
    // The evaluation entry: reads the units and judges the readings. Sets the
    // measurement distance and the last status.
    virtual bool updateMeasurementDistance(bool rvq4000);
    virtual Sensors::ELKS70STATUS getDistance(ELKS70SensorType type, LKS70Data& data);
    virtual Sensors::ELKS70STATUS GetLastStatus();
    virtual Sensors::ELKS70STATUS getDistanceFromRvq4000(LKS70Data& data);
    virtual Sensors::ELKS70STATUS getDistanceFromMaster(LKS70Data& data);
    virtual Sensors::ELKS70STATUS getDistanceFromSlave(LKS70Data& data);
    // The distance-ok flag of the last evaluation of the pair.
    virtual bool GetIsDistanceOk();

    // Refreshes the device copies at most every 10 ms, then evaluates.
    bool Update() override;
    void readAttributes() override;
    void writeAttributes() override;
    void onInit() override;
    // Recovery and the one-time initial activation of the two units.
    void onAutoUpdate(double elapsedSeconds) override;
    unsigned int getErrorCount() const override;
    String getStatusMessage() override;
    float getElapsedTimeFromLastMessage() const override;
    String getSensorLoggingHeader() const override;
    // One row; refreshes and re-reads the units (see getSensorValues()).
    String getSensorLoggingData() override;

    bool hasPosition(ValueKey key) override;
    bool isPositionConfigured(ValueKey key) override;
    Quat getOrientation(ValueKey key) override;
    bool hasOrientation(ValueKey key) override;
    bool isOrientationConfigured(ValueKey key) override;
    Vector3d getScale(ValueKey key) override;
    bool hasScale(ValueKey key) override;
    bool isScaleConfigured(ValueKey key) override;
    double getHeading(ValueKey key) override;
    bool hasHeading(ValueKey key) override;
    bool isHeadingConfigured(ValueKey key) override;
    Vector3d getVelocity(ValueKey key) override;
    bool hasVelocity(ValueKey key) override;
    bool isVelocityConfigured(ValueKey key) override;
    Vector3d getGravitationVector(ValueKey key) override;
    bool hasGravitationVector(ValueKey key) override;
    bool isGravitationVectorConfigured(ValueKey key) override;

    double getMinMaxTolerance() const;
    double getDifferenceTolerance() const;
    unsigned char getMinQuality() const;
    double getMeasurementTimeout() const;
    // The units' device ids as read from "masterid" and "slaveid" (0 when absent).
    int getMasterID() const;
    int getSlaveID() const;
    // The RVQ4000 check: a good reading with both qualities above the minimum.
    bool checkRvq4000QualityValues(LKS70Data const& data);
    // The pair check, with hold-over of the last good distance.
    bool isValuesInTolerance(LKS70Data const& data);
    // The time-stamped readings for logging; refreshes first. Does not change
    // the measurement distance or the last status.
    LKS70SensorValues* getSensorValues();

protected:
    Sensors::LKS70Sensor mRvq4000Unit{nullptr, 0, 0};
    Sensors::LKS70SensorComponent mMasterComponent{nullptr, 0, 0};
    Sensors::LKS70SensorComponent mSlaveComponent{nullptr, 0, 0};
    std::uint64_t mLastRefreshTick = 0;
    int mMasterID = 0;
    int mSlaveID = 0;
    // Read from "cuaid": the adapter whose units the node reads (-1: the unit of
    // that id wherever it is, if only one adapter has it). Each unit is started
    // on the adapter that its library object reports.
    int mPairCUAID = -1;
    double mMinMaxTolerance = 0.0;
    double mDifferenceTolerance = 0.0;
    unsigned char mMinQuality = 35;
    std::uint64_t mLastActivationTick;
    bool mInitialActivationSent = false;
    bool mIsRVQ4000Unit = false;
    std::uint64_t mLastValidTick = 0;
    double mRawDistance = 0.0;
    std::uint64_t mMeasurementTimeout = 1000; // milliseconds
    bool mDistanceOk = false;
    Sensors::ELKS70STATUS mLastStatus = Sensors::ELKS70STATUS::LKS70_NONE;
    LKS70SensorValues mSensorValues;
    std::uint64_t mSensorActivationInterval = 0;
    // Only a distance that once passed is held over: before that the last
    // valid tick means nothing.
    bool mHasPassed = false;

private:
    // The attribute's id, 0 when absent; a text that is not wholly an id is reported.
    int readDeviceId(const char* name) const;
    // The attribute's tolerance; a negative one is refused and reported.
    double readTolerance(const char* name) const;
};

} // namespace CoreUnit
