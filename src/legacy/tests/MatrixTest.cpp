/*
 * Exercises the Matrix class through googletest: shape and storage, 1-based element access, row
 * and column copies, concatenation, arithmetic, determinant, symmetry, copying and resizing. Each
 * test builds its own matrices, largely with MakeMatrix, Sample and Identity, so no state passes
 * between tests and their order does not matter. Results go mostly through MatrixNear with a
 * tolerance of 0.0, which works because the inputs are values whose results a double holds
 * exactly. Several tests repeat their checks over a range of sizes, so that small in-object
 * matrices and larger heap ones meet the same expectations.
 */
#include "Matrix.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <new>

using namespace geometry_test;

namespace {

// Expected as the result of Determinant and Trace on a non-square matrix.
const double kInf = std::numeric_limits<double>::infinity();

// 2 x 3 matrix (1, 2, 3; 4, 5, 6).
Matrix Sample()
{
    return MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
}

Matrix Identity(int size)
{
    Matrix result(size, size);
    result.SetIdentity();
    return result;
}

} // namespace

TEST(Matrix, ShapesStartZeroFilled)
{
    // Small matrices live inside the object and large ones on the heap; both start as zeros.
    const Matrix empty;
    EXPECT_EQ(empty.NRows(), 0);
    EXPECT_EQ(empty.NCols(), 0);
    EXPECT_EQ(empty.GetData(), nullptr);

    // The element counts are 6, 16, 20 and 1200. The first entry has to name the pair type,
    // because the list's element type is deduced from it and the braced entries then convert to
    // it.
    for (auto shape : {std::pair<int, int>(2, 3), {4, 4}, {5, 4}, {40, 30}})
    {
        const Matrix a(shape.first, shape.second);
        EXPECT_EQ(a.NRows(), shape.first);
        EXPECT_EQ(a.NCols(), shape.second);
        EXPECT_TRUE(MatrixNear(a, Matrix(shape.first, shape.second), 0.0));
        // Reading the raw elements matters: the comparison above sets two matrices built by the
        // same constructor against each other, and both could hold the same wrong value.
        for (int k = 0; k < shape.first * shape.second; ++k)
            ASSERT_EQ(a.GetData()[k], 0.0);
    }
}

TEST(Matrix, ElementsRowsColumnsAndBlocks)
{
    // Row-major storage with 1-based indices.
    Matrix a = Sample();
    EXPECT_EQ(a(1, 3), 3.0);
    EXPECT_EQ(a(2, 1), 4.0);
    // Element (2, 2) of a matrix with three columns sits at offset (2 - 1) * 3 + (2 - 1) = 4.
    EXPECT_EQ(a.GetData()[4], 5.0);
    a(2, 2) = 50;
    EXPECT_EQ(a.GetData()[4], 50.0);
    // Puts the sample value back, since the slices below expect 5 at (2, 2).
    a(2, 2) = 5;

    EXPECT_TRUE(MatrixNear(a.Column(2), MakeMatrix(2, 1, {2, 5}), 0.0));
    EXPECT_TRUE(MatrixNear(a.Row(2), MakeMatrix(1, 3, {4, 5, 6}), 0.0));
    EXPECT_TRUE(MatrixNear(a.T(), MakeMatrix(3, 2, {1, 4, 2, 5, 3, 6}), 0.0));
    // The arguments are first row, last row, first column, last column, both ends included: rows 1
    // to 2 and columns 2 to 3 give 2, 3, 5, 6.
    EXPECT_TRUE(MatrixNear(a.SubMatrix(1, 2, 2, 3), MakeMatrix(2, 2, {2, 3, 5, 6}), 0.0));
    EXPECT_TRUE(MatrixNear(a.SubMatrix(2, 2, 1, 1), MakeMatrix(1, 1, {4}), 0.0));
}

TEST(Matrix, SetRowAndColumnCopyOnlyTheOverlap)
{
    // A shorter source leaves the rest of the target row or column as it was.
    Matrix target = MakeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The last argument picks the source column. Column 2 holds 11 and 13, which go to rows 1 and
    // 2, while row 3 keeps its 7.
    target.SetColumn(1, MakeMatrix(2, 2, {10, 11, 12, 13}), 2);
    EXPECT_TRUE(MatrixNear(target, MakeMatrix(3, 3, {11, 2, 3, 13, 5, 6, 7, 8, 9}), 0.0));

    // Here the source is the longer one: its row 2 is 24, 25, 26, 27, and the 27 is dropped
    // because the target has three columns.
    target.SetRow(3, MakeMatrix(2, 4, {20, 21, 22, 23, 24, 25, 26, 27}), 2);
    EXPECT_TRUE(MatrixNear(target, MakeMatrix(3, 3, {11, 2, 3, 13, 5, 6, 24, 25, 26}), 0.0));

    target.SetRow(1, MakeMatrix(1, 1, {-1}), 1);
    EXPECT_TRUE(MatrixNear(target.Row(1), MakeMatrix(1, 3, {-1, 2, 3}), 0.0));
}

TEST(Matrix, ConcatenationPadsAndHandlesEmptyOperands)
{
    // | joins columns and & joins rows; operands without columns (rows) are skipped.
    const Matrix a2x2 = MakeMatrix(2, 2, {1, 2, 3, 4});
    const Matrix b3x1 = MakeMatrix(3, 1, {5, 6, 7});
    const Matrix c1x2 = MakeMatrix(1, 2, {1, 2});
    const Matrix d2x3 = Sample();
    const Matrix none;
    const Matrix rowsOnly(2, 0);
    const Matrix colsOnly(0, 3);

    // The shorter operand is padded with zeros. For 2x2 | 3x1 the result has three rows, and the
    // last is 0, 0, 7 because the left operand has no third row. A 2x0 operand adds nothing, not
    // even its row count, so 2x0 | 0x0 is expected to be 0x0.
    struct Case { const char* name; Matrix result; Matrix expected; } cases[] = {
        {"2x2 | 3x1", a2x2 | b3x1, MakeMatrix(3, 3, {1, 2, 5, 3, 4, 6, 0, 0, 7})},
        {"3x1 | 2x2", b3x1 | a2x2, MakeMatrix(3, 3, {5, 1, 2, 6, 3, 4, 7, 0, 0})},
        {"0x0 | 3x1", none | b3x1, b3x1},
        {"2x0 | 3x1", rowsOnly | b3x1, b3x1},
        {"2x2 | 0x0", a2x2 | none, a2x2},
        {"2x0 | 0x0", rowsOnly | none, Matrix()},
        {"1x2 & 2x3", c1x2 & d2x3, MakeMatrix(3, 3, {1, 2, 0, 1, 2, 3, 4, 5, 6})},
        {"2x3 & 1x2", d2x3 & c1x2, MakeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 1, 2, 0})},
        {"0x0 & 1x2", none & c1x2, c1x2},
        {"0x3 & 1x2", colsOnly & c1x2, c1x2},
        {"2x3 & 0x3", d2x3 & colsOnly, d2x3},
        {"0x3 & 0x0", colsOnly & none, Matrix()},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(MatrixNear(c.result, c.expected, 0.0)) << c.name;

    Matrix grown = a2x2;
    grown |= none;
    EXPECT_TRUE(MatrixNear(grown, a2x2, 0.0));
    grown &= colsOnly;
    EXPECT_TRUE(MatrixNear(grown, a2x2, 0.0));
    grown |= b3x1;
    EXPECT_TRUE(MatrixNear(grown, a2x2 | b3x1, 0.0));
    // A 1x1 zero matrix has a column, so it is not skipped: it adds a fourth row, padded to the
    // width of three.
    grown &= Matrix(1, 1);
    EXPECT_TRUE(MatrixNear(grown, MakeMatrix(4, 3, {1, 2, 5, 3, 4, 6, 0, 0, 7, 0, 0, 0}), 0.0));
}

TEST(Matrix, Arithmetic)
{
    // Scalars act on every element from either side; the product sums in order.
    const Matrix a = MakeMatrix(2, 2, {1, 2, 3, 4});
    const Matrix b = MakeMatrix(2, 2, {5, 6, 7, 8});
    EXPECT_TRUE(MatrixNear(2.0 * a, a * 2.0, 0.0));
    EXPECT_TRUE(MatrixNear(2.0 * a, MakeMatrix(2, 2, {2, 4, 6, 8}), 0.0));
    EXPECT_TRUE(MatrixNear(a / 2.0, MakeMatrix(2, 2, {0.5, 1, 1.5, 2}), 0.0));
    EXPECT_TRUE(MatrixNear(a + 1.0, MakeMatrix(2, 2, {2, 3, 4, 5}), 0.0));
    EXPECT_TRUE(MatrixNear(a - 1.0, MakeMatrix(2, 2, {0, 1, 2, 3}), 0.0));
    EXPECT_TRUE(MatrixNear(a + b, MakeMatrix(2, 2, {6, 8, 10, 12}), 0.0));
    EXPECT_TRUE(MatrixNear(b - a, MakeMatrix(2, 2, {4, 4, 4, 4}), 0.0));
    EXPECT_TRUE(MatrixNear(a * b, MakeMatrix(2, 2, {19, 22, 43, 50}), 0.0));
    // The diagonal holds the squared row lengths, 1 + 4 + 9 = 14 and 16 + 25 + 36 = 77; the mixed
    // term is 4 + 10 + 18 = 32.
    EXPECT_TRUE(MatrixNear(Sample() * Sample().T(), MakeMatrix(2, 2, {14, 32, 32, 77}), 0.0));
    EXPECT_TRUE(MatrixNear(Sample().T() * Sample(),
                           MakeMatrix(3, 3, {17, 22, 27, 22, 29, 36, 27, 36, 45}), 0.0));

    // Each step is undone by the next, and all intermediate values are small integers, so the
    // result must equal the start without rounding error.
    Matrix c = a;
    c *= 3.0;
    c /= 3.0;
    c += b;
    c -= b;
    c += 2.0;
    c -= 2.0;
    EXPECT_TRUE(MatrixNear(c, a, 0.0));
    // Assigning a scalar fills the existing 2 x 2 shape instead of changing it.
    c = 7.0;
    EXPECT_TRUE(MatrixNear(c, MakeMatrix(2, 2, {7, 7, 7, 7}), 0.0));
    EXPECT_TRUE(std::isinf((a / 0.0)(1, 1)));
}

TEST(Matrix, ProductSumsInOrderFromPositiveZero)
{
    // The 3 x 3 case takes its own path; it must round exactly like every other shape.
    const double big = 9007199254740992.0; // 2^53: big + 1 rounds back to big, -big + 1 is exact
    const Matrix rows3 = MakeMatrix(3, 3, {big, 1, -big, -0.0, -0.0, -0.0, 1, -big, big});
    const Matrix ones3 = MakeMatrix(3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1});
    // A 2 x 3 by 3 x 2 product keeps the same three-term sums as the 3 x 3 one but has another
    // shape, so both code paths are held to the same rounding.
    const Matrix rows2 = rows3.SubMatrix(1, 2, 1, 3);
    const Matrix ones2 = ones3.SubMatrix(1, 3, 1, 2);
    for (const Matrix& product : {rows3 * ones3, rows2 * ones2})
    {
        SCOPED_TRACE(product.NCols());
        // Another order would show: (big - big) + 1 gives 1 instead of 0.
        EXPECT_EQ(product(1, 1), 0.0);  // ((0 + big) + 1) - big
        EXPECT_EQ(product(2, 1), 0.0);
        // The equality check above cannot tell -0 from +0, so the sign is tested apart. A sum
        // started from its first term instead of from 0 would end as -0 here.
        EXPECT_FALSE(std::signbit(product(2, 1))); // 0 + (-0) is +0
        if (product.NRows() == 3)
        {
            EXPECT_EQ(product(3, 1), 1.0); // ((0 + 1) - big) + big
        }
    }
}

TEST(Matrix, DeterminantBySize)
{
    // Closed forms for 2 x 2 and 3 x 3, Leibniz up to 12 x 12, elimination beyond.
    Matrix swapped = Identity(4);
    // Both source rows come from a fresh identity. Reading row 1 back from the changed matrix
    // would copy row 2 twice and make the determinant 0.
    swapped.SetRow(1, Identity(4), 2);
    swapped.SetRow(2, Identity(4), 1);
    // A triangular determinant is the product of the diagonal, here 2^13 = 8192. The other entries
    // are non-zero, so the exchanged lower form below gives elimination real work, and its one row
    // exchange flips the sign.
    Matrix upper13(13, 13);
    for (int i = 1; i <= 13; ++i)
        for (int j = i; j <= 13; ++j)
            upper13(i, j) = (i == j) ? 2.0 : 0.5 * (i + j);
    Matrix lower13 = upper13.T();
    lower13.SetRow(1, upper13.T(), 2); // rows 1 and 2 of the lower triangle exchanged
    lower13.SetRow(2, upper13.T(), 1);

    // The 3x3 case expands along its first row as 2 * (12 - 2) - 0 + 1 * (1 - 3) = 18. The empty
    // matrix gives 1, the value of an empty product.
    struct Case { const char* name; Matrix a; double det; } cases[] = {
        {"0x0", Matrix(), 1.0},
        {"1x1", MakeMatrix(1, 1, {7}), 7.0},
        {"2x2", MakeMatrix(2, 2, {1, 2, 3, 4}), -2.0},
        {"3x3", MakeMatrix(3, 3, {2, 0, 1, 1, 3, 2, 1, 1, 4}), 18.0},
        {"3x3 identity", Identity(3), 1.0},
        {"4x4 identity", Identity(4), 1.0},
        {"4x4 rows swapped", swapped, -1.0},
        {"4x4", MakeMatrix(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 2, 6, 4, 8, 3, 1, 1, 2}), 72.0},
        {"5x5", MakeMatrix(5, 5, {2, -1, 0, 3, 1, 1, 4, 2, 0, -2, 0, 3, 5, 1, 1, 4, 0, -1, 2, 3, 1, 1, 1, 1, 6}), -442.0},
        {"13x13 triangular", upper13, 8192.0},
        {"13x13 rows swapped", lower13, -8192.0},
    };
    // The tolerance grows with the expected value, about 8e-6 for 8192. A case with determinant 0
    // would get no tolerance at all.
    for (const auto& c : cases)
        EXPECT_NEAR(c.a.Determinant(), c.det, 1e-9 * std::fabs(c.det)) << c.name;
    EXPECT_EQ(Sample().Determinant(), kInf);
}

TEST(Matrix, TraceAndIdentity)
{
    // Non-square matrices have an infinite trace and are left alone by SetIdentity.
    EXPECT_EQ(MakeMatrix(3, 3, {1, 9, 9, 9, 2, 9, 9, 9, 3}).Trace(), 6.0);
    EXPECT_EQ(Sample().Trace(), kInf);
    EXPECT_EQ(Matrix().Trace(), 0.0);

    Matrix notSquare = Sample();
    notSquare.SetIdentity();
    EXPECT_TRUE(MatrixNear(notSquare, Sample(), 0.0));
    Matrix fives(3, 3);
    // Filling with fives first proves that SetIdentity clears the other elements; a new matrix
    // already holds zeros there.
    fives = 5.0;
    fives.SetIdentity();
    EXPECT_TRUE(MatrixNear(fives, MakeMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), 0.0));
}

TEST(Matrix, SymmetryUsesAStrictAbsoluteEpsilon)
{
    // A mirrored pair may differ by less than 2^-52, never by 2^-52 or more.
    struct Case { const char* name; Matrix a; bool symmetric; } cases[] = {
        {"below eps", MakeMatrix(2, 2, {0, 1e-17, 0, 0}), true},
        {"exactly eps", MakeMatrix(2, 2, {0, kEps, 0, 0}), false},
        {"one ulp of 2", MakeMatrix(2, 2, {1, 2, 2 + 2 * kEps, 1}), false},
        {"plainly not", MakeMatrix(2, 2, {1, 2, 3, 1}), false},
        {"first row only", MakeMatrix(3, 3, {1, 9, 3, 2, 5, 6, 3, 6, 9}), false},
        {"last pair only", MakeMatrix(3, 3, {1, 2, 3, 2, 5, 6, 3, 7, 9}), false},
        {"symmetric 3x3", MakeMatrix(3, 3, {1, 2, 3, 2, 5, 6, 3, 6, 9}), true},
        {"not square", Sample(), false},
        {"1x1", MakeMatrix(1, 1, {4}), true},
        {"NaN on the diagonal", MakeMatrix(1, 1, {std::nan("")}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a.IsSymmetric(), c.symmetric) << c.name;
}

TEST(Matrix, CopiesAndAssignmentsAreDeep)
{
    // Copies own their elements, across the in-object and heap sizes alike.
    for (int size : {2, 4, 5, 9})
    {
        SCOPED_TRACE(size);
        Matrix a(size, size);
        for (int k = 0; k < size * size; ++k)
            a.GetData()[k] = k + 1;
        Matrix copy(a);
        // The targets start with other shapes, 7 and 144 elements, so assignment has to replace
        // the shape and not just the values.
        Matrix assigned(1, 7);
        assigned = a;
        Matrix bigger(12, 12);
        bigger = a;
        // Changing the source after the copies are made exposes any storage still shared with
        // them.
        a(1, 1) = -1;
        EXPECT_EQ(copy(1, 1), 1.0);
        EXPECT_EQ(assigned(1, 1), 1.0);
        EXPECT_EQ(bigger.NRows(), size);
        EXPECT_TRUE(MatrixNear(bigger, copy, 0.0));
        EXPECT_NE(copy.GetData(), a.GetData());

        Matrix& self = a;
        // Self-assignment must not clear or release the elements before reading them; for size 9
        // the last one must still be 81.
        a = self;
        EXPECT_EQ(a(1, 1), -1.0);
        EXPECT_EQ(a(size, size), double(size * size));
    }
}

TEST(Matrix, ResizeDiscardsContentsEvenForTheSameShape)
{
    // Every resize yields zeros, whether it keeps, grows or shrinks the storage.
    for (auto shape : {std::pair<int, int>(3, 3), {6, 6}, {2, 18}, {1, 2}})
    {
        Matrix a(6, 6);
        a = 3.0;
        a.Resize(shape.first, shape.second);
        EXPECT_TRUE(MatrixNear(a, Matrix(shape.first, shape.second), 0.0));
    }
    Matrix a = Sample();
    // Only the shape of the argument is taken, not its values 1 to 4.
    a.Resize(MakeMatrix(1, 4, {1, 2, 3, 4}));
    EXPECT_TRUE(MatrixNear(a, Matrix(1, 4), 0.0));
}

TEST(Matrix, BadShapesThrowTheAllocationErrorAndBuildNothing)
{
    // Negative or unaddressable shapes fail before anything changes.
    EXPECT_THROW(Matrix(-1, 2), std::bad_alloc);
    // This type derives from std::bad_alloc, so code catching the base class handles both kinds of
    // failure.
    EXPECT_THROW(Matrix(2, -1), std::bad_array_new_length);
    // The product of the two sizes does not fit in an int, so a count computed in int would
    // overflow before it could be rejected.
    EXPECT_THROW(Matrix(INT_MAX, INT_MAX), std::bad_alloc);

    for (int size : {2, 5})
    {
        Matrix a(size, size);
        a = 4.0;
        EXPECT_THROW(a.Resize(-3, 3), std::bad_alloc);
        EXPECT_THROW(a.Resize(INT_MAX, INT_MAX), std::bad_alloc);
        // A failed Resize must leave shape and contents alone, for the small and the larger matrix
        // alike.
        EXPECT_EQ(a.NRows(), size);
        EXPECT_EQ(a.NCols(), size);
        Matrix fours(size, size);
        fours = 4.0;
        EXPECT_TRUE(MatrixNear(a, fours, 0.0));
    }
    // A last row of 0 before a first row of 2 asks for 0 - 2 + 1 = -1 rows, which fails as a
    // negative shape.
    EXPECT_THROW(Sample().SubMatrix(2, 0, 1, 1), std::bad_alloc);
}
