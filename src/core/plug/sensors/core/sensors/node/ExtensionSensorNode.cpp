/*
 * Keeps the settings of a length sensor and turns its stored length into positions on the y axis.
 * Offset and inversion are applied when a position is asked for, so changing them takes effect
 * without a new measurement. The debug scale, in contrast, is applied to a value before it is
 * stored.
 */
#include "ExtensionSensorNode.h"

#include <cmath>

namespace CoreUnit {

ExtensionSensorNode::ExtensionSensorNode(iNode* parent, String const& name) : SensorNode(parent, name)
{
    mClassPath = "CoreUnit.iNode.SensorNode.ExtensionSensorNode";
}

ExtensionSensorNode::~ExtensionSensorNode() = default;

void ExtensionSensorNode::readAttributes()
{
    SensorNode::readAttributes();
    mDebugScale = getDoubleAttribute("debug_scale", 0.0);
    mOffset = getDoubleAttribute("offset", 0.0);
    mInverted = getBoolAttribute("invert", false);
}

void ExtensionSensorNode::writeAttributes()
{
    // The debug scale is a bench setting and is deliberately not saved.
    setDoubleAttribute("offset", mOffset, 9, 0.0, 0.0);
    setBoolAttribute("invert", mInverted, false, false);
    SensorNode::writeAttributes();
}

double ExtensionSensorNode::getMeasurementDistance() const
{
    return mMeasurementDistance;
}

void ExtensionSensorNode::setOffset(double offset)
{
    mOffset = offset;
}

double ExtensionSensorNode::getOffset() const
{
    return mOffset;
}

void ExtensionSensorNode::setInverted(bool inverted)
{
    mInverted = inverted;
}

bool ExtensionSensorNode::isInverted() const
{
    return mInverted;
}

double ExtensionSensorNode::applyDebugScaleToValue(double const& value)
{
    // Also false for NaN, so such a scale leaves the value unchanged.
    if (std::fabs(mDebugScale) > 0.0)
        return mDebugScale * value;
    return value;
}

Vector3d ExtensionSensorNode::getPosition(ValueKey key)
{
    const double d = mMeasurementDistance;
    switch (static_cast<int>(key))
    {
    case 0:
    {
        // The offset is subtracted before the sign changes: a length of 5 with offset 2 gives y =
        // 3, or -3 when inverted.
        Vector3d position(0.0, d - mOffset, 0.0, false);
        if (mInverted)
            position *= -1.0;
        return position;
    }
    case 1:
        return Vector3d(0.0, d, 0.0, false);
    case 2:
        return Vector3d(0.0, -d, 0.0, false);
    default:
        return Vector3d(0.0, 0.0, 0.0, false);
    }
}

} // namespace CoreUnit
