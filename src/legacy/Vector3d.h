#ifndef LEGACY_VECTOR3D_H
#define LEGACY_VECTOR3D_H

#include <cmath>
#include <limits>

class Quat;
class Matrix3d;

// Three-component vector in a right-handed Cartesian frame. Angles are radians.
//
// The small operations live in this header so that callers in other files can
// inline them; results are the same as if they were called out of line.
class Vector3d
{
public:
    // The one absolute tolerance of the library (2^-52). It is never scaled by
    // the magnitude of the values compared.
    static constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

    Vector3d() : x(0.0), y(0.0), z(0.0) {}
    Vector3d(double newX, double newY, double newZ, bool normalise = false)
        : x(newX), y(newY), z(newZ)
    {
        if (normalise)
            Normalize();
    }
    Vector3d(double value, bool normalise) : x(value), y(value), z(value)
    {
        if (normalise)
            Normalize();
    }
    Vector3d(const Vector3d& v) : x(v.x), y(v.y), z(v.z) {}
    virtual ~Vector3d() {}

    Vector3d& operator=(const Vector3d& v)
    {
        x = v.x;
        y = v.y;
        z = v.z;
        return *this;
    }

    double GetX() const { return x; }
    double GetY() const { return y; }
    double GetZ() const { return z; }
    double GetX2() const { return x * x; }
    double GetY2() const { return y * y; }
    double GetZ2() const { return z * z; }
    void SetX(double value) { x = value; }
    void SetY(double value) { y = value; }
    void SetZ(double value) { z = value; }
    void Zero() { x = y = z = 0.0; }
    void InvertX() { x = -x; }
    void InvertY() { y = -y; }
    void InvertZ() { z = -z; }

    double SquaredLength() const { return x * x + y * y + z * z; }
    double Length() const { return std::sqrt(SquaredLength()); }
    double Dot(const Vector3d& v) const { return x * v.x + y * v.y + z * v.z; }
    Vector3d Cross(const Vector3d& v) const
    {
        return Vector3d(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x, false);
    }

    // Divides by the exact length (any non-zero length); returns the length before.
    double normalise();
    // Scales to unit length unless already within the tolerance of it; a vector
    // no longer than the tolerance becomes exactly zero instead of blowing up.
    Vector3d& Normalize();

    bool IsZero() const
    {
        return std::fabs(x) < kEpsilon && std::fabs(y) < kEpsilon && std::fabs(z) < kEpsilon;
    }
    bool operator==(const Vector3d& v) const
    {
        return std::fabs(x - v.x) < kEpsilon && std::fabs(y - v.y) < kEpsilon &&
               std::fabs(z - v.z) < kEpsilon;
    }
    bool operator!=(const Vector3d& v) const { return !(*this == v); }

    // Counter-clockwise angle of the projection into a plane, from its first axis, in [0, 2*pi).
    double GetAngleXY() const { return PlaneAngle(x, y); }
    double GetAngleXZ() const { return PlaneAngle(x, z); }
    double GetAngleYZ() const { return PlaneAngle(y, z); }
    // Angle in [0, pi]; 0 when either vector has (near) zero length.
    double GetAngleBetween(Vector3d v) const;
    // Octant code 4*[x >= 0] + 2*[y >= 0] + [z >= 0].
    int GetQuadrant() const { return 4 * (x >= 0.0) + 2 * (y >= 0.0) + (z >= 0.0); }

    Vector3d operator+(const Vector3d& v) const { return Vector3d(x + v.x, y + v.y, z + v.z, false); }
    Vector3d operator-(const Vector3d& v) const { return Vector3d(x - v.x, y - v.y, z - v.z, false); }
    Vector3d operator*(double s) const { return Vector3d(x * s, y * s, z * s, false); }
    Vector3d& operator+=(const Vector3d& v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    Vector3d& operator-=(const Vector3d& v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        return *this;
    }
    Vector3d& operator*=(double s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }

    // Rotations about the fixed axes; a positive angle turns counter-clockwise
    // when looking from the positive end of the axis towards the origin.
    void RotateX(double angle);
    void RotateY(double angle);
    void RotateZ(double angle);
    Vector3d NewRotateX(double angle) const;
    Vector3d NewRotateY(double angle) const;
    Vector3d NewRotateZ(double angle) const;
    // About X by a1 first, then Y by a2, then Z by a3 (fixed axes).
    void Rotate(double a1, double a2, double a3);
    Vector3d NewRotate(double a1, double a2, double a3) const;
    // About an axis through the origin; the axis is used as given (pass a unit axis).
    void Rotate(double angle, const Vector3d& axis);
    // v = R(q)·v for a unit quaternion (defined in Quaternion.h).
    inline Vector3d& Rotate(const Quat& q);
    // The vector taken as a row times the matrix, i.e. transpose(M)·v.
    Vector3d& Rotate(const Matrix3d& mat);

    // Writes a unit vector perpendicular to this one into result; (0, 0, 0)
    // when this vector is zero.
    void Perpendicular(Vector3d& result) const;

private:
    static double PlaneAngle(double p, double q);

    // Replaces the vector by R·v, R given row by row; every entry is read
    // from the old components.
    void MultiplyBy(double r11, double r12, double r13, double r21, double r22, double r23, double r31, double r32,
                    double r33)
    {
        const double newX = r11 * x + r12 * y + r13 * z;
        const double newY = r21 * x + r22 * y + r23 * z;
        const double newZ = r31 * x + r32 * y + r33 * z;
        x = newX;
        y = newY;
        z = newZ;
    }

    double x;
    double y;
    double z;
};

// Vector3d::Rotate(const Quat&) is defined there, so that it can be inlined too.
#include "Quaternion.h"

#endif
