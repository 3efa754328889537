/*
 * Builds 3 x 3 rotation matrices from an axis and angle or from three angles, exchanges rows and
 * columns with vectors, and applies quarter turns. The SetRotation forms overwrite all nine
 * elements, while the quarter turns premultiply whatever the matrix already holds. Rotating a
 * vector by a matrix reads the vector as a row.
 */
#include "Matrix3d.h"

#include <cmath>

void Matrix3d::SetColumn(int column, const Vector3d& v)
{
    assert(column >= 1 && column <= 3);
    (*this)(1, column) = v.GetX();
    (*this)(2, column) = v.GetY();
    (*this)(3, column) = v.GetZ();
}

void Matrix3d::SetRow(int row, const Vector3d& v)
{
    assert(row >= 1 && row <= 3);
    (*this)(row, 1) = v.GetX();
    (*this)(row, 2) = v.GetY();
    (*this)(row, 3) = v.GetZ();
}

Vector3d Matrix3d::Column(int column) const
{
    // The base call must be qualified, as this class's own Column hides it; it yields a 3 x 1
    // matrix.
    const Matrix values = Matrix::Column(column);
    return Vector3d(values(1, 1), values(2, 1), values(3, 1), false);
}

Vector3d Matrix3d::Row(int row) const
{
    const Matrix values = Matrix::Row(row);
    return Vector3d(values(1, 1), values(1, 2), values(1, 3), false);
}

void Matrix3d::SetRotation(double angle, const Vector3d& axis)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    const double u = axis.GetX(), v = axis.GetY(), w = axis.GetZ();
    const double values[9] = {
        c + t * u * u,     t * u * v - s * w, t * u * w + s * v,
        t * u * v + s * w, c + t * v * v,     t * v * w - s * u,
        t * u * w - s * v, t * v * w + s * u, c + t * w * w,
    };
    SetValues(values);
}

void Matrix3d::SetRotation(double a1, double a2, double a3)
{
    const double c1 = std::cos(a1), s1 = std::sin(a1);
    const double c2 = std::cos(a2), s2 = std::sin(a2);
    const double c3 = std::cos(a3), s3 = std::sin(a3);
    const double values[9] = {
        c2 * c3, s1 * s2 * c3 - c1 * s3, c1 * s2 * c3 + s1 * s3,
        c2 * s3, s1 * s2 * s3 + c1 * c3, c1 * s2 * s3 - s1 * c3,
        -s2,     s1 * c2,                c1 * c2,
    };
    SetValues(values);
}

namespace {

Vector3d Negated(Vector3d v)
{
    v.InvertX();
    v.InvertY();
    v.InvertZ();
    return v;
}

} // namespace

// A quarter turn just exchanges two rows and flips one sign, so no sine or cosine is needed. Both
// rows are copied first because the first SetRow overwrites one of them.
void Matrix3d::RotateXBy90(bool negative)
{
    const Vector3d row2 = Row(2);
    const Vector3d row3 = Row(3);
    SetRow(2, negative ? row3 : Negated(row3));
    SetRow(3, negative ? Negated(row2) : row2);
}

void Matrix3d::RotateYBy90(bool negative)
{
    const Vector3d row1 = Row(1);
    const Vector3d row3 = Row(3);
    SetRow(1, negative ? Negated(row3) : row3);
    SetRow(3, negative ? row1 : Negated(row1));
}

void Matrix3d::RotateZBy90(bool negative)
{
    const Vector3d row1 = Row(1);
    const Vector3d row2 = Row(2);
    SetRow(1, negative ? row2 : Negated(row2));
    SetRow(2, negative ? Negated(row1) : row1);
}

// Computes v·M, which equals the transpose of M times v as a column, so a rotation matrix turns
// the vector the opposite way to R·v. With +90 degrees about Z, (1, 0, 0) becomes (0, -1, 0).
Vector3d& Vector3d::Rotate(const Matrix3d& mat)
{
    const double newX = x * mat(1, 1) + y * mat(2, 1) + z * mat(3, 1);
    const double newY = x * mat(1, 2) + y * mat(2, 2) + z * mat(3, 2);
    const double newZ = x * mat(1, 3) + y * mat(2, 3) + z * mat(3, 3);
    x = newX;
    y = newY;
    z = newZ;
    return *this;
}
