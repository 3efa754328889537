#pragma once

#include "Quaternion.h"
#include "Vector3d.h"

// Selects which variant of a quantity an object reports. Objects tell apart
// the keys they know and answer the others with a neutral value. The fixed
// type makes every int a valid key, not only the range of the named ones.
enum ValueKey : int
{
    VALUE_KEY_DEFAULT = 0, // the object's own, fully corrected value
    VALUE_KEY_1 = 1,
    VALUE_KEY_2 = 2,
};

namespace Math {
namespace Geometry {

// How the application asks any object for its geometry. For each quantity:
// get (the value), has (a valid value is available now) and is-configured
// (the object is set up to deliver it at all).
class iObjectGeometry
{
public:
    iObjectGeometry() {}
    virtual ~iObjectGeometry() {}

    virtual Vector3d getPosition(ValueKey key) = 0;
    virtual bool hasPosition(ValueKey key) = 0;
    virtual bool isPositionConfigured(ValueKey key) = 0;
    virtual Quat getOrientation(ValueKey key) = 0;
    virtual bool hasOrientation(ValueKey key) = 0;
    virtual bool isOrientationConfigured(ValueKey key) = 0;
    virtual Vector3d getScale(ValueKey key) = 0;
    virtual bool hasScale(ValueKey key) = 0;
    virtual bool isScaleConfigured(ValueKey key) = 0;
    virtual double getHeading(ValueKey key) = 0;
    virtual bool hasHeading(ValueKey key) = 0;
    virtual bool isHeadingConfigured(ValueKey key) = 0;
    virtual Vector3d getVelocity(ValueKey key) = 0;
    virtual bool hasVelocity(ValueKey key) = 0;
    virtual bool isVelocityConfigured(ValueKey key) = 0;
    virtual Vector3d getGravitationVector(ValueKey key) = 0;
    virtual bool hasGravitationVector(ValueKey key) = 0;
    virtual bool isGravitationVectorConfigured(ValueKey key) = 0;

    // True when any of position, scale, orientation, heading or gravitation
    // vector is available under the default key (asked in that order, up to
    // the first that is). Velocity does not count.
    virtual bool isOk();
};

} // namespace Geometry
} // namespace Math
