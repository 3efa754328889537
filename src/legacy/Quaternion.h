#ifndef LEGACY_QUATERNION_H
#define LEGACY_QUATERNION_H

#include "Vector3d.h"

#include <cmath>
#include <limits>

class Matrix;
class Matrix3d;

// Quaternion (w, x, y, z) carrying an orientation. A vector v is rotated as
// q·v·q⁻¹, so in a product p·q the rotation q acts first and p second.
// Angles are radians. Nothing keeps a Quat at unit length.
class Quat
{
public:
    static constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

    Quat() : w(1.0), x(0.0), y(0.0), z(0.0) {}
    Quat(double newW, double newX, double newY, double newZ) : w(newW), x(newX), y(newY), z(newZ) {}
    // Copies the vector's components as they are; for axis–angle use SetFromVector3.
    Quat(double newW, const Vector3d& v) : w(newW), x(v.GetX()), y(v.GetY()), z(v.GetZ()) {}
    Quat(const Quat& q) : w(q.w), x(q.x), y(q.y), z(q.z) {}
    virtual ~Quat() {}

    void SetIdentity() { Set(1.0, 0.0, 0.0, 0.0); }
    void Set(double newW, double newX, double newY, double newZ)
    {
        w = newW;
        x = newX;
        y = newY;
        z = newZ;
    }
    void Set(double newW, const Vector3d& v) { Set(newW, v.GetX(), v.GetY(), v.GetZ()); }
    void Set(const Quat& q) { Set(q.w, q.x, q.y, q.z); }
    Quat& operator=(const Quat& q)
    {
        Set(q);
        return *this;
    }

    double GetW() const { return w; }
    double GetX() const { return x; }
    double GetY() const { return y; }
    double GetZ() const { return z; }
    double GetW2() const { return w * w; }
    double GetX2() const { return x * x; }
    double GetY2() const { return y * y; }
    double GetZ2() const { return z * z; }
    double GetLengthSquared() const { return w * w + x * x + y * y + z * z; }

    Quat operator+(const Quat& q) const { return Quat(w + q.w, x + q.x, y + q.y, z + q.z); }
    Quat operator-(const Quat& q) const { return *this + q * -1.0; }
    Quat operator*(double s) const { return Quat(w * s, x * s, y * s, z * s); }
    // Hamilton product: q acts first, this quaternion second.
    Quat operator*(const Quat& q) const
    {
        return Quat(w * q.w - x * q.x - y * q.y - z * q.z,
                    w * q.x + x * q.w + y * q.z - z * q.y,
                    w * q.y - x * q.z + y * q.w + z * q.x,
                    w * q.z + x * q.y - y * q.x + z * q.w);
    }
    // q·v·q⁻¹; the length of this quaternion cancels, so any non-zero one rotates.
    Vector3d operator*(const Vector3d& v) const
    {
        Quat inverse(*this);
        inverse.Invert();
        const Quat r = (*this * Quat(0.0, v)) * inverse;
        return Vector3d(r.x, r.y, r.z, false);
    }
    // Component-wise with the absolute tolerance; q and -q compare unequal.
    bool operator==(const Quat& q) const
    {
        return std::fabs(w - q.w) < kEpsilon && std::fabs(x - q.x) < kEpsilon &&
               std::fabs(y - q.y) < kEpsilon && std::fabs(z - q.z) < kEpsilon;
    }
    bool operator!=(const Quat& q) const { return !(*this == q); }

    // No guard against the zero quaternion: IEEE arithmetic decides the result.
    void Normalize()
    {
        const double factor = 1.0 / std::sqrt(GetLengthSquared());
        w *= factor;
        x *= factor;
        y *= factor;
        z *= factor;
    }
    // Tests the squared length, not the length.
    bool IsUnit() const { return std::fabs(GetLengthSquared() - 1.0) < kEpsilon; }
    void Conjugate()
    {
        x = -x;
        y = -y;
        z = -z;
    }
    void Invert()
    {
        const double lengthSquared = GetLengthSquared();
        w = w / lengthSquared;
        x = x / -lengthSquared;
        y = y / -lengthSquared;
        z = z / -lengthSquared;
    }

    // Axis–angle; the axis is used as given (not normalised).
    void SetFromVector3(double angle, const Vector3d& axis);
    void GetToVector3(double& angle, Vector3d& axis) const;
    // qZ(c)·qY(b)·qX(a): about X by a first, then Y by b, then Z by c (fixed axes).
    void SetFromAngles(double a, double b, double c);
    // qX(a)·qY(b)·qZ(c).
    void SFA2XYZ(double a, double b, double c);
    // qX(a)·qZ(b)·q-Y(c): the third angle turns about the negative Y axis.
    void SFA2XZY(double a, double b, double c);

    // true: the form for a unit quaternion; false: the general form.
    double getRoll(bool unit) const;  // about Z
    double getPitch(bool unit) const; // about X
    double getYaw(bool unit) const;   // about Y
    // q = qY(first)·qZ(second)·qX(third) for a unit quaternion.
    void GetAngles(double& first, double& second, double& third) const;

    Vector3d GetXAxis() const;
    Vector3d GetYAxis() const;
    Vector3d GetZAxis() const;
    void GetXAxis(Vector3d& axis) const { axis = GetXAxis(); }
    void GetYAxis(Vector3d& axis) const { axis = GetYAxis(); }
    void GetZAxis(Vector3d& axis) const { axis = GetZAxis(); }

    // R(q) for a unit quaternion (defined in Matrix3d.h, which callers need anyway).
    inline Matrix3d RotationMatrix() const;
    void SetFromMatrix3(const Matrix3d& mat);
    // The 4 x 4 matrix of right multiplication by this quaternion.
    Matrix ToMatrix() const;

private:
    friend class Vector3d;

    double w;
    double x;
    double y;
    double z;
};

inline Vector3d& Vector3d::Rotate(const Quat& q)
{
    const double w = q.w, qx = q.x, qy = q.y, qz = q.z;
    const double r11 = 1.0 - 2.0 * qy * qy - 2.0 * qz * qz;
    const double r12 = 2.0 * qx * qy - 2.0 * w * qz;
    const double r13 = 2.0 * qx * qz + 2.0 * w * qy;
    const double r21 = 2.0 * qx * qy + 2.0 * w * qz;
    const double r22 = 1.0 - 2.0 * qx * qx - 2.0 * qz * qz;
    const double r23 = 2.0 * qy * qz - 2.0 * w * qx;
    const double r31 = 2.0 * qx * qz - 2.0 * w * qy;
    const double r32 = 2.0 * qy * qz + 2.0 * w * qx;
    const double r33 = 1.0 - 2.0 * qx * qx - 2.0 * qy * qy;

    MultiplyBy(r11, r12, r13, r21, r22, r23, r31, r32, r33);
    return *this;
}

#endif
