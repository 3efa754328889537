/*
 * Gives the geometry tests a common set of comparisons, builders and random inputs. The
 * comparisons return gtest assertion results, so a failing EXPECT_TRUE prints both values instead
 * of a bare false. Their tolerance is absolute and applies to each component separately; passing
 * 0.0 demands equal values, though 0.0 and -0.0 still match. The random inputs all draw from one
 * engine per RandomGeometry object, so adding or reordering a draw changes every later value of
 * that object.
 */
#ifndef LEGACY_TESTS_GEOMETRY_TEST_SUPPORT_H
#define LEGACY_TESTS_GEOMETRY_TEST_SUPPORT_H

#include "Matrix.h"
#include "Quaternion.h"
#include "Vector3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <random>

namespace geometry_test {

// Shared tolerance for results that go through trigonometry or iteration.
constexpr double kTol = 1e-12;
constexpr double kPi = 3.141592653589793;
constexpr double kEps = 2.220446049250313e-16; // 2^-52

inline ::testing::AssertionResult VectorNear(const Vector3d& actual, const Vector3d& expected,
                                             double tol = kTol)
{
    // A NaN difference fails these comparisons, so a NaN component is reported as a mismatch even
    // when both sides hold one.
    if (std::fabs(actual.GetX() - expected.GetX()) <= tol &&
        std::fabs(actual.GetY() - expected.GetY()) <= tol &&
        std::fabs(actual.GetZ() - expected.GetZ()) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "(" << actual.GetX() << ", " << actual.GetY() << ", " << actual.GetZ() << ") vs ("
           << expected.GetX() << ", " << expected.GetY() << ", " << expected.GetZ() << ")";
}

// Compares components, not rotations: q and -q describe the same turn but do not match here, so
// callers must settle the sign first.
inline ::testing::AssertionResult QuatNear(const Quat& actual, const Quat& expected,
                                           double tol = kTol)
{
    if (std::fabs(actual.GetW() - expected.GetW()) <= tol &&
        std::fabs(actual.GetX() - expected.GetX()) <= tol &&
        std::fabs(actual.GetY() - expected.GetY()) <= tol &&
        std::fabs(actual.GetZ() - expected.GetZ()) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "(" << actual.GetW() << ", " << actual.GetX() << ", " << actual.GetY() << ", "
           << actual.GetZ() << ") vs (" << expected.GetW() << ", " << expected.GetX() << ", "
           << expected.GetY() << ", " << expected.GetZ() << ")";
}

inline ::testing::AssertionResult MatrixNear(const Matrix& actual, const Matrix& expected,
                                             double tol = kTol)
{
    // Shapes come first because the loops below index both matrices with the bounds of actual.
    if (actual.NRows() != expected.NRows() || actual.NCols() != expected.NCols())
        return ::testing::AssertionFailure() << "shape " << actual.NRows() << "x" << actual.NCols()
                                             << " vs " << expected.NRows() << "x" << expected.NCols();
    // The condition inside is negated rather than written as > tol, so that a NaN difference
    // counts as a failure.
    for (int i = 1; i <= actual.NRows(); ++i)
        for (int j = 1; j <= actual.NCols(); ++j)
            if (!(std::fabs(actual(i, j) - expected(i, j)) <= tol))
                return ::testing::AssertionFailure() << "element (" << i << ", " << j << "): "
                                                     << actual(i, j) << " vs " << expected(i, j);
    return ::testing::AssertionSuccess();
}

// A rows x cols matrix from row-major values.
inline Matrix MakeMatrix(int rows, int cols, std::initializer_list<double> values)
{
    // Only a pointer to the values is passed on, so the list must hold rows * cols numbers.
    Matrix result(rows, cols);
    result.SetValues(values.begin());
    return result;
}

// Rotation by angle about a unit axis, built independently of the library's angle code.
inline Quat AxisQuat(double angle, double ax, double ay, double az)
{
    // A quaternion carries half the angle: a quarter turn about Z gives cos(pi/4) and sin(pi/4),
    // so about (0.7071, 0, 0, 0.7071).
    const double s = std::sin(angle / 2.0);
    return Quat(std::cos(angle / 2.0), s * ax, s * ay, s * az);
}
inline Quat QX(double angle) { return AxisQuat(angle, 1, 0, 0); }
inline Quat QY(double angle) { return AxisQuat(angle, 0, 1, 0); }
inline Quat QZ(double angle) { return AxisQuat(angle, 0, 0, 1); }

// Seeded so that every run checks the same inputs.
class RandomGeometry
{
public:
    explicit RandomGeometry(unsigned seed) : engine(seed) {}

    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); }
    // Both ends are included, unlike Uniform, whose range excludes hi.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }

    Quat UnitQuat()
    {
        // Four independent normal values have no preferred direction, so scaling them to unit
        // length spreads the quaternions evenly over all rotations.
        std::normal_distribution<double> normal;
        Quat q(normal(engine), normal(engine), normal(engine), normal(engine));
        q.Normalize();
        return q;
    }
    Vector3d Vector() { return Vector3d(Uniform(-2, 2), Uniform(-2, 2), Uniform(-2, 2), false); }

private:
    std::mt19937 engine;
};

} // namespace geometry_test

#endif
