#ifndef LEGACY_MATRIX3D_H
#define LEGACY_MATRIX3D_H

#include "Matrix.h"
#include "Quaternion.h"
#include "Vector3d.h"

#include <cassert>

// 3 x 3 rotation matrix. For the matrices built here R·v (v a column) is the
// rotated vector, and the columns are the images of the X, Y and Z axes.
class Matrix3d : public Matrix
{
public:
    // The zero matrix, not the identity.
    Matrix3d() : Matrix(3, 3) {}
    Matrix3d(const Matrix3d& mat) : Matrix(mat) {}
    ~Matrix3d() override {}
    Matrix3d& operator=(const Matrix3d& mat) = default;

    using Matrix::SetColumn;
    using Matrix::SetRow;
    void SetColumn(int column, const Vector3d& v);
    void SetRow(int row, const Vector3d& v);
    Vector3d Column(int column) const;
    Vector3d Row(int row) const;

    // Rodrigues' matrix; the axis is used as given (pass a unit axis).
    void SetRotation(double angle, const Vector3d& axis);
    // Rz(a3)·Ry(a2)·Rx(a1): about X by a1 first, then Y by a2, then Z by a3.
    void SetRotation(double a1, double a2, double a3);
    void SetRotation(const Quat& q) { SetValues(q.RotationMatrix().GetData()); }

    // M <- Q·M with Q the quarter turn about the axis: -90 degrees when the flag
    // is true, +90 degrees when it is false.
    void RotateXBy90(bool negative);
    void RotateYBy90(bool negative);
    void RotateZBy90(bool negative);

private:
    friend class Quat;

    // The nine elements row by row, for the conversions that build a whole matrix.
    Matrix3d(double a11, double a12, double a13, double a21, double a22, double a23, double a31, double a32,
             double a33)
        : Matrix(a11, a12, a13, a21, a22, a23, a31, a32, a33)
    {
    }
};

inline Matrix3d Quat::RotationMatrix() const
{
    // Read once into locals: the stores into the result could otherwise alias
    // the components and force them to be reloaded.
    const double qw = w, qx = x, qy = y, qz = z;
    return Matrix3d(1.0 - 2.0 * qy * qy - 2.0 * qz * qz, 2.0 * qx * qy - 2.0 * qw * qz, 2.0 * qx * qz + 2.0 * qw * qy,
                    2.0 * qx * qy + 2.0 * qw * qz, 1.0 - 2.0 * qx * qx - 2.0 * qz * qz, 2.0 * qy * qz - 2.0 * qw * qx,
                    2.0 * qx * qz - 2.0 * qw * qy, 2.0 * qy * qz + 2.0 * qw * qx, 1.0 - 2.0 * qx * qx - 2.0 * qy * qy);
}

#endif
