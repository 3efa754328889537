/*
 * Exercises Quat through googletest: construction, comparison, normalising and inverting, the
 * Hamilton product, and conversion to and from axis-angle and three-angle forms. Exact results go
 * through ExpectExactly, rounded ones through QuatNear, VectorNear or EXPECT_NEAR. The conversion
 * tests build a quaternion from known angles and read them back, or compare it with a product of
 * single-axis rotations. Together they pin down the order of composition and the behaviour near
 * singular angles, which callers depend on.
 */
#include "Quaternion.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace geometry_test;

namespace {

// Takes the scalar part first. The comparison is exact, except that -0.0 counts as equal to 0.0,
// which matters for negated zero components.
void ExpectExactly(const Quat& q, double w, double x, double y, double z)
{
    EXPECT_EQ(q.GetW(), w);
    EXPECT_EQ(q.GetX(), x);
    EXPECT_EQ(q.GetY(), y);
    EXPECT_EQ(q.GetZ(), z);
}

} // namespace

TEST(Quat, ConstructionAndAccess)
{
    // The default is the identity; the vector form copies components without trigonometry.
    const Quat identity;
    ExpectExactly(identity, 1, 0, 0, 0);
    EXPECT_TRUE(identity.IsUnit());
    EXPECT_TRUE(VectorNear(identity.GetXAxis(), Vector3d(1, 0, 0), 0.0));

    ExpectExactly(Quat(1, 2, 3, 4), 1, 2, 3, 4);
    // The first argument is stored as it is, not treated as an angle: 0.5 stays 0.5.
    ExpectExactly(Quat(0.5, Vector3d(2, 3, 4)), 0.5, 2, 3, 4);
    Quat q;
    q.Set(9, Vector3d(8, 7, 6));
    ExpectExactly(q, 9, 8, 7, 6);
    EXPECT_EQ(q.GetLengthSquared(), 81.0 + 64 + 49 + 36);
    // This is the square of x, 8 * 8, not a second x component.
    EXPECT_EQ(q.GetX2(), 64.0);
    q.SetIdentity();
    ExpectExactly(q, 1, 0, 0, 0);
    q = Quat(1, 2, 3, 4);
    ExpectExactly(q, 1, 2, 3, 4);
}

TEST(Quat, EqualityAndUnitTestsUseAStrictEpsilon)
{
    // q and -q differ; the unit test is on the squared length.
    EXPECT_TRUE(Quat(1, 0, 0, 0) == Quat(1, 0, 0, 1e-16));
    // Both stand for the same rotation, yet they compare unequal because the test works on
    // components.
    EXPECT_FALSE(Quat(1, 0, 0, 0) == Quat(-1, 0, 0, 0));
    EXPECT_FALSE(Quat(1, 0, 0, 0) == Quat(1, kEps, 0, 0));
    EXPECT_TRUE(Quat(1, 0, 0, 0) != Quat(1, 0, 1e-9, 0));

    struct Case { Quat q; bool unit; } cases[] = {
        {Quat(0.5, 0.5, 0.5, 0.5), true},
        {Quat(0, 0, 0, 1), true},
        {Quat(1 + kEps, 0, 0, 0), false},      // squared length exceeds 1 by about 2 eps
        {Quat(1 - kEps / 2, 0, 0, 0), false},  // squared length falls short by exactly eps
        {Quat(2, 0, 0, 0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.q.IsUnit(), c.unit) << c.q.GetW();
}

TEST(Quat, NormalizeInvertAndConjugate)
{
    // Invert divides by the squared length; neither it nor Normalize guards zero.
    Quat q(2, 0, 0, 0);
    q.Normalize();
    ExpectExactly(q, 1, 0, 0, 0);
    Quat r(0, 3, 0, 4);
    r.Normalize();
    // The length is 5, giving 3/5 and 4/5; neither is exact in binary, hence the small tolerance.
    EXPECT_TRUE(QuatNear(r, Quat(0, 0.6, 0, 0.8), 4e-16));

    Quat inverse(1, 1, 0, 0);
    inverse.Invert();
    // The squared length is 2, so the conjugate (1, -1, 0, 0) is halved.
    ExpectExactly(inverse, 0.5, -0.5, 0, 0);
    Quat conjugate(1, 2, 3, 4);
    conjugate.Conjugate();
    ExpectExactly(conjugate, 1, -2, -3, -4);

    RandomGeometry random(3);
    for (int k = 0; k < 50; ++k)
    {
        // Scaling away from unit length separates Invert from Conjugate: for length 3 the product
        // with the mere conjugate would be 9, not 1.
        const Quat p = random.UnitQuat() * random.Uniform(0.1, 3.0);
        Quat pInverse(p);
        pInverse.Invert();
        EXPECT_TRUE(QuatNear(p * pInverse, Quat()));
        // The product is not commutative, so the inverse is checked on both sides.
        EXPECT_TRUE(QuatNear(pInverse * p, Quat()));
    }

    Quat zero(0, 0, 0, 0), zeroInverse(0, 0, 0, 0);
    zero.Normalize();
    zeroInverse.Invert();
    // Both divide zero by zero here, so a caller that may hold a zero quaternion has to test for
    // it first.
    EXPECT_TRUE(std::isnan(zero.GetW()));
    EXPECT_TRUE(std::isnan(zeroInverse.GetX()));
}

TEST(Quat, AlgebraFollowsHamilton)
{
    // i·j = k, products compose same-axis angles, and the right operand acts first.
    ExpectExactly(Quat(0, 1, 0, 0) * Quat(0, 0, 1, 0), 0, 0, 0, 1);
    ExpectExactly(Quat(0, 0, 1, 0) * Quat(0, 1, 0, 0), 0, 0, 0, -1);
    ExpectExactly(Quat(0, 0, 1, 0) * Quat(0, 0, 0, 1), 0, 1, 0, 0);
    ExpectExactly(Quat(0, 1, 0, 0) * Quat(0, 1, 0, 0), -1, 0, 0, 0);
    // The scalar part is 5 - 12 - 21 - 32 = -60 and x is 1*6 + 2*5 + 3*8 - 4*7 = 12.
    ExpectExactly(Quat(1, 2, 3, 4) * Quat(5, 6, 7, 8), -60, 12, 30, 24);

    EXPECT_TRUE(QuatNear(QX(0.4) * QX(1.1), QX(1.5)));
    EXPECT_FALSE(QZ(kPi / 2) * QX(kPi / 2) == QX(kPi / 2) * QZ(kPi / 2));
    // The X turn acts first and takes (0, 1, 0) to (0, 0, 1), which the Z turn leaves alone. In
    // the other order Z takes it to (-1, 0, 0), which the X turn leaves alone.
    EXPECT_TRUE(VectorNear((QZ(kPi / 2) * QX(kPi / 2)) * Vector3d(0, 1, 0), Vector3d(0, 0, 1)));
    EXPECT_TRUE(VectorNear((QX(kPi / 2) * QZ(kPi / 2)) * Vector3d(0, 1, 0), Vector3d(-1, 0, 0)));

    ExpectExactly(Quat(1, 2, 3, 4) + Quat(0.5, 1, 1, 1), 1.5, 3, 4, 5);
    ExpectExactly(Quat(1, 2, 3, 4) - Quat(0.5, 1, 1, 1), 0.5, 1, 2, 3);
    ExpectExactly(Quat(1, 2, 3, 4) * 2.0, 2, 4, 6, 8);
}

TEST(Quat, AxisAngleRoundTrip)
{
    // GetToVector3 inverts SetFromVector3, but passes the raw vector part through near the identity.
    Quat q;
    q.SetFromVector3(kPi / 2, Vector3d(1, 0, 0));
    EXPECT_TRUE(QuatNear(q, QX(kPi / 2), 0.0));

    // The returned angle is not negative: a turn of -2 about Z comes back as 2 about the opposite
    // axis. The identity yields a zero axis, so callers cannot count on a unit axis for tiny
    // turns.
    struct Case { Quat q; double angle; Vector3d axis; double tol; } cases[] = {
        {Quat(), 0.0, Vector3d(0, 0, 0), 0.0},
        {QX(kPi / 2), kPi / 2, Vector3d(1, 0, 0), kTol},
        {QZ(-2.0), 2.0, Vector3d(0, 0, -1), kTol},
        {AxisQuat(1.3, 0.6, 0, 0.8), 1.3, Vector3d(0.6, 0, 0.8), kTol},
        {QX(1e-3), 1e-3, Vector3d(1, 0, 0), 1e-8},
        // sin(5e-6) is below the 5e-5 threshold: the axis is the unscaled vector part.
        {QX(1e-5), 1e-5, Vector3d(std::sin(5e-6), 0, 0), 1e-8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.angle);
        // Starting values that no case expects, so an output that is never written fails the
        // check.
        double angle = -1;
        Vector3d axis(9, 9, 9);
        c.q.GetToVector3(angle, axis);
        EXPECT_NEAR(angle, c.angle, c.tol);
        EXPECT_TRUE(VectorNear(axis, c.axis, c.tol));
    }
}

TEST(Quat, SingleAxisAnglesRoundTripWithBothFlagForms)
{
    // getRoll/getPitch recover any angle in (-pi, pi]; getYaw(false) only within [-pi/2, pi/2].
    for (double theta : {-3.0, -2.0, -kPi / 2, -0.3, 0.0, 0.5, 1.5, 2.9, kPi})
    {
        SCOPED_TRACE(theta);
        Quat aboutX, aboutY, aboutZ;
        aboutX.SetFromAngles(theta, 0, 0);
        aboutY.SetFromAngles(0, theta, 0);
        aboutZ.SetFromAngles(0, 0, theta);
        EXPECT_TRUE(QuatNear(aboutX, QX(theta)));
        EXPECT_TRUE(QuatNear(aboutY, QY(theta)));
        EXPECT_TRUE(QuatNear(aboutZ, Quat(std::cos(theta / 2), 0, 0, std::sin(theta / 2)), 0.0));

        EXPECT_NEAR(aboutZ.getRoll(true), theta, 1e-9);
        EXPECT_NEAR(aboutZ.getRoll(false), theta, 1e-9);
        EXPECT_NEAR(aboutX.getPitch(true), theta, 1e-9);
        EXPECT_NEAR(aboutX.getPitch(false), theta, 1e-9);
        EXPECT_NEAR(aboutY.getYaw(true), theta, 1e-9);
        // The sine of an angle and of pi minus that angle are equal, so an arcsine folds larger
        // angles back: 2.9 becomes about 0.24 and -2 becomes about -1.14.
        const double folded = std::fabs(theta) <= kPi / 2 ? theta : std::copysign(kPi, theta) - theta;
        // An arcsine is steep near its ends, where a rounding error in the sine grows, so the
        // tolerance is wider than for the other angles.
        EXPECT_NEAR(aboutY.getYaw(false), folded, 1e-7);
    }
    EXPECT_NEAR(QY(3.0).getYaw(false), kPi - 3.0, kTol);
}

TEST(Quat, FlagFormsDifferOffASingleAxis)
{
    // On (1, 1, 1, 0)/sqrt(3) the two pitch forms disagree, as their formulas do; roll agrees.
    Quat q(1, 1, 1, 0);
    q.Normalize();
    // atan(2) is the direction of the point (1/3, 2/3), and pi - atan(2) that of (-1/3, 2/3). The
    // two pitch forms thus agree on the sine side and differ in the sign of the cosine side.
    EXPECT_NEAR(q.getPitch(true), std::atan(2.0), kTol);
    EXPECT_NEAR(q.getPitch(false), kPi - std::atan(2.0), kTol);
    EXPECT_NEAR(q.getRoll(true), std::atan(2.0), kTol);
    EXPECT_NEAR(q.getRoll(false), std::atan(2.0), kTol);
    EXPECT_NEAR(q.getYaw(true), kPi - std::atan(2.0), kTol);
    EXPECT_NEAR(q.getYaw(false), std::asin(2.0 / 3.0), kTol);
}

TEST(Quat, GetAnglesDecomposesYThenZThenX)
{
    // Regular cases recover (Y, Z, X); at +-90 degrees about Z the singular branches fold X into Y.
    struct Case { Quat q; double first, second, third; } cases[] = {
        {QY(0.3) * QZ(0.2) * QX(0.1), 0.3, 0.2, 0.1},
        {QY(-2.0) * QZ(-1.0) * QX(2.5), -2.0, -1.0, 2.5},
        {QZ(1.55), 0.0, 1.55, 0.0},              // t just below the threshold
        {QZ(kPi / 2), 0.0, kPi / 2, 0.0},        // t = 0.5
        {QY(0.4) * QZ(kPi / 2), 0.4, kPi / 2, 0.0},
        {QY(0.4) * QZ(-kPi / 2), 0.4, -kPi / 2, 0.0},
        {QY(0.4) * QZ(kPi / 2) * QX(0.3), 0.7, kPi / 2, 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.first << " " << c.second << " " << c.third);
        double first = 9, second = 9, third = 9;
        c.q.GetAngles(first, second, third);
        EXPECT_NEAR(first, c.first, 1e-9);
        EXPECT_NEAR(second, c.second, 1e-9);
        EXPECT_NEAR(third, c.third, 1e-9);
    }
}

TEST(Quat, ThreeAngleBuildersComposeInTheirOrder)
{
    // SetFromAngles is qZ·qY·qX, SFA2XYZ is qX·qY·qZ and SFA2XZY is qX·qZ·q-Y.
    RandomGeometry random(17);
    for (int k = 0; k < 50; ++k)
    {
        const double a = random.Uniform(-3, 3), b = random.Uniform(-3, 3), c = random.Uniform(-3, 3);
        Quat fromAngles, xyz, xzy;
        fromAngles.SetFromAngles(a, b, c);
        xyz.SFA2XYZ(a, b, c);
        xzy.SFA2XZY(a, b, c);
        EXPECT_TRUE(QuatNear(fromAngles, QZ(c) * QY(b) * QX(a)));
        EXPECT_TRUE(QuatNear(xyz, QX(a) * QY(b) * QZ(c)));
        // The second argument turns about Z and the third about Y with its sign reversed, unlike
        // the other two builders.
        EXPECT_TRUE(QuatNear(xzy, QX(a) * QZ(b) * QY(-c)));
    }

    Quat xyz, aboutX;
    xyz.SFA2XYZ(0.7, 0, 0);
    aboutX.SetFromVector3(0.7, Vector3d(1, 0, 0));
    // With two angles at zero their factors are the identity, so the result must meet the strict
    // epsilon of == and not just a tolerance.
    EXPECT_TRUE(xyz == aboutX);
    Quat xzy;
    xzy.SFA2XZY(0, 0, 0.7);
    EXPECT_TRUE(xzy == QY(-0.7));
}
