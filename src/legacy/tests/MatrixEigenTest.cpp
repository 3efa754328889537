/*
 * Tests the symmetric eigenvalue decomposition A = V·D·transpose(V), with eigenvectors as the
 * columns of V and eigenvalues on the diagonal of D. Hand-worked matrices fix the values, their
 * ascending order and the column signs. ExpectDecomposition checks the defining properties
 * instead, which also works where the eigenvectors are not unique. Further cases cover which
 * triangle is read, refused and empty shapes, non-finite input, and result matrices that arrive
 * with the wrong size.
 */
#include "Matrix.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace geometry_test;

namespace {

// Checks A·V = V·D, orthonormal V, and D diagonal in ascending order.
void ExpectDecomposition(const Matrix& a, const Matrix& V, const Matrix& D, double tol)
{
    const int size = a.NRows();
    // A failed ASSERT leaves only this helper, so the caller carries on; the shapes must match
    // before the element loops below run.
    ASSERT_EQ(V.NRows(), size);
    ASSERT_EQ(V.NCols(), size);
    ASSERT_EQ(D.NRows(), size);
    ASSERT_EQ(D.NCols(), size);
    // Only the lower triangle counts.
    Matrix mirrored(a);
    // Copies each element below the diagonal to its mirror place, giving the symmetric matrix that
    // the decomposition actually describes.
    for (int i = 1; i <= size; ++i)
        for (int j = i + 1; j <= size; ++j)
            mirrored(i, j) = a(j, i);
    EXPECT_TRUE(MatrixNear(mirrored * V, V * D, tol));
    Matrix identity(size, size);
    identity.SetIdentity();
    EXPECT_TRUE(MatrixNear(V.T() * V, identity, tol));
    for (int i = 1; i <= size; ++i)
        for (int j = 1; j <= size; ++j)
        {
            if (i != j)
            {
                // Exact comparison: off-diagonal elements must be true zeros, not small leftovers.
                EXPECT_EQ(D(i, j), 0.0);
            }
        }
    for (int i = 1; i < size; ++i)
        EXPECT_LE(D(i, i), D(i + 1, i + 1));
}

} // namespace

TEST(MatrixEigen, WorkedExamples)
{
    // Known eigenpairs, including the signs of the eigenvector columns.
    const double h = std::sqrt(0.5);
    const double r2 = std::sqrt(2.0);
    // In the 2x2 case, (2, 1; 1, 2) maps (h, -h) to itself and (h, h) to three times itself, hence
    // D = (1, 3). In the diagonal case, sorting moves the 1 from second place to first, so the
    // first column of V is the second unit vector.
    struct Case { const char* name; Matrix a; Matrix D; Matrix V; } cases[] = {
        {"1x1", MakeMatrix(1, 1, {5}), MakeMatrix(1, 1, {5}), MakeMatrix(1, 1, {1})},
        {"diagonal", MakeMatrix(3, 3, {2, 0, 0, 0, 1, 0, 0, 0, 3}),
         MakeMatrix(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3}), MakeMatrix(3, 3, {0, 1, 0, 1, 0, 0, 0, 0, 1})},
        {"2x2", MakeMatrix(2, 2, {2, 1, 1, 2}), MakeMatrix(2, 2, {1, 0, 0, 3}),
         MakeMatrix(2, 2, {h, h, -h, h})},
        {"zero", Matrix(2, 2), Matrix(2, 2), MakeMatrix(2, 2, {1, 0, 0, 1})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Matrix V, D;
        ASSERT_TRUE(c.a.Eigenvalues(V, D));
        EXPECT_TRUE(MatrixNear(D, c.D, kTol));
        EXPECT_TRUE(MatrixNear(V, c.V, kTol));
    }

    Matrix V, D;
    const Matrix tridiagonal = MakeMatrix(3, 3, {4, 1, 0, 1, 4, 1, 0, 1, 4});
    ASSERT_TRUE(tridiagonal.Eigenvalues(V, D));
    EXPECT_TRUE(MatrixNear(D, MakeMatrix(3, 3, {4 - r2, 0, 0, 0, 4, 0, 0, 0, 4 + r2}), kTol));
    ExpectDecomposition(tridiagonal, V, D, kTol);
}

TEST(MatrixEigen, OnlyTheLowerTriangleIsRead)
{
    // (1, 5; 2, 1) decomposes exactly like (1, 2; 2, 1).
    Matrix V1, D1, V2, D2;
    ASSERT_TRUE(MakeMatrix(2, 2, {1, 5, 2, 1}).Eigenvalues(V1, D1));
    ASSERT_TRUE(MakeMatrix(2, 2, {1, 2, 2, 1}).Eigenvalues(V2, D2));
    // Averaging the triangles would use 3.5 off the diagonal and give -2.5 and 4.5 instead.
    EXPECT_TRUE(MatrixNear(D1, MakeMatrix(2, 2, {-1, 0, 0, 3}), kTol));
    EXPECT_TRUE(MatrixNear(V1, V2, 0.0));
    EXPECT_TRUE(MatrixNear(D1, D2, 0.0));
}

TEST(MatrixEigen, RefusesNonSquareAndAcceptsEmpty)
{
    // A non-square matrix leaves both arguments as they were; the empty one decomposes to nothing.
    Matrix V = MakeMatrix(1, 2, {7, 8});
    Matrix D = MakeMatrix(1, 1, {9});
    EXPECT_FALSE(Matrix(2, 3).Eigenvalues(V, D));
    EXPECT_TRUE(MatrixNear(V, MakeMatrix(1, 2, {7, 8}), 0.0));
    EXPECT_TRUE(MatrixNear(D, MakeMatrix(1, 1, {9}), 0.0));

    // V and D still hold the shapes from the refused call, so success must also shrink them to
    // nothing.
    EXPECT_TRUE(Matrix().Eigenvalues(V, D));
    EXPECT_EQ(V.NRows(), 0);
    EXPECT_EQ(D.NCols(), 0);
}

TEST(MatrixEigen, NonFiniteInputEndsWithoutAFiniteAnswer)
{
    // NaN or infinity anywhere must neither hang nor come back as a clean decomposition.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf})
    {
        for (int i = 1; i <= 4; ++i)
        {
            Matrix a = MakeMatrix(4, 4, {4, 1, 0, 2, 1, 3, 1, 0, 0, 1, 2, 1, 2, 0, 1, 1});
            // Row and column are both set, so the bad value reaches the matrix whichever triangle
            // is read.
            a(i, 1) = bad;
            a(1, i) = bad;
            Matrix V, D;
            // Reporting failure is an accepted outcome; after a reported success, at least one
            // eigenvalue must be non-finite.
            if (!a.Eigenvalues(V, D))
                continue;
            bool allFinite = true;
            for (int k = 1; k <= 4; ++k)
                allFinite = allFinite && std::isfinite(D(k, k));
            EXPECT_FALSE(allFinite) << bad << " at " << i;
        }
    }
}

TEST(MatrixEigen, RandomSymmetricMatricesUpToEight)
{
    // A·V = V·D with orthonormal V and ascending D, reusing result matrices of other shapes.
    RandomGeometry random(2024);
    // Declared outside the loops so that each call receives the previous results and has to
    // reshape them.
    Matrix V(8, 8), D(1, 1);
    for (int size = 1; size <= 8; ++size)
    {
        for (int trial = 0; trial < 25; ++trial)
        {
            SCOPED_TRACE(::testing::Message() << size << "x" << size << " #" << trial);
            Matrix a(size, size);
            for (int i = 1; i <= size; ++i)
                for (int j = 1; j <= i; ++j)
                    a(i, j) = a(j, i) = random.Uniform(-1, 1);
            // Some with repeated eigenvalues: a projection scaled and shifted.
            if (trial % 5 == 4)
            {
                Matrix column(size, 1);
                for (int i = 1; i <= size; ++i)
                    column(i, 1) = random.Uniform(-1, 1);
                // A column times its transpose has one eigenvalue equal to the squared length and
                // size - 1 zeros; adding 3 to the diagonal turns those into a repeated 3.
                a = column * column.T();
                for (int i = 1; i <= size; ++i)
                    a(i, i) += 3.0;
            }
            ASSERT_TRUE(a.Eigenvalues(V, D));
            ExpectDecomposition(a, V, D, 1e-12);
            // The eigenvalues must sum to the trace of a.
            EXPECT_NEAR(D.Trace(), a.Trace(), 1e-12);
        }
    }
}
