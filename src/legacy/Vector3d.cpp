/*
 * Implements the out-of-line arithmetic of a three-component vector: scaling to unit length,
 * angles, and turns about axes. The in-place turns overwrite the components, while each New...
 * form turns a copy and returns it, leaving the original as it was. The two general Rotate
 * overloads build a full 3 x 3 matrix and hand its nine entries to MultiplyBy, whereas the
 * single-axis turns compute just the two components that change.
 */
#include "Vector3d.h"

#include <cmath>

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

} // namespace

// Compares with exact zero, not the tolerance, so even a length of 1e-100 is scaled up to 1. A
// zero vector stays as it is and 0 is returned.
double Vector3d::normalise()
{
    const double length = Length();
    if (length > 0.0)
    {
        x /= length;
        y /= length;
        z /= length;
    }
    return length;
}

Vector3d& Vector3d::Normalize()
{
    const double length = Length();
    // A NaN length fails this comparison, so such a vector comes back unchanged.
    if (std::fabs(length - 1.0) > kEpsilon)
    {
        const double factor = (length > kEpsilon) ? 1.0 / length : 0.0;
        x *= factor;
        y *= factor;
        z *= factor;
    }
    return *this;
}

double Vector3d::PlaneAngle(double p, double q)
{
    // Near the second axis the quotient is replaced by the fixed angle pi/2, which
    // then goes through the same quadrant correction as any other base angle.
    const double base = (std::fabs(p) < kEpsilon) ? kHalfPi : std::atan(q / p);
    if (p >= 0.0 && q >= 0.0)
        return base;
    // atan covers only -pi/2 to pi/2, so a negative p needs half a turn added: (-1, 1) gives
    // atan(-1) = -pi/4, and adding pi gives 3*pi/4.
    if (p <= 0.0 && q >= 0.0)
        return base + kPi;
    if (p <= 0.0 && q <= 0.0)
        return base + kPi;
    if (p > 0.0 && q < 0.0)
        return base + kTwoPi;
    return 0.0; // a NaN component
}

double Vector3d::GetAngleBetween(Vector3d v) const
{
    const double lengths = Length() * v.Length();
    // The product is tested, not each length: two vectors of length 1e-8 give 1e-16 and therefore
    // the angle 0.
    if (lengths < kEpsilon)
        return 0.0;
    double cosine = Dot(v) / lengths;
    // Rounding can push the quotient just outside acos's domain.
    if (cosine > 1.0)
        cosine = 1.0;
    if (cosine < -1.0)
        cosine = -1.0;
    return std::acos(cosine);
}

void Vector3d::RotateX(double angle)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // Both results need the old y and z, so neither is stored until both are computed.
    const double newY = y * c - z * s;
    const double newZ = y * s + z * c;
    y = newY;
    z = newZ;
}

void Vector3d::RotateY(double angle)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double newX = x * c + z * s;
    const double newZ = -x * s + z * c;
    x = newX;
    z = newZ;
}

void Vector3d::RotateZ(double angle)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double newX = x * c - y * s;
    const double newY = x * s + y * c;
    x = newX;
    y = newY;
}

Vector3d Vector3d::NewRotateX(double angle) const
{
    Vector3d result(*this);
    result.RotateX(angle);
    return result;
}

Vector3d Vector3d::NewRotateY(double angle) const
{
    Vector3d result(*this);
    result.RotateY(angle);
    return result;
}

Vector3d Vector3d::NewRotateZ(double angle) const
{
    Vector3d result(*this);
    result.RotateZ(angle);
    return result;
}

void Vector3d::Rotate(double a1, double a2, double a3)
{
    const double c1 = std::cos(a1), s1 = std::sin(a1);
    const double c2 = std::cos(a2), s2 = std::sin(a2);
    const double c3 = std::cos(a3), s3 = std::sin(a3);

    // Rz(a3)·Ry(a2)·Rx(a1); the same entries as Matrix3d::SetRotation(a1, a2, a3).
    const double r11 = c2 * c3, r12 = s1 * s2 * c3 - c1 * s3, r13 = c1 * s2 * c3 + s1 * s3;
    const double r21 = c2 * s3, r22 = s1 * s2 * s3 + c1 * c3, r23 = c1 * s2 * s3 - s1 * c3;
    const double r31 = -s2, r32 = s1 * c2, r33 = c1 * c2;

    MultiplyBy(r11, r12, r13, r21, r22, r23, r31, r32, r33);
}

Vector3d Vector3d::NewRotate(double a1, double a2, double a3) const
{
    Vector3d result(*this);
    result.Rotate(a1, a2, a3);
    return result;
}

void Vector3d::Rotate(double angle, const Vector3d& axis)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    // All entries are computed from these copies before MultiplyBy writes, so axis may be this
    // very vector.
    const double u = axis.x, v = axis.y, w = axis.z;

    // Rodrigues' matrix; the same entries as Matrix3d::SetRotation(angle, axis).
    const double r11 = c + t * u * u, r12 = t * u * v - s * w, r13 = t * u * w + s * v;
    const double r21 = t * u * v + s * w, r22 = c + t * v * v, r23 = t * v * w - s * u;
    const double r31 = t * u * w - s * v, r32 = t * v * w + s * u, r33 = c + t * w * w;

    MultiplyBy(r11, r12, r13, r21, r22, r23, r31, r32, r33);
}

void Vector3d::Perpendicular(Vector3d& result) const
{
    // Crossing with the coordinate axis least aligned with this vector keeps the
    // cross product well away from zero.
    const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    Vector3d axis;
    if (ax <= ay && ax <= az)
        axis.x = 1.0;
    else if (ay <= az)
        axis.y = 1.0;
    else
        axis.z = 1.0;
    // For (0, 0, 5) the chosen axis is X, the cross product is (0, 5, 0) and the result (0, 1, 0).
    result = Cross(axis);
    result.normalise();
}
