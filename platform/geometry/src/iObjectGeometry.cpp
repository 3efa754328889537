/*
 * Decides whether an object has usable geometry by asking its has-methods until one says yes.
 */
#include "GeometryMath/iObjectGeometry.h"

namespace Math {
namespace Geometry {

bool iObjectGeometry::isOk()
{
    return hasPosition(VALUE_KEY_DEFAULT) || hasScale(VALUE_KEY_DEFAULT) || hasOrientation(VALUE_KEY_DEFAULT) ||
           hasHeading(VALUE_KEY_DEFAULT) || hasGravitationVector(VALUE_KEY_DEFAULT);
}

} // namespace Geometry
} // namespace Math
