/*
 * Implements a dense matrix of doubles addressed from 1, with shape m x n and elements that
 * whole-matrix operations walk as one flat array. Arithmetic operators that return a new matrix
 * copy this one and apply the compound operator to the copy, so the element loops live in the
 * compound forms. Joining matrices is built on the row and column copiers. Determinants choose
 * between written-out formulas, a sum over permutations and elimination, according to size.
 * Eigenvalues run in a fixed order: reduction to tridiagonal form, then an iteration that works on
 * exactly what the reduction left behind.
 */
#include "Matrix.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

// The exception derives from std::bad_alloc, so a handler for failed allocations catches a bad
// shape as well.
void Matrix::ThrowBadShape()
{
    throw std::bad_array_new_length();
}

// Gives the matrix a new shape without keeping the old contents. A heap array is reused when only
// the shape changes, for example from 10 x 20 to 20 x 10, since both need 200 elements.
void Matrix::Resize(int rows, int cols)
{
    const std::size_t count = ElementCount(rows, cols);
    if (data != local && data != nullptr && static_cast<std::ptrdiff_t>(count) == Count())
    {
        // Same number of elements on the heap: reuse the array.
        std::fill_n(data, count, 0.0);
    }
    else
    {
        // Allocate before releasing, so that a failure leaves the matrix intact.
        double* storage = AllocData(rows, cols);
        ReleaseData();
        data = storage;
    }
    // Set last, because Count() above must still describe the old shape, and a throwing allocation
    // must leave m and n matching the old data.
    m = rows;
    n = cols;
}

Matrix& Matrix::operator=(double value)
{
    const std::ptrdiff_t count = Count();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        data[k] = value;
    return *this;
}

// Copies column jj of mat into column j, over the rows both have. With 4 rows here and 2 in mat,
// rows 3 and 4 keep their values; surplus rows of mat are ignored. The index checks are asserts
// and vanish in builds with NDEBUG.
void Matrix::SetColumn(int j, const Matrix& mat, int jj)
{
    assert(j >= 1 && j <= n);
    assert(jj >= 1 && jj <= mat.n);
    const int rows = std::min(m, mat.m);
    for (int i = 1; i <= rows; ++i)
        (*this)(i, j) = mat(i, jj);
}

// Row counterpart of SetColumn: only the columns both matrices have are copied, and the rest of
// row i stays as it was.
void Matrix::SetRow(int i, const Matrix& mat, int ii)
{
    assert(i >= 1 && i <= m);
    assert(ii >= 1 && ii <= mat.m);
    const int cols = std::min(n, mat.n);
    for (int j = 1; j <= cols; ++j)
        (*this)(i, j) = mat(ii, j);
}

Matrix Matrix::Column(int j) const
{
    assert(j >= 1 && j <= n);
    Matrix result(m, 1);
    for (int i = 1; i <= m; ++i)
        result(i, 1) = (*this)(i, j);
    return result;
}

Matrix Matrix::Row(int i) const
{
    assert(i >= 1 && i <= m);
    Matrix result(1, n);
    for (int j = 1; j <= n; ++j)
        result(1, j) = (*this)(i, j);
    return result;
}

// All four bounds are inclusive, count from 1 and must lie inside the matrix: rows 2 to 4 give 3
// rows, and source row 2 becomes result row 1.
Matrix Matrix::SubMatrix(int firstRow, int lastRow, int firstCol, int lastCol) const
{
    Matrix result(lastRow - firstRow + 1, lastCol - firstCol + 1);
    for (int i = firstRow; i <= lastRow; ++i)
        for (int j = firstCol; j <= lastCol; ++j)
            result(i - firstRow + 1, j - firstCol + 1) = (*this)(i, j);
    return result;
}

// Puts mat below this matrix. The wider operand sets the width, so 2 x 3 on top of 1 x 5 gives 3 x
// 5, and columns 4 and 5 of the first two rows are not written here. An operand without rows is
// dropped entirely, so its column count does not widen the result.
Matrix Matrix::operator&(const Matrix& mat) const
{
    if (m == 0 && mat.m == 0)
        return Matrix();
    if (m == 0)
        return mat;
    if (mat.m == 0)
        return *this;
    Matrix result(m + mat.m, std::max(n, mat.n));
    for (int i = 1; i <= m; ++i)
        result.SetRow(i, *this, i);
    for (int i = 1; i <= mat.m; ++i)
        result.SetRow(m + i, mat, i);
    return result;
}

Matrix& Matrix::operator&=(const Matrix& mat)
{
    // The joined matrix is complete before the assignment starts, so appending a matrix to itself
    // works.
    if (mat.m != 0)
        *this = *this & mat;
    return *this;
}

// Puts mat to the right of this matrix, by the same rules as operator& with rows and columns
// exchanged: the taller operand sets the height, and an operand without columns is dropped.
Matrix Matrix::operator|(const Matrix& mat) const
{
    if (n == 0 && mat.n == 0)
        return Matrix();
    if (n == 0)
        return mat;
    if (mat.n == 0)
        return *this;
    Matrix result(std::max(m, mat.m), n + mat.n);
    for (int j = 1; j <= n; ++j)
        result.SetColumn(j, *this, j);
    for (int j = 1; j <= mat.n; ++j)
        result.SetColumn(n + j, mat, j);
    return result;
}

Matrix& Matrix::operator|=(const Matrix& mat)
{
    if (mat.n != 0)
        *this = *this | mat;
    return *this;
}

Matrix Matrix::T() const
{
    Matrix result(n, m);
    for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= n; ++j)
            result(j, i) = (*this)(i, j);
    return result;
}

// The inner loop takes its length from this matrix's n, so mat must have n rows. With n = 0 each
// element is the empty sum, 0.
Matrix Matrix::Product(const Matrix& mat) const
{
    Matrix result(m, mat.n);
    for (int i = 1; i <= m; ++i)
    {
        for (int j = 1; j <= mat.n; ++j)
        {
            double sum = 0.0;
            for (int k = 1; k <= n; ++k)
                sum += (*this)(i, k) * mat(k, j);
            result(i, j) = sum;
        }
    }
    return result;
}

Matrix Matrix::operator*(double s) const
{
    Matrix result(*this);
    result *= s;
    return result;
}

Matrix operator*(double s, const Matrix& mat)
{
    return mat * s;
}

// The factor is passed by value, so scaling by one of the matrix's own elements uses its original
// value throughout.
Matrix& Matrix::operator*=(double s)
{
    const std::ptrdiff_t count = Count();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        data[k] *= s;
    return *this;
}

Matrix Matrix::operator/(double s) const
{
    Matrix result(*this);
    result /= s;
    return result;
}

Matrix& Matrix::operator/=(double s)
{
    const std::ptrdiff_t count = Count();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        data[k] /= s;
    return *this;
}

Matrix Matrix::operator+(const Matrix& mat) const
{
    Matrix result(*this);
    result += mat;
    return result;
}

Matrix& Matrix::operator+=(const Matrix& mat)
{
    // Equal shapes are required, not just equal counts: 2 x 3 and 3 x 2 both hold 6 elements, but
    // the flat loop would pair the wrong ones.
    assert(m == mat.m);
    assert(n == mat.n);
    const std::ptrdiff_t count = Count();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        data[k] += mat.data[k];
    return *this;
}

Matrix Matrix::operator-(const Matrix& mat) const
{
    Matrix result(*this);
    result -= mat;
    return result;
}

Matrix& Matrix::operator-=(const Matrix& mat)
{
    assert(m == mat.m);
    assert(n == mat.n);
    const std::ptrdiff_t count = Count();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        data[k] -= mat.data[k];
    return *this;
}

// Adds s to every element, not just to the diagonal.
Matrix Matrix::operator+(double s) const
{
    Matrix result(*this);
    result += s;
    return result;
}

Matrix& Matrix::operator+=(double s)
{
    const std::ptrdiff_t count = Count();
    for (std::ptrdiff_t k = 0; k < count; ++k)
        data[k] += s;
    return *this;
}

Matrix Matrix::operator-(double s) const
{
    Matrix result(*this);
    result -= s;
    return result;
}

Matrix& Matrix::operator-=(double s)
{
    return *this += -s;
}

// The tolerance is absolute, so it does not grow with the size of the elements. The comparison is
// negated so that NaN counts as a mismatch; as the diagonal is compared with itself, a NaN or
// infinity there also gives false. A 0 x 0 matrix is symmetric.
bool Matrix::IsSymmetric() const
{
    if (!IsSquare())
        return false;
    for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= n; ++j)
            if (!(std::fabs((*this)(i, j) - (*this)(j, i)) < kEpsilon))
                return false;
    return true;
}

void Matrix::SetIdentity()
{
    // A matrix that is not square is left unchanged, without any signal to the caller.
    if (!IsSquare())
        return;
    *this = 0.0;
    for (int i = 1; i <= m; ++i)
        (*this)(i, i) = 1.0;
}

double Matrix::Trace() const
{
    // Infinity stands for "not defined" here and in Determinant, so callers can test for it
    // instead of catching an exception. An empty matrix has trace 0.
    if (!IsSquare())
        return std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (int i = 1; i <= m; ++i)
        sum += (*this)(i, i);
    return sum;
}

// Sizes 2 and 3 use written-out formulas, sizes up to 12 the permutation sum, larger ones
// elimination. The sum also covers the small cases: n = 1 gives the single element, and n = 0
// gives 1, the empty product.
double Matrix::Determinant() const
{
    if (!IsSquare())
        return std::numeric_limits<double>::infinity();
    const Matrix& a = *this;
    if (n == 2)
        return a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    if (n == 3)
    {
        double det = a(1, 1) * a(2, 2) * a(3, 3);
        det -= a(1, 1) * a(2, 3) * a(3, 2);
        det -= a(1, 2) * a(2, 1) * a(3, 3);
        det += a(1, 2) * a(2, 3) * a(3, 1);
        det += a(1, 3) * a(2, 1) * a(3, 2);
        det -= a(1, 3) * a(2, 2) * a(3, 1);
        return det;
    }
    // n! no longer fits the int count beyond 12 x 12, and n * n! products would
    // take far too long anyway.
    if (n > 12)
        return EliminationDeterminant();

    // Leibniz expansion over all permutations in lexicographic order; the sign
    // follows the parity of the transpositions made so far.
    const int terms = factorial(n);
    // p[k - 1] is the column taken from row k. It starts as 1, 2, ..., n, the even permutation
    // whose product is the main diagonal.
    std::vector<int> p(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        p[static_cast<std::size_t>(k)] = k + 1;
    long long transpositions = 0;
    double sum = 0.0;
    for (int term = 1; term <= terms; ++term)
    {
        const double sign = (transpositions % 2 == 0) ? 1.0 : -1.0;
        double product = 1.0;
        for (int k = 1; k <= n; ++k)
            product *= a(k, p[static_cast<std::size_t>(k - 1)]);
        sum += sign * product;
        // After the last term p is fully descending and has no successor, so the step is skipped.
        if (term < terms)
            transpositions += next_permutation(p);
    }
    return sum;
}

int Matrix::factorial(int k) const
{
    int result = 1;
    for (int i = 2; i <= k; ++i)
        result *= i;
    return result;
}

// Rearranges p into its lexicographic successor and returns the number of swaps made, whose parity
// Determinant needs for the sign. From {1, 3, 2}: i = 0 and j = 2, the swap gives {2, 3, 1},
// reversing the tail gives {2, 1, 3}, and the result is 2, so the sign stays the same.
int Matrix::next_permutation(std::vector<int>& p) const
{
    const int size = static_cast<int>(p.size());
    int i = size - 2;
    while (i >= 0 && !(p[i] < p[i + 1]))
        --i;
    if (i < 0)
        return 0; // descending: no successor
    // This search must end, since p[i + 1] is already known to be greater than p[i].
    int j = size - 1;
    while (!(p[j] > p[i]))
        --j;
    std::swap(p[i], p[j]);
    int transpositions = 1;
    // The tail is still descending after the swap, so reversing it yields the smallest
    // arrangement, which is the direct successor.
    for (int lo = i + 1, hi = size - 1; lo < hi; ++lo, --hi)
    {
        std::swap(p[lo], p[hi]);
        ++transpositions;
    }
    return transpositions;
}

double Matrix::EliminationDeterminant() const
{
    // Gaussian elimination with partial pivoting on a copy.
    Matrix a(*this);
    // Collects the product of the pivots, negated once per row exchange. For rows (0, 2) and (3,
    // 4), the exchange gives -1, then the pivots 3 and 2 make it -6.
    double det = 1.0;
    for (int col = 1; col <= n; ++col)
    {
        // Taking the largest remaining element of the column keeps every factor below at magnitude
        // 1 or less, which limits the growth of rounding errors.
        int pivot = col;
        for (int i = col + 1; i <= n; ++i)
            if (std::fabs(a(i, col)) > std::fabs(a(pivot, col)))
                pivot = i;
        // The pivot has the largest magnitude, so zero here means the rest of the column is zero
        // too and the matrix is singular.
        if (a(pivot, col) == 0.0)
            return 0.0;
        if (pivot != col)
        {
            for (int j = 1; j <= n; ++j)
                std::swap(a(pivot, j), a(col, j));
            det = -det;
        }
        det *= a(col, col);
        for (int i = col + 1; i <= n; ++i)
        {
            // Computed before the inner loop, which overwrites a(i, col) in its first step.
            const double factor = a(i, col) / a(col, col);
            for (int j = col; j <= n; ++j)
                a(i, j) -= factor * a(col, j);
        }
    }
    return det;
}

// Fills the columns of V with eigenvectors and the diagonal of D with the matching eigenvalues in
// ascending order. The matrix must be symmetric: only its lower triangle is read. V and D must be
// different objects, as D is resized after V receives the copy. A non-square matrix returns false
// with both untouched; if the iteration gives up, they hold intermediate values.
bool Matrix::Eigenvalues(Matrix& V, Matrix& D) const
{
    if (!IsSquare())
        return false;
    if (n == 0)
    {
        // Nothing to decompose: both results are empty.
        V.Resize(0, 0);
        D.Resize(0, 0);
        return true;
    }
    V = *this;
    D.Resize(n, n);
    // Like D, e serves as a vector kept on the diagonal of a square matrix; tred2 and tql2 touch
    // only the diagonals of both.
    Matrix e(n, n);
    tred2(V, D, e);
    return tql2(V, D, e);
}

// Eigenvalues always passes three size x size matrices. Saying so up front
// lets the compiler see that the index checks inside the loops always hold.
bool Matrix::HaveShape(int size, const Matrix& V, const Matrix& d, const Matrix& e)
{
    // V.n is not tested because both callers pass it as size, so the test on V.m makes V square.
    return V.m == size && d.m == size && d.n == size && e.m == size && e.n == size;
}

// Householder reduction of V to tridiagonal form (EISPACK tred2). Afterwards V
// holds the orthogonal transformation, d the diagonal and e the subdiagonal
// (e[k] between rows k - 1 and k, e[1] = 0).
void Matrix::tred2(Matrix& V, Matrix& d, Matrix& e)
{
    const int size = V.n;
    if (!HaveShape(size, V, d, e))
        return;
    for (int j = 1; j <= size; ++j)
        d(j, j) = V(size, j);

    // Each pass clears row i left of the subdiagonal with one reflection. On entry the diagonal of
    // d holds the first i - 1 elements of that row.
    for (int i = size; i >= 2; --i)
    {
        double scale = 0.0;
        double h = 0.0;
        for (int k = 1; k <= i - 1; ++k)
            scale = scale + std::fabs(d(k, k));

        // The row is already negligible, so no reflection is made. h stays 0, which later tells
        // the accumulation to skip this step.
        if (std::fabs(scale) < kEpsilon)
        {
            e(i, i) = d(i - 1, i - 1);
            for (int j = 1; j <= i - 1; ++j)
            {
                d(j, j) = V(i - 1, j);
                V(i, j) = 0.0;
                V(j, i) = 0.0;
            }
        }
        else
        {
            // Dividing by the sum of magnitudes keeps the squares in h from overflowing or
            // underflowing.
            for (int k = 1; k <= i - 1; ++k)
            {
                d(k, k) = d(k, k) / scale;
                h = h + d(k, k) * d(k, k);
            }
            double f = d(i - 1, i - 1);
            double g = std::sqrt(h);
            // g gets the sign opposite to f, so that f - g adds magnitudes and loses no digits.
            // For the row part (3, 4): scale = 7, f = 4/7, g = -5/7, the subdiagonal becomes -5
            // and h becomes 45/49, half the squared length of the reflection vector (3/7, 9/7).
            if (f > 0.0)
                g = -g;
            e(i, i) = scale * g;
            h = h - f * g;
            d(i - 1, i - 1) = f - g;
            for (int j = 1; j <= i - 1; ++j)
                e(j, j) = 0.0;

            // Multiplies the remaining block by the reflection vector, using each element below
            // the diagonal for its mirror image too. The vector itself is kept in column i of V
            // for the accumulation.
            for (int j = 1; j <= i - 1; ++j)
            {
                f = d(j, j);
                V(j, i) = f;
                g = e(j, j) + V(j, j) * f;
                for (int k = j + 1; k <= i - 1; ++k)
                {
                    g = g + V(k, j) * d(k, k);
                    e(k, k) = e(k, k) + V(k, j) * f;
                }
                e(j, j) = g;
            }
            f = 0.0;
            for (int j = 1; j <= i - 1; ++j)
            {
                e(j, j) = e(j, j) / h;
                f = f + e(j, j) * d(j, j);
            }
            const double hh = f / (h + h);
            for (int j = 1; j <= i - 1; ++j)
                e(j, j) = e(j, j) - hh * d(j, j);
            // Applies the reflection from both sides as a symmetric update of the lower triangle,
            // then loads row i - 1 into d for the next pass.
            for (int j = 1; j <= i - 1; ++j)
            {
                f = d(j, j);
                g = e(j, j);
                for (int k = j; k <= i - 1; ++k)
                    V(k, j) = V(k, j) - (f * e(k, k) + g * d(k, k));
                d(j, j) = V(i - 1, j);
                V(i, j) = 0.0;
            }
        }
        // Parks h here until the accumulation reads it as d(i + 1, i + 1).
        d(i, i) = h;
    }

    // Accumulate the transformations.
    for (int i = 1; i <= size - 1; ++i)
    {
        // The diagonal of the tridiagonal form moves to the last row, which the accumulation does
        // not otherwise use, because V(i, i) is about to become 1.
        V(size, i) = V(i, i);
        V(i, i) = 1.0;
        const double h = d(i + 1, i + 1);
        if (std::fabs(h) > kEpsilon)
        {
            // d is scratch space here; only entries up to i are overwritten, so the h values of
            // later passes survive.
            for (int k = 1; k <= i; ++k)
                d(k, k) = V(k, i + 1) / h;
            for (int j = 1; j <= i; ++j)
            {
                double g = 0.0;
                for (int k = 1; k <= i; ++k)
                    g = g + V(k, i + 1) * V(k, j);
                for (int k = 1; k <= i; ++k)
                    V(k, j) = V(k, j) - g * d(k, k);
            }
        }
        for (int k = 1; k <= i; ++k)
            V(k, i + 1) = 0.0;
    }
    // Fetches the parked diagonal into d and turns the last row into that of an identity matrix.
    for (int j = 1; j <= size; ++j)
    {
        d(j, j) = V(size, j);
        V(size, j) = 0.0;
    }
    V(size, size) = 1.0;
    e(1, 1) = 0.0;
}

// QL iteration with implicit shifts on the tridiagonal form (EISPACK tql2),
// then an ascending sort. Like the classic procedures it gives up after
// kMaxRounds rounds on one eigenvalue, so that no input can keep the caller
// looping; symmetric input converges in a few rounds.
bool Matrix::tql2(Matrix& V, Matrix& d, Matrix& e)
{
    constexpr double kTolerance = 2.220446049250313e-16; // 2^-52
    constexpr int kMaxRounds = 30;
    const int size = V.n;
    if (!HaveShape(size, V, d, e))
        return false;

    // Shifts the subdiagonal down one place, so that from here e(l, l) couples rows l and l + 1.
    // The zero at the end marks the last row as uncoupled.
    for (int i = 2; i <= size; ++i)
        e(i - 1, i - 1) = e(i, i);
    e(size, size) = 0.0;

    double f = 0.0;
    double tst1 = 0.0;
    for (int l = 1; l <= size; ++l)
    {
        // The largest |d| + |e| met so far is the yardstick for treating a subdiagonal element as
        // zero.
        tst1 = std::max(tst1, std::fabs(d(l, l)) + std::fabs(e(l, l)));
        // Finds the end of the block that starts at l. If m stays at l, d(l, l) is already an
        // eigenvalue apart from the shifts.
        int m = l;
        while (m < size)
        {
            if (std::fabs(e(m, m)) <= kTolerance * tst1)
                break;
            ++m;
        }

        if (m > l)
        {
            int rounds = 0;
            do
            {
                if (++rounds > kMaxRounds)
                    return false;

                double g = d(l, l);
                double p = (d(l + 1, l + 1) - g) / (2.0 * e(l, l));
                double r = std::hypot(p, 1.0);
                // r takes the sign of p so that p + r cannot cancel to a small divisor.
                if (p < 0.0)
                    r = -r;
                d(l, l) = e(l, l) / (p + r);
                d(l + 1, l + 1) = e(l, l) * (p + r);
                const double dl1 = d(l + 1, l + 1);
                double h = g - d(l, l);
                for (int i = l + 2; i <= size; ++i)
                    d(i, i) = d(i, i) - h;
                // Sums the shifts taken off the diagonal. For the matrix (2, 1; 1, 2), the first
                // round shifts by 1 and leaves 0 and 2; adding f = 1 back gives the eigenvalues 1
                // and 3.
                f = f + h;

                p = d(m, m);
                double c = 1.0;
                double c2 = c;
                double c3 = c;
                // Saved because the sweep overwrites e(l + 1, l + 1), while the closing formula
                // needs the old value.
                const double el1 = e(l + 1, l + 1);
                double s = 0.0;
                double s2 = 0.0;
                // Sweeps rotations from the bottom of the block up to l. c2, c3 and s2 keep
                // earlier cosines and sines for the formula after the loop.
                for (int i = m - 1; i >= l; --i)
                {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e(i, i);
                    h = c * p;
                    r = std::hypot(p, e(i, i));
                    e(i + 1, i + 1) = s * r;
                    s = e(i, i) / r;
                    c = p / r;
                    p = c * d(i, i) - s * g;
                    d(i + 1, i + 1) = h + s * (c * g + s * d(i, i));
                    // The same rotation is applied to columns i and i + 1 of V, so that its
                    // columns end up as eigenvectors.
                    for (int k = 1; k <= size; ++k)
                    {
                        h = V(k, i + 1);
                        V(k, i + 1) = s * V(k, i) + c * h;
                        V(k, i) = c * V(k, i) - s * h;
                    }
                }
                p = -s * s2 * c3 * el1 * e(l, l) / dl1;
                e(l, l) = s * p;
                d(l, l) = c * p;
            } while (std::fabs(e(l, l)) > kTolerance * tst1);
        }
        d(l, l) = d(l, l) + f;
        e(l, l) = 0.0;
    }

    // Selection sort; ties keep the lower position.
    for (int i = 1; i <= size - 1; ++i)
    {
        int k = i;
        double p = d(i, i);
        for (int j = i + 1; j <= size; ++j)
        {
            if (d(j, j) < p)
            {
                k = j;
                p = d(j, j);
            }
        }
        if (k != i)
        {
            // p already holds the smaller eigenvalue, so two assignments complete the exchange.
            // The columns of V must move along, or the eigenvectors would no longer match their
            // values.
            d(k, k) = d(i, i);
            d(i, i) = p;
            for (int j = 1; j <= size; ++j)
            {
                p = V(j, i);
                V(j, i) = V(j, k);
                V(j, k) = p;
            }
        }
    }
    return true;
}
