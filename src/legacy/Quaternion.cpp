/*
 * Converts quaternions to and from axis–angle, three-angle, matrix and basis-axis forms. The
 * builders from angles work with half angles, and the three-angle readers recover angles from
 * elements of the equivalent rotation matrix written out in w, x, y and z. No method here
 * normalises, so callers supply unit axes and unit quaternions where they want a pure rotation.
 */
#include "Quaternion.h"

#include "Matrix.h"
#include "Matrix3d.h"

#include <algorithm>
#include <cmath>

void Quat::SetFromVector3(double angle, const Vector3d& axis)
{
    // The half angle is used because q·v·q⁻¹ applies q twice: 90 degrees about Z gives w = z =
    // 0.7071.
    const double s = std::sin(angle / 2.0);
    w = std::cos(angle / 2.0);
    x = s * axis.GetX();
    y = s * axis.GetY();
    z = s * axis.GetZ();
}

void Quat::GetToVector3(double& angle, Vector3d& axis) const
{
    // Needs w within [-1, 1]. The angle lies in [0, 2·pi], so a negative w gives more than half a
    // turn.
    angle = 2.0 * std::acos(w);
    double s = std::sqrt(1.0 - w * w);
    // Near the identity (and a full turn) the axis is left unscaled rather than
    // divided by a vanishing sine.
    if (std::fabs(s) < 0.00005)
        s = 1.0;
    axis.SetX(x / s);
    axis.SetY(y / s);
    axis.SetZ(z / s);
}

void Quat::SetFromAngles(double a, double b, double c)
{
    const double cr = std::cos(a / 2.0), sr = std::sin(a / 2.0);
    const double cp = std::cos(b / 2.0), sp = std::sin(b / 2.0);
    const double cy = std::cos(c / 2.0), sy = std::sin(c / 2.0);
    w = cr * cp * cy + sr * sp * sy;
    x = sr * cp * cy - cr * sp * sy;
    y = cr * sp * cy + sr * cp * sy;
    z = cr * cp * sy - sr * sp * cy;
}

void Quat::SFA2XYZ(double a, double b, double c)
{
    // The rightmost factor acts first, so about fixed axes the turn is Z, then Y, then X, the
    // reverse of SetFromAngles.
    Quat aboutX, aboutY, aboutZ;
    aboutX.SetFromVector3(a, Vector3d(1.0, 0.0, 0.0, false));
    aboutY.SetFromVector3(b, Vector3d(0.0, 1.0, 0.0, false));
    aboutZ.SetFromVector3(c, Vector3d(0.0, 0.0, 1.0, false));
    Set((aboutX * aboutY) * aboutZ);
}

void Quat::SFA2XZY(double a, double b, double c)
{
    Quat aboutX, aboutMinusY, aboutZ;
    aboutX.SetFromVector3(a, Vector3d(1.0, 0.0, 0.0, false));
    aboutMinusY.SetFromVector3(c, Vector3d(0.0, -1.0, 0.0, false));
    aboutZ.SetFromVector3(b, Vector3d(0.0, 0.0, 1.0, false));
    Set((aboutX * aboutZ) * aboutMinusY);
}

double Quat::getRoll(bool unit) const
{
    const double numerator = 2.0 * (x * y + w * z);
    if (unit)
        return std::atan2(numerator, 1.0 - 2.0 * (y * y + z * z));
    // Numerator and denominator both scale with the squared length, so atan2 cancels it.
    return std::atan2(numerator, w * w + x * x - y * y - z * z);
}

double Quat::getPitch(bool unit) const
{
    const double numerator = 2.0 * (y * z + w * x);
    if (unit)
        return std::atan2(numerator, 1.0 - 2.0 * (x * x + z * z));
    return std::atan2(numerator, w * w - x * x - y * y + z * z);
}

double Quat::getYaw(bool unit) const
{
    if (unit)
        return std::atan2(2.0 * (x * z + w * y), 1.0 - 2.0 * (x * x + y * y));
    // Only covers [-pi/2, pi/2]; the argument is not clamped.
    return std::asin(-2.0 * (x * z - w * y));
}

void Quat::GetAngles(double& first, double& second, double& third) const
{
    constexpr double kHalfPi = 1.5707963267948966;
    // For a unit quaternion t is half the sine of the second angle, so it reaches 0.5 at +90
    // degrees. The two early returns also keep 2·t inside the domain of asin below.
    const double t = x * y + z * w;
    if (t > 0.499999)
    {
        // Second angle at +90 degrees: only the sum of the other two is defined.
        first = 2.0 * std::atan2(x, w);
        second = kHalfPi;
        third = 0.0;
        return;
    }
    if (t < -0.499999)
    {
        // At -90 degrees only the difference first - third is defined. With third set to 0, x
        // carries the sine of -45 degrees as a factor, hence the minus sign.
        first = -2.0 * std::atan2(x, w);
        second = -kHalfPi;
        third = 0.0;
        return;
    }
    first = std::atan2(2.0 * (y * w - x * z), 1.0 - 2.0 * (y * y + z * z));
    second = std::asin(2.0 * t);
    third = std::atan2(2.0 * (x * w - y * z), 1.0 - 2.0 * (x * x + z * z));
}

// The three axis getters return the columns of RotationMatrix, the images of X, Y and Z.
Vector3d Quat::GetXAxis() const
{
    return Vector3d(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y), false);
}

Vector3d Quat::GetYAxis() const
{
    return Vector3d(2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x), false);
}

Vector3d Quat::GetZAxis() const
{
    return Vector3d(2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y), false);
}

void Quat::SetFromMatrix3(const Matrix3d& mat)
{
    const double m11 = mat(1, 1), m22 = mat(2, 2), m33 = mat(3, 3);
    const double m32 = mat(3, 2), m23 = mat(2, 3);
    const double m13 = mat(1, 3), m31 = mat(3, 1);
    const double m21 = mat(2, 1), m12 = mat(1, 2);

    // The clamp keeps rounding from taking the square root of a tiny negative sum.
    w = std::sqrt(std::max(0.0, 1.0 + m11 + m22 + m33)) / 2.0;
    x = std::sqrt(std::max(0.0, 1.0 + m11 - m22 - m33)) / 2.0;
    y = std::sqrt(std::max(0.0, 1.0 - m11 + m22 - m33)) / 2.0;
    z = std::sqrt(std::max(0.0, 1.0 - m11 - m22 + m33)) / 2.0;
    // The square roots give magnitudes only. With w taken as non-negative, m32 - m23 = 4·w·x has
    // the sign of x, and likewise for y and z. For 90 degrees about Z, m21 - m12 = 2, so z =
    // +0.7071.
    x = std::copysign(x, m32 - m23);
    y = std::copysign(y, m13 - m31);
    z = std::copysign(z, m21 - m12);
}

Matrix Quat::ToMatrix() const
{
    // Laid out for a row vector: (w, x, y, z) of p times this matrix gives the components of p·q.
    const double values[16] = {
        w,  x,  y,  z,
        -x, w,  -z, y,
        -y, z,  w,  -x,
        -z, -y, x,  w,
    };
    Matrix result(4, 4);
    result.SetValues(values);
    return result;
}
