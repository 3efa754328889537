#include "Vector3d.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace geometry_test;

namespace {

void ExpectExactly(const Vector3d& v, double x, double y, double z)
{
    EXPECT_EQ(v.GetX(), x);
    EXPECT_EQ(v.GetY(), y);
    EXPECT_EQ(v.GetZ(), z);
}

} // namespace

TEST(Vector3d, ConstructorsNormaliseOnlyWhenAsked)
{
    // The flag routes through Normalize, including its zero-length guard.
    ExpectExactly(Vector3d(), 0, 0, 0);
    ExpectExactly(Vector3d(3, 4, 0, false), 3, 4, 0);
    EXPECT_TRUE(VectorNear(Vector3d(3, 4, 0, true), Vector3d(0.6, 0.8, 0), 4e-16));
    ExpectExactly(Vector3d(0, 0, 0, true), 0, 0, 0);
    ExpectExactly(Vector3d(7.0, false), 7, 7, 7);
    const double third = 1.0 / std::sqrt(3.0);
    EXPECT_TRUE(VectorNear(Vector3d(5.0, true), Vector3d(third, third, third), 4e-16));
    EXPECT_TRUE(VectorNear(Vector3d(-5.0, true), Vector3d(-third, -third, -third), 4e-16));
    ExpectExactly(Vector3d(1e-17, true), 0, 0, 0);
}

TEST(Vector3d, NormalizeHonoursTheEpsilonBoundaries)
{
    // Lengths within epsilon of 1 are left alone; lengths at or below epsilon become zero.
    struct Case { double x; double ex; } cases[] = {
        {1.0 + kEps, 1.0 + kEps}, // |L - 1| == eps: untouched
        {1.0 - kEps / 2, 1.0 - kEps / 2},
        {2.0, 1.0},
        {1e-17, 0.0},
        {kEps, 0.0},               // L == eps is not above eps
        {2 * kEps, 1.0},
        {-3.0, -1.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.x);
        Vector3d v(c.x, 0, 0, false);
        EXPECT_EQ(&v.Normalize(), &v);
        ExpectExactly(v, c.ex, 0, 0);
    }
}

TEST(Vector3d, NormaliseDividesByAnyNonZeroLength)
{
    // Unlike Normalize, normalise scales even a tiny vector and reports the old length.
    Vector3d zero;
    EXPECT_EQ(zero.normalise(), 0.0);
    ExpectExactly(zero, 0, 0, 0);

    Vector3d v(0, 3, 4, false);
    EXPECT_EQ(v.normalise(), 5.0);
    ExpectExactly(v, 0, 0.6, 0.8);

    Vector3d tiny(0, 1e-150, 0, false);
    EXPECT_DOUBLE_EQ(tiny.normalise(), 1e-150);
    EXPECT_TRUE(VectorNear(tiny, Vector3d(0, 1, 0), 4e-16));
}

TEST(Vector3d, ZeroAndEqualityUseAnAbsoluteStrictEpsilon)
{
    // A difference of exactly epsilon already counts; large magnitudes get no relative slack.
    EXPECT_FALSE(Vector3d(kEps, 0, 0, false).IsZero());
    EXPECT_TRUE(Vector3d(kEps / 2, 0, 0, false).IsZero());
    EXPECT_TRUE(Vector3d(0, -kEps / 2, kEps / 2, false).IsZero());
    EXPECT_FALSE(Vector3d(0, 0, -kEps, false).IsZero());

    struct Case { Vector3d a, b; bool equal; } cases[] = {
        {{1, 2, 3}, {1, 2, 3 + 1e-16}, true},
        {{1e6, 0, 0}, {1e6 + 1e-9, 0, 0}, false},
        {{0, 0, 0}, {kEps, 0, 0}, false},
        {{0, 0, 0}, {0, kEps / 2, 0}, true},
        {{0, 0, 0}, {0, 0, -kEps}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.b.GetX() + c.b.GetY() + c.b.GetZ());
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(Vector3d, PlaneAnglesCoverEveryQuadrantAndTheAxes)
{
    // Counter-clockwise from the first axis, with the fixed base angle near the second axis.
    const double pi = kPi;
    struct Case { double p, q, angle; } cases[] = {
        {1, 0, 0},
        {1, 1, pi / 4},
        {0, 1, pi / 2},
        {-1, 1, 3 * pi / 4},
        {-1, 0, pi},
        {-1, -1, 5 * pi / 4},
        {0, -1, 3 * pi / 2},
        {1, -1, 7 * pi / 4},
        {0, 0, pi / 2},
        {-1e-20, 1, 3 * pi / 2}, // pi/2 still gets the +pi correction
        {1e-20, -1, 5 * pi / 2}, // and here +2pi
        {kEps, 1, std::atan(1 / kEps)},
        {std::nan(""), 1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "(" << c.p << ", " << c.q << ")");
        EXPECT_NEAR(Vector3d(c.p, c.q, 9, false).GetAngleXY(), c.angle, kTol);
        EXPECT_NEAR(Vector3d(c.p, 9, c.q, false).GetAngleXZ(), c.angle, kTol);
        EXPECT_NEAR(Vector3d(9, c.p, c.q, false).GetAngleYZ(), c.angle, kTol);
    }
}

TEST(Vector3d, AngleBetweenIsGuardedAndClamped)
{
    // Zero-length operands give 0 and the cosine never leaves acos's domain.
    EXPECT_NEAR(Vector3d(1, 0, 0).GetAngleBetween(Vector3d(-2, 0, 0)), kPi, kTol);
    EXPECT_EQ(Vector3d(1, 0, 0).GetAngleBetween(Vector3d()), 0.0);
    EXPECT_EQ(Vector3d(1e-9, 0, 0).GetAngleBetween(Vector3d(0, 1e-9, 0)), 0.0); // product of lengths < eps
    EXPECT_NEAR(Vector3d(1, 0, 0).GetAngleBetween(Vector3d(0, 3, 0)), kPi / 2, kTol);
    EXPECT_NEAR(Vector3d(1, 1, 0).GetAngleBetween(Vector3d(1, 1, 0)), 0.0, 1e-7);
    // Parallel vectors whose rounded cosine lands above 1 or below -1.
    const Vector3d a(1, 1, 1), b(2, 2, 2);
    EXPECT_GT(a.Dot(b) / (a.Length() * b.Length()), 1.0);
    EXPECT_EQ(a.GetAngleBetween(b), 0.0);
    EXPECT_EQ(a.GetAngleBetween(b * -1.0), kPi);
}

TEST(Vector3d, QuadrantCodesCountZeroAsNonNegative)
{
    // Bit 4 for x >= 0, bit 2 for y >= 0, bit 1 for z >= 0; -0.0 counts as >= 0.
    struct Case { Vector3d v; int code; } cases[] = {
        {{-1, -1, -1}, 0}, {{-1, -1, 1}, 1}, {{-1, 1, -1}, 2}, {{-1, 1, 1}, 3},
        {{1, -1, -1}, 4},  {{1, -1, 1}, 5},  {{1, 1, -1}, 6},  {{1, 1, 1}, 7},
        {{0, 0, 0}, 7},    {{-0.0, 1, -1}, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.v.GetQuadrant(), c.code) << c.v.GetX() << " " << c.v.GetY() << " " << c.v.GetZ();
}

TEST(Vector3d, ProductsAndArithmetic)
{
    // Right-handed cross product and component-wise arithmetic.
    const Vector3d x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    ExpectExactly(x.Cross(y), 0, 0, 1);
    ExpectExactly(y.Cross(z), 1, 0, 0);
    ExpectExactly(z.Cross(x), 0, 1, 0);
    ExpectExactly(Vector3d(1, 2, 3).Cross(Vector3d(4, 5, 6)), -3, 6, -3);
    EXPECT_EQ(Vector3d(1, 2, 3).Dot(Vector3d(4, -5, 6)), 12.0);
    EXPECT_EQ(Vector3d(1, 2, 2).Length(), 3.0);
    EXPECT_EQ(Vector3d(1, 2, 2).SquaredLength(), 9.0);

    Vector3d v(1, 2, 3);
    ExpectExactly(v + Vector3d(1, 1, 1), 2, 3, 4);
    ExpectExactly(v - Vector3d(1, 1, 1), 0, 1, 2);
    ExpectExactly(v * 2.0, 2, 4, 6);
    v += Vector3d(1, 1, 1);
    v -= Vector3d(0, 0, 2);
    v *= -1.0;
    ExpectExactly(v, -2, -3, -2);
    v.InvertY();
    EXPECT_EQ(v.GetY2(), 9.0);
    ExpectExactly(v, -2, 3, -2);
    v.Zero();
    ExpectExactly(v, 0, 0, 0);
}

TEST(Vector3d, SingleAxisRotationsTurnCounterClockwise)
{
    // Seen from the positive end of the axis a positive angle turns counter-clockwise.
    Vector3d v(1, 0, 0);
    v.RotateZ(kPi / 2);
    ExpectExactly(v, std::cos(kPi / 2), 1, 0);
    EXPECT_TRUE(VectorNear(Vector3d(0, 1, 0).NewRotateX(kPi / 2), Vector3d(0, 0, 1)));
    EXPECT_TRUE(VectorNear(Vector3d(0, 0, 1).NewRotateY(kPi / 2), Vector3d(1, 0, 0)));
    EXPECT_TRUE(VectorNear(Vector3d(1, 2, 3).NewRotateZ(kPi), Vector3d(-1, -2, 3)));

    const Vector3d original(1, 2, 3);
    const Vector3d copy(original);
    original.NewRotateX(0.4);
    original.NewRotateY(0.4);
    original.NewRotateZ(0.4);
    original.NewRotate(0.1, 0.2, 0.3);
    ExpectExactly(original, copy.GetX(), copy.GetY(), copy.GetZ());
}

TEST(Vector3d, ThreeAngleRotationTurnsAboutXThenYThenZ)
{
    // Each angle alone matches its single-axis rotation, and the order is X, Y, Z.
    const Vector3d v(0.3, -1.2, 2.5);
    for (double a : {-2.5, -0.7, 0.0, 0.4, 1.9, 3.1})
    {
        SCOPED_TRACE(a);
        EXPECT_TRUE(VectorNear(v.NewRotate(a, 0, 0), v.NewRotateX(a)));
        EXPECT_TRUE(VectorNear(v.NewRotate(0, a, 0), v.NewRotateY(a)));
        EXPECT_TRUE(VectorNear(v.NewRotate(0, 0, a), v.NewRotateZ(a)));
    }
    EXPECT_TRUE(VectorNear(Vector3d(0, 1, 0).NewRotate(kPi / 2, kPi / 2, 0), Vector3d(1, 0, 0)));

    RandomGeometry random(11);
    for (int k = 0; k < 200; ++k)
    {
        const double a1 = random.Uniform(-4, 4), a2 = random.Uniform(-4, 4), a3 = random.Uniform(-4, 4);
        Vector3d stepwise = random.Vector();
        const Vector3d at_once = stepwise.NewRotate(a1, a2, a3);
        stepwise.RotateX(a1);
        stepwise.RotateY(a2);
        stepwise.RotateZ(a3);
        EXPECT_TRUE(VectorNear(at_once, stepwise));
    }
}

TEST(Vector3d, AxisAngleRotation)
{
    // Rodrigues' rotation about a unit axis; the axis is not normalised for the caller.
    const Vector3d v(0.3, -1.2, 2.5);
    for (double a : {-2.0, 0.5, 3.0})
    {
        Vector3d aboutZ(v), aboutX(v), aboutY(v);
        aboutZ.Rotate(a, Vector3d(0, 0, 1));
        aboutX.Rotate(a, Vector3d(1, 0, 0));
        aboutY.Rotate(a, Vector3d(0, 1, 0));
        EXPECT_TRUE(VectorNear(aboutZ, v.NewRotateZ(a)));
        EXPECT_TRUE(VectorNear(aboutX, v.NewRotateX(a)));
        EXPECT_TRUE(VectorNear(aboutY, v.NewRotateY(a)));
    }
    Vector3d x(1, 0, 0);
    x.Rotate(2 * kPi / 3, Vector3d(1, 1, 1, true));
    EXPECT_TRUE(VectorNear(x, Vector3d(0, 1, 0)));

    // A non-unit axis is used as given, so the part along it is scaled.
    Vector3d w(1, 0, 0);
    w.Rotate(kPi, Vector3d(2, 0, 0));
    EXPECT_TRUE(VectorNear(w, Vector3d(7, 0, 0)));
}

TEST(Vector3d, PerpendicularIsAUnitVectorAtRightAngles)
{
    // Works for vectors along any axis and for tiny ones; zero has no direction to avoid.
    RandomGeometry random(5);
    const Vector3d cases[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -3}, {1, 1, 1}, {1e-100, 0, 0},
                              random.Vector(), random.Vector(), random.Vector()};
    for (const auto& v : cases)
    {
        Vector3d p;
        v.Perpendicular(p);
        EXPECT_NEAR(p.Length(), 1.0, kTol);
        EXPECT_NEAR(p.Dot(v) / v.Length(), 0.0, kTol);
    }
    Vector3d p(5, 5, 5);
    Vector3d().Perpendicular(p);
    ExpectExactly(p, 0, 0, 0);
}
