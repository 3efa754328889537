// The small operations are written for speed (inlined, unrolled, built in
// place). Here they are held bit for bit to plain code that follows the
// formulas step by step, over random values and the values where rounding,
// signed zeros, underflow, overflow and NaN show a changed order of operations.

#include "Matrix.h"
#include "Matrix3d.h"
#include "Quaternion.h"
#include "Vector3d.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace geometry_test;

namespace {

// Equal bits; any two NaNs count as equal, since which operand's payload an
// operation passes on is not part of the result.
bool SameBits(double a, double b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult SameBits(const double* actual, const double* expected, int count)
{
    for (int k = 0; k < count; ++k)
        if (!SameBits(actual[k], expected[k]))
            return ::testing::AssertionFailure() << "element " << k << ": " << actual[k] << " vs " << expected[k];
    return ::testing::AssertionSuccess();
}

// Mostly ordinary values, sometimes one of the values that tell orders of
// operations apart.
class Values
{
public:
    explicit Values(unsigned seed) : random(seed) {}

    double Next()
    {
        static const double special[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 9007199254740992.0, -9007199254740993.0,
            std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min(),
            1e-160, -3e-170, // squares and products underflow
            1e160, -2e200,   // squares and products overflow
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(),
        };
        constexpr int kSpecial = static_cast<int>(sizeof special / sizeof special[0]);
        if (random.Int(0, 3) == 0)
            return special[random.Int(0, kSpecial - 1)];
        return random.Uniform(-1.0, 1.0) * std::ldexp(1.0, random.Int(-4, 4));
    }

    Quat NextQuat()
    {
        if (random.Int(0, 1) == 0)
            return random.UnitQuat();
        const double w = Next(), x = Next(), y = Next();
        return Quat(w, x, y, Next());
    }

private:
    RandomGeometry random;
};

// p·q with the Hamilton formulas.
void PlainProduct(const Quat& p, const Quat& q, double out[4])
{
    const double pw = p.GetW(), px = p.GetX(), py = p.GetY(), pz = p.GetZ();
    const double qw = q.GetW(), qx = q.GetX(), qy = q.GetY(), qz = q.GetZ();
    out[0] = pw * qw - px * qx - py * qy - pz * qz;
    out[1] = pw * qx + px * qw + py * qz - pz * qy;
    out[2] = pw * qy - px * qz + py * qw + pz * qx;
    out[3] = pw * qz + px * qy - py * qx + pz * qw;
}

// R(q), row by row, into a zero matrix through the checked element access.
Matrix3d PlainRotationMatrix(const Quat& q)
{
    const double w = q.GetW(), x = q.GetX(), y = q.GetY(), z = q.GetZ();
    Matrix3d r;
    r(1, 1) = 1.0 - 2.0 * y * y - 2.0 * z * z;
    r(1, 2) = 2.0 * x * y - 2.0 * w * z;
    r(1, 3) = 2.0 * x * z + 2.0 * w * y;
    r(2, 1) = 2.0 * x * y + 2.0 * w * z;
    r(2, 2) = 1.0 - 2.0 * x * x - 2.0 * z * z;
    r(2, 3) = 2.0 * y * z - 2.0 * w * x;
    r(3, 1) = 2.0 * x * z - 2.0 * w * y;
    r(3, 2) = 2.0 * y * z + 2.0 * w * x;
    r(3, 3) = 1.0 - 2.0 * x * x - 2.0 * y * y;
    return r;
}

// R(q)·v.
void PlainRotate(const Quat& q, const Vector3d& v, double out[3])
{
    const Matrix3d r = PlainRotationMatrix(q);
    const double in[3] = {v.GetX(), v.GetY(), v.GetZ()};
    for (int i = 1; i <= 3; ++i)
        out[i - 1] = r(i, 1) * in[0] + r(i, 2) * in[1] + r(i, 3) * in[2];
}

// Each element summed from 0 in increasing k.
Matrix PlainProduct(const Matrix& a, const Matrix& b)
{
    Matrix c(a.NRows(), b.NCols());
    for (int i = 1; i <= a.NRows(); ++i)
        for (int j = 1; j <= b.NCols(); ++j)
        {
            double sum = 0.0;
            for (int k = 1; k <= a.NCols(); ++k)
                sum += a(i, k) * b(k, j);
            c(i, j) = sum;
        }
    return c;
}

} // namespace

TEST(FastPaths, QuaternionOperationsMatchPlainCodeBitForBit)
{
    Values values(12);
    for (int trial = 0; trial < 20000; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Quat p = values.NextQuat(), q = values.NextQuat();
        const Vector3d v(values.Next(), values.Next(), values.Next(), false);

        const Quat product = p * q;
        double expected[4];
        PlainProduct(p, q, expected);
        const double productValues[4] = {product.GetW(), product.GetX(), product.GetY(), product.GetZ()};
        ASSERT_TRUE(SameBits(productValues, expected, 4)) << "p·q";

        Vector3d rotated(v);
        rotated.Rotate(q);
        PlainRotate(q, v, expected);
        const double rotatedValues[3] = {rotated.GetX(), rotated.GetY(), rotated.GetZ()};
        ASSERT_TRUE(SameBits(rotatedValues, expected, 3)) << "Rotate(q)";

        const Matrix3d matrix = q.RotationMatrix();
        ASSERT_EQ(matrix.NRows(), 3);
        ASSERT_EQ(matrix.NCols(), 3);
        ASSERT_TRUE(SameBits(matrix.GetData(), PlainRotationMatrix(q).GetData(), 9)) << "RotationMatrix()";
        Matrix3d viaSet;
        viaSet.SetRotation(q);
        ASSERT_TRUE(SameBits(viaSet.GetData(), matrix.GetData(), 9)) << "SetRotation(q)";
    }
}

TEST(FastPaths, ThreeByThreeProductMatchesPlainCodeBitForBit)
{
    Values values(13);
    for (int trial = 0; trial < 20000; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Matrix3d a, b;
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 3; ++j)
            {
                a(i, j) = values.Next();
                b(i, j) = values.Next();
            }
        const Matrix product = a * b;
        ASSERT_EQ(product.NRows(), 3);
        ASSERT_EQ(product.NCols(), 3);
        ASSERT_TRUE(SameBits(product.GetData(), PlainProduct(a, b).GetData(), 9));
        // A 3 x 3 result that is assigned and copied on keeps its elements.
        Matrix kept(2, 5);
        kept = a * b;
        ASSERT_TRUE(SameBits(Matrix(kept).GetData(), product.GetData(), 9));
    }
}
