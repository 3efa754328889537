/*
 * Checks 3 x 3 matrices against quaternions and vectors, so that the different ways to express one
 * rotation agree in direction, order and sign. Small cases with known numbers fix the conventions
 * first; seeded random cases then compare the forms with each other. Apply serves as the reference
 * for a matrix times a column vector, written out element by element. The recurring distinction is
 * that a quaternion turns a vector by R, while Vector3d::Rotate with a matrix turns it by the
 * transpose of R.
 */
#include "Matrix3d.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace geometry_test;

namespace {

// M·v with v as a column.
Vector3d Apply(const Matrix& mat, const Vector3d& v)
{
    return Vector3d(mat(1, 1) * v.GetX() + mat(1, 2) * v.GetY() + mat(1, 3) * v.GetZ(),
                    mat(2, 1) * v.GetX() + mat(2, 2) * v.GetY() + mat(2, 3) * v.GetZ(),
                    mat(3, 1) * v.GetX() + mat(3, 2) * v.GetY() + mat(3, 3) * v.GetZ(), false);
}

Matrix3d AxisMatrix(double angle, const Vector3d& axis)
{
    Matrix3d r;
    r.SetRotation(angle, axis);
    return r;
}

// Takes nine values row by row; the count is not checked, since only a pointer is handed on.
Matrix3d FromRows(std::initializer_list<double> values)
{
    Matrix3d r;
    r.SetValues(values.begin());
    return r;
}

Matrix Identity3()
{
    Matrix3d r;
    r.SetIdentity();
    return r;
}

} // namespace

TEST(Matrix3d, ConstructionRowsAndColumns)
{
    // Starts as zeros (not the identity); rows and columns go in and out as vectors.
    EXPECT_TRUE(MatrixNear(Matrix3d(), Matrix(3, 3), 0.0));
    Matrix3d identity;
    identity.SetIdentity();
    EXPECT_TRUE(VectorNear(identity.Row(2), Vector3d(0, 1, 0), 0.0));

    Matrix3d m;
    m.SetRow(1, Vector3d(1, 2, 3));
    // Row 1 and column 3 share element (1, 3), so the 7 written here replaces the 3 from the row,
    // and row 1 reads back as (1, 2, 7).
    m.SetColumn(3, Vector3d(7, 8, 9));
    EXPECT_TRUE(MatrixNear(m, FromRows({1, 2, 7, 0, 0, 8, 0, 0, 9}), 0.0));
    EXPECT_TRUE(VectorNear(m.Column(3), Vector3d(7, 8, 9), 0.0));
    EXPECT_TRUE(VectorNear(m.Row(1), Vector3d(1, 2, 7), 0.0));

    const Matrix3d copy(m);
    // Changing the source after copying shows that the copy holds its own elements.
    m(1, 1) = -5;
    EXPECT_EQ(copy(1, 1), 1.0);
    Matrix3d assigned;
    assigned = copy;
    EXPECT_TRUE(MatrixNear(assigned, copy, 0.0));
}

TEST(Matrix3d, QuarterTurnsMultiplyFromTheLeft)
{
    // RotateNBy90(flag) is M <- Q·M with Q a -90 degree turn for true and +90 for false.
    const Matrix3d general = FromRows({1, 2, 3, 4, 5, 6, 7, 8, 10});
    // The member pointer lets one loop body run all three turns, each paired with the axis its
    // reference matrix is built from.
    struct Turn { const char* name; void (Matrix3d::*rotate)(bool); Vector3d axis; };
    const Turn turns[] = {{"X", &Matrix3d::RotateXBy90, Vector3d(1, 0, 0)},
                          {"Y", &Matrix3d::RotateYBy90, Vector3d(0, 1, 0)},
                          {"Z", &Matrix3d::RotateZBy90, Vector3d(0, 0, 1)}};
    for (const auto& turn : turns)
    {
        for (bool negative : {true, false})
        {
            SCOPED_TRACE(::testing::Message() << turn.name << " " << negative);
            Matrix q = AxisMatrix(negative ? -kPi / 2 : kPi / 2, turn.axis);
            // The cosine of the rounded pi/2 is about 6e-17, not 0. Rounding leaves exact 0, 1 and
            // -1 entries, which the zero tolerance below relies on.
            for (int k = 0; k < 9; ++k)
                q.GetData()[k] = std::round(q.GetData()[k]);
            // The identity commutes with Q and so cannot tell Q·M from M·Q; the general matrix
            // can.
            for (const Matrix3d& start : {general, FromRows({1, 0, 0, 0, 1, 0, 0, 0, 1})})
            {
                Matrix3d turned(start);
                (turned.*turn.rotate)(negative);
                EXPECT_TRUE(MatrixNear(turned, q * start, 0.0));
            }
        }
    }

    Matrix3d identity;
    identity.SetIdentity();
    Matrix3d z = identity;
    z.RotateZBy90(false);
    // Written-out entries fix the sense of the turn without relying on SetRotation, which built
    // the reference matrices above.
    EXPECT_TRUE(MatrixNear(z, FromRows({0, -1, 0, 1, 0, 0, 0, 0, 1}), 0.0));
    z = identity;
    z.RotateZBy90(true);
    EXPECT_TRUE(MatrixNear(z, FromRows({0, 1, 0, -1, 0, 0, 0, 0, 1}), 0.0));
    // Two quarter turns about X make a half turn, which negates the Y and Z rows and leaves X
    // alone.
    Matrix3d x = identity;
    x.RotateXBy90(false);
    x.RotateXBy90(false);
    EXPECT_TRUE(MatrixNear(x, FromRows({1, 0, 0, 0, -1, 0, 0, 0, -1}), 0.0));
}

TEST(Matrix3d, RotatingVectorsByQuaternionAndMatrix)
{
    // R·v for quaternions; the matrix form takes the vector as a row and so turns the other way.
    const Quat quarterZ = QZ(kPi / 2);
    Vector3d byQuat(1, 0, 0);
    EXPECT_EQ(&byQuat.Rotate(quarterZ), &byQuat);
    EXPECT_TRUE(VectorNear(byQuat, Vector3d(0, 1, 0)));
    EXPECT_TRUE(VectorNear(quarterZ * Vector3d(1, 0, 0), Vector3d(0, 1, 0)));

    const Matrix3d rz = AxisMatrix(kPi / 2, Vector3d(0, 0, 1));
    EXPECT_TRUE(MatrixNear(rz, FromRows({0, -1, 0, 1, 0, 0, 0, 0, 1})));
    Vector3d byMatrix(1, 0, 0);
    EXPECT_EQ(&byMatrix.Rotate(rz), &byMatrix);
    // A row (1, 0, 0) times rz picks out the first row of rz, which is (0, -1, 0), the opposite
    // turn to the quaternion above.
    EXPECT_TRUE(VectorNear(byMatrix, Vector3d(0, -1, 0)));

    // The product form cancels the length; the matrix form does not.
    EXPECT_TRUE(VectorNear(Quat(0, 2, 0, 0) * Vector3d(0, 1, 0), Vector3d(0, -1, 0), 0.0));
    Vector3d stretched(0, 1, 0);
    // With x = 2 the matrix element (2, 2) is 1 - 2·2·2 = -7, so the unit Y vector comes out seven
    // times as long and reversed.
    stretched.Rotate(Quat(0, 2, 0, 0));
    EXPECT_TRUE(VectorNear(stretched, Vector3d(0, -7, 0), 0.0));
    // A zero quaternion has no length to cancel, so no finite result is expected.
    const Vector3d blownUp = Quat(0, 0, 0, 0) * Vector3d(1, 2, 3);
    EXPECT_FALSE(std::isfinite(blownUp.GetX()));
}

TEST(Matrix3d, QuaternionFromMatrix)
{
    // The result always has w >= 0; any matrix yields some quaternion.
    Quat q(0.3, 0.3, 0.3, 0.3);
    q.SetFromMatrix3(FromRows({1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_TRUE(QuatNear(q, Quat(1, 0, 0, 0), 0.0));
    // The zero matrix is no rotation, yet the expected answer is still a unit quaternion: 4 · 0.25
    // = 1.
    q.SetFromMatrix3(Matrix3d());
    EXPECT_TRUE(QuatNear(q, Quat(0.5, 0.5, 0.5, 0.5), 0.0));

    const Quat p = AxisQuat(2.0, 0.6, 0.0, -0.8);
    // Negating a quaternion leaves its matrix unchanged, because every element is built from
    // products of two components. As w of p is cos(1), about 0.54, the result must be p and not
    // -p.
    q.SetFromMatrix3((p * -1.0).RotationMatrix());
    EXPECT_TRUE(QuatNear(q, p));
    // A half turn: w is zero and the signs come from differences of +0.
    q.SetFromMatrix3(QX(kPi).RotationMatrix());
    // The diagonal depends on squares of the components, so a rounding error of 1e-16 there
    // corresponds to about 1e-8 in a component near zero.
    EXPECT_TRUE(QuatNear(q, Quat(0, 1, 0, 0), 1e-8));
}

TEST(Matrix3d, ProductMatrixOfAQuaternion)
{
    // A row p times ToMatrix(q) is p·q; ToMatrix(q) times p as a column is p·conj(q).
    Matrix identity4(4, 4);
    identity4.SetIdentity();
    EXPECT_TRUE(MatrixNear(Quat().ToMatrix(), identity4, 0.0));

    RandomGeometry random(8);
    for (int k = 0; k < 50; ++k)
    {
        // The factor 1.5 gives p a length other than 1, so a product that dropped the length would
        // show up.
        const Quat p = random.UnitQuat() * 1.5, q = random.UnitQuat();
        const Matrix row = MakeMatrix(1, 4, {p.GetW(), p.GetX(), p.GetY(), p.GetZ()});
        const Matrix byRow = row * q.ToMatrix();
        const Matrix byColumn = q.ToMatrix() * row.T();
        Quat conjugate(q);
        conjugate.Conjugate();
        const Quat pq = p * q, pqBar = p * conjugate;
        EXPECT_TRUE(MatrixNear(byRow, MakeMatrix(1, 4, {pq.GetW(), pq.GetX(), pq.GetY(), pq.GetZ()})));
        EXPECT_TRUE(MatrixNear(byColumn, MakeMatrix(4, 1, {pqBar.GetW(), pqBar.GetX(), pqBar.GetY(), pqBar.GetZ()})));
    }
}

TEST(Matrix3d, RotationMatrixOfAUnitQuaternion)
{
    // Orthonormal with determinant 1, columns are the rotated axes, and it agrees with q·v·q⁻¹.
    RandomGeometry random(42);
    for (int k = 0; k < 500; ++k)
    {
        SCOPED_TRACE(k);
        const Quat q = random.UnitQuat();
        const Matrix3d r = q.RotationMatrix();
        EXPECT_TRUE(MatrixNear(r.T() * r, Identity3()));
        // Orthonormal columns alone would also admit a reflection, whose determinant is -1.
        EXPECT_NEAR(r.Determinant(), 1.0, kTol);
        EXPECT_TRUE(VectorNear(r.Column(1), q.GetXAxis()));
        EXPECT_TRUE(VectorNear(r.Column(2), q.GetYAxis()));
        Vector3d zAxis;
        q.GetZAxis(zAxis);
        EXPECT_TRUE(VectorNear(r.Column(3), zAxis));

        Matrix3d viaSet;
        viaSet.SetRotation(q);
        // Zero tolerance: both ways of building the matrix must give equal elements, not just
        // close ones.
        EXPECT_TRUE(MatrixNear(viaSet, r, 0.0));

        const Vector3d v = random.Vector();
        Vector3d rotated(v);
        rotated.Rotate(q);
        EXPECT_TRUE(VectorNear(rotated, Apply(r, v)));
        EXPECT_TRUE(VectorNear(q * v, Apply(r, v)));
        Vector3d back(v);
        back.Rotate(r);
        EXPECT_TRUE(VectorNear(back, Apply(r.T(), v)));
    }
}

TEST(Matrix3d, QuaternionMatrixRoundTrip)
{
    // SetFromMatrix3(RotationMatrix()) gives q back, taken with w >= 0.
    RandomGeometry random(43);
    for (int k = 0; k < 500; ++k)
    {
        const Quat q = random.UnitQuat();
        // q and -q share one matrix, so the sign of q is lost on the way and only the form with w
        // >= 0 can be expected back.
        const Quat expected = q.GetW() >= 0 ? q : q * -1.0;
        Quat back;
        back.SetFromMatrix3(q.RotationMatrix());
        EXPECT_TRUE(QuatNear(back, expected, 1e-9)) << k;
    }
}

TEST(Matrix3d, AngleAndAxisMatricesMatchTheQuaternionForms)
{
    // SetRotation(a1, a2, a3) is the matrix of SetFromAngles; the axis form that of SetFromVector3.
    EXPECT_TRUE(MatrixNear(AxisMatrix(0.8, Vector3d(0, 0, 1)), QZ(0.8).RotationMatrix()));

    RandomGeometry random(44);
    for (int k = 0; k < 300; ++k)
    {
        SCOPED_TRACE(k);
        // The range reaches past pi on both sides, so angles of more than half a turn are covered
        // too.
        const double a1 = random.Uniform(-4, 4), a2 = random.Uniform(-4, 4), a3 = random.Uniform(-4, 4);
        Matrix3d angles;
        angles.SetRotation(a1, a2, a3);
        Quat fromAngles;
        fromAngles.SetFromAngles(a1, a2, a3);
        EXPECT_TRUE(MatrixNear(angles, fromAngles.RotationMatrix()));

        const Vector3d v = random.Vector();
        EXPECT_TRUE(VectorNear(v.NewRotate(a1, a2, a3), Apply(angles, v)));

        // The fixed 0.5 keeps the length at 0.5 or more before normalising, so the axis can never
        // collapse to zero.
        const Vector3d axis = Vector3d(random.Uniform(-1, 1), random.Uniform(-1, 1), 0.5, true);
        const Matrix3d aboutAxis = AxisMatrix(a1, axis);
        Quat axisQuat;
        axisQuat.SetFromVector3(a1, axis);
        EXPECT_TRUE(MatrixNear(aboutAxis, axisQuat.RotationMatrix()));
        Vector3d turned(v);
        turned.Rotate(a1, axis);
        EXPECT_TRUE(VectorNear(turned, Apply(aboutAxis, v)));

        const Matrix3d rx = AxisMatrix(a1, Vector3d(1, 0, 0));
        const Matrix3d ry = AxisMatrix(a2, Vector3d(0, 1, 0));
        const Matrix3d rz = AxisMatrix(a3, Vector3d(0, 0, 1));
        const Matrix3d ryNegative = AxisMatrix(-a2, Vector3d(0, 1, 0));
        Quat xyz, xzy;
        xyz.SFA2XYZ(a1, a2, a3);
        // The angles go in as a1, a3, a2, following the X, Z, Y order of the factors; the expected
        // Y factor turns by -a2, not a2.
        xzy.SFA2XZY(a1, a3, a2);
        EXPECT_TRUE(MatrixNear(xyz.RotationMatrix(), rx * ry * rz));
        EXPECT_TRUE(MatrixNear(xzy.RotationMatrix(), rx * rz * ryNegative));
    }
}
