#pragma once

#include "SensorNode.h"

#include "GeometryMath/iObjectGeometry.h"

namespace CoreUnit {

// A sensor that measures one length along its own y axis. The node turns the
// length into a position (offset and sign applied); a derived node measures
// and stores the length and answers the rest of the geometry interface.
class ExtensionSensorNode : public SensorNode, public Math::Geometry::iObjectGeometry
{
public:
    ExtensionSensorNode(iNode* parent, String const& name);
    ~ExtensionSensorNode() override;

    void readAttributes() override;
    void writeAttributes() override;

    double getMeasurementDistance() const;
    void setOffset(double offset);
    double getOffset() const;
    void setInverted(bool inverted);
    bool isInverted() const;

    // Every measured length passes through here before it is stored. A debug
    // scale of 0 leaves values alone; a negative one flips their sign.
    double applyDebugScaleToValue(double const& value);

    // Key 0: (0, d - offset, 0), negated when inverted. Key 1: (0, d, 0).
    // Key 2: (0, -d, 0). Any other key: the zero vector.
    Vector3d getPosition(ValueKey key) override;

protected:
    double mDebugScale = 0.0;
    // The current length; only a derived node writes it.
    double mMeasurementDistance = 0.0;
    double mOffset = 0.0;
    bool mInverted = false;
};

} // namespace CoreUnit
