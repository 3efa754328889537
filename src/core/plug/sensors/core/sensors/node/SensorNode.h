#pragma once

#include "core/String.h"
#include "core/iNode.h"

namespace Sensors {
class Sensor;
}

namespace CoreUnit {

// Base of every sensor node: identity, adapter number, enable and logging
// settings, the active/ok flags and a non-owning pointer to the driver
// library's device object.
class SensorNode : public iNode
{
public:
    SensorNode(iNode* parent, String const& name);
    ~SensorNode() override;

    void readAttributes() override;
    void writeAttributes() override;

    virtual bool Update();
    virtual void setSensorEnabled(bool enabled);
    virtual bool getIsSensorActive() const;
    // Refreshes first (through Update()), so asking marks the node active.
    virtual bool getIsSensorOk();
    virtual bool getIsSensorEnabled() const;
    virtual unsigned int getErrorCount() const;
    virtual String getStatusMessage();
    // Seconds since the device's last message.
    virtual float getElapsedTimeFromLastMessage() const;
    virtual int getSensorID() const;
    virtual int getCUAID() const;
    virtual void setCUAID(int cuaId);
    virtual String getSensorTypeString() const;
    virtual bool getSensorLogging() const;
    virtual String getSensorLoggingHeader() const;
    virtual String getSensorLoggingData();
    virtual String getDefaultValueKeyString() const;
    virtual void setDefaultValueKeyString(String const& key);

    void setSensorActive(bool active);
    int getSensorType() const;
    bool getIsVirtualDevice();
    // The node does not own the object.
    void setSensorPtr(Sensors::Sensor* sensor);

protected:
    int mSensorID = 255;
    int mCUAID = -1;
    bool mActive = false;
    bool mOk = false;
    bool mEnabled = true;
    bool mLogging = false;
    String mLogParam;
    double mMaxAge = 0.0;
    bool mVirtualDevice = false;
    Sensors::Sensor* mSensor = nullptr;
    // The sensor id that an "id" absent or not converting gives; a derived
    // node with its own default sets it, so that the record names that value.
    int mSensorIdFallback = 0;
};

} // namespace CoreUnit
