/*
 * Ties a node of the tree to a driver sensor: configuration comes from the node's attributes, live
 * state from the object behind mSensor. readAttributes() fills the id, flags and maximum age, and
 * setSensorPtr() attaches the driver object. Update() then samples the sensor's validity into mOk,
 * while type, error count, status and message age are asked of the sensor on each call. Without a
 * sensor those queries give fixed substitutes.
 */
#include "SensorNode.h"

#include "core/Convert.h"
#include "zysensors/Sensor.h"

#include <cstdio>

namespace CoreUnit {

SensorNode::SensorNode(iNode* parent, String const& name) : iNode(parent, name)
{
    mClassPath = "CoreUnit.iNode.SensorNode";
}

SensorNode::~SensorNode()
{
    // Before this node's parts go: an update running now ends first, and none starts after.
    unregisterAutoUpdater();
}

void SensorNode::readAttributes()
{
    iNode::readAttributes();
    // Assigned before the lookup so that a node without "id" ends up with the fallback, also when
    // attributes are read again.
    mSensorID = mSensorIdFallback;
    if (hasAttribute(String("id")))
    {
        const String text = getAttribute("id", "");
        if (!Convert::ParseInteger(text, mSensorID))
            reportAttributeFallback("id", text, "a whole number", Convert::IntegerToString(mSensorIdFallback));
    }
    mCUAID = getIntAttribute("cua_id", -1);
    mEnabled = getBoolAttribute("enabled", true);
    if (hasAttribute(String("log")))
    {
        mLogging = getBoolAttribute("log", false);
        if (mLogging)
            std::printf("## Logging sensor %d ##\n", getIntAttribute("id", 0));
    }
    if (hasAttribute(String("log_param")))
        mLogParam = getAttribute("log_param", "");
    if (hasAttribute(String("max_age")))
    {
        const String text = getAttribute("max_age", "");
        // Reset only when the attribute is present; without "max_age" the member keeps the value
        // it had.
        mMaxAge = 0.0;
        if (!Convert::ParseDouble(text, mMaxAge))
            reportAttributeFallback("max_age", text, "a decimal number", Convert::DoubleToString(0.0, 9));
    }
}

void SensorNode::writeAttributes()
{
    setBoolAttribute("enabled", mEnabled, false, false);
    setIntAttribute("cua_id", mCUAID, 0, 0);
    iNode::writeAttributes();
}

bool SensorNode::Update()
{
    // Set on every call, so setSensorActive(false) lasts only until the next Update(). The result
    // is true even without a sensor; validity shows in mOk alone.
    mActive = true;
    mOk = mSensor ? mSensor->getIsDataValid() : false;
    return true;
}

void SensorNode::setSensorEnabled(bool enabled)
{
    mEnabled = enabled;
}

bool SensorNode::getIsSensorActive() const
{
    return mActive;
}

bool SensorNode::getIsSensorOk()
{
    // Update() is virtual, so this query also runs whatever a derived class does there. Its result
    // is ignored, and mOk is returned as it then stands.
    Update();
    return mOk;
}

bool SensorNode::getIsSensorEnabled() const
{
    return mEnabled;
}

unsigned int SensorNode::getErrorCount() const
{
    return mSensor ? mSensor->GetErrorCount() : 0u;
}

String SensorNode::getStatusMessage()
{
    if (!mSensor)
        return String::format(L"%i: Sensor not found", mSensorID);
    String text(mSensor->getStatus());
    text += String(", ");
    text += getTranslatedName();
    return text;
}

float SensorNode::getElapsedTimeFromLastMessage() const
{
    if (!mSensor)
        return 0.0f;
    // Scales by a thousandth: 2500 from the sensor becomes 2.5. A 0 can also mean that no sensor
    // is attached.
    return static_cast<float>(static_cast<double>(mSensor->getElapsedTimeFromLastMessage()) * 0.001);
}

int SensorNode::getSensorID() const
{
    return mSensorID;
}

int SensorNode::getCUAID() const
{
    return mCUAID;
}

void SensorNode::setCUAID(int cuaId)
{
    mCUAID = cuaId;
}

String SensorNode::getSensorTypeString() const
{
    wxString text;
    Sensors::Sensor::getSensorTypeString(static_cast<Sensors::SensorDeviceType>(getSensorType()), text);
    return String(text);
}

bool SensorNode::getSensorLogging() const
{
    return mLogging;
}

String SensorNode::getSensorLoggingHeader() const
{
    return String("logging not implemeted");
}

String SensorNode::getSensorLoggingData()
{
    return String("logging not implemeted");
}

String SensorNode::getDefaultValueKeyString() const
{
    return getAttribute("default_value_key", "");
}

void SensorNode::setDefaultValueKeyString(String const& key)
{
    setAttribute("default_value_key", key);
}

void SensorNode::setSensorActive(bool active)
{
    mActive = active;
}

int SensorNode::getSensorType() const
{
    // 0 stands in for a missing sensor, and getSensorTypeString() passes it on to the driver's
    // lookup like a real type.
    return mSensor ? static_cast<int>(mSensor->GetSensorType()) : 0;
}

bool SensorNode::getIsVirtualDevice()
{
    return mVirtualDevice;
}

void SensorNode::setSensorPtr(Sensors::Sensor* sensor)
{
    mSensor = sensor;
}

} // namespace CoreUnit
