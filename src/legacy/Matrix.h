#ifndef LEGACY_MATRIX_H
#define LEGACY_MATRIX_H

#include <cassert>
#include <cstddef>
#include <limits>
#include <vector>

// Dense m x n matrix of doubles, row-major, addressed with 1-based (row, column)
// indices. Broken index and shape preconditions are reported through assert().
//
// Matrices of up to kLocalCapacity elements keep their elements inside the
// object (data then points there), so the 3 x 3 and 4 x 4 matrices of the
// rotation code never touch the heap. Larger ones own a heap array.
class Matrix
{
public:
    static constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

    Matrix() : data(nullptr), m(0), n(0) {}
    // Zero-filled. A negative or unaddressable shape throws std::bad_array_new_length.
    Matrix(int rows, int cols) : data(nullptr), m(0), n(0)
    {
        data = AllocData(rows, cols);
        m = rows;
        n = cols;
    }
    Matrix(const Matrix& mat) : data(nullptr), m(0), n(0)
    {
        data = AllocData(mat.m, mat.n);
        m = mat.m;
        n = mat.n;
        SetValues(mat.data);
    }
    virtual ~Matrix() { ReleaseData(); }

    int NRows() const { return m; }
    int NCols() const { return n; }
    // Zero-filled new shape; the old contents are lost even when the shape is
    // unchanged. On an allocation failure the matrix is left as it was.
    void Resize(int rows, int cols);
    void Resize(const Matrix& mat) { Resize(mat.m, mat.n); }
    // Copies NRows() * NCols() doubles, row-major.
    void SetValues(const double* values)
    {
        const std::ptrdiff_t count = Count();
        for (std::ptrdiff_t k = 0; k < count; ++k)
            data[k] = values[k];
    }
    double* GetData() { return data; }
    const double* GetData() const { return data; }

    double& operator()(int i, int j)
    {
        assert(i >= 1 && i <= m);
        assert(j >= 1 && j <= n);
        return data[static_cast<std::ptrdiff_t>(i - 1) * n + (j - 1)];
    }
    double operator()(int i, int j) const
    {
        assert(i >= 1 && i <= m);
        assert(j >= 1 && j <= n);
        return data[static_cast<std::ptrdiff_t>(i - 1) * n + (j - 1)];
    }

    Matrix& operator=(const Matrix& mat)
    {
        if (this != &mat)
        {
            // Same shape: every element is overwritten below anyway.
            if (m != mat.m || n != mat.n)
                Resize(mat.m, mat.n);
            SetValues(mat.data);
        }
        return *this;
    }
    Matrix& operator=(double value);

    // Copies column jj (row ii) of mat over the rows (columns) that both have.
    void SetColumn(int j, const Matrix& mat, int jj);
    void SetRow(int i, const Matrix& mat, int ii);
    Matrix Column(int j) const;
    Matrix Row(int i) const;
    // Inclusive bounds: first row, last row, first column, last column.
    Matrix SubMatrix(int firstRow, int lastRow, int firstCol, int lastCol) const;
    // Vertical (&) and horizontal (|) concatenation; the smaller operand is padded with zeros.
    Matrix operator&(const Matrix& mat) const;
    Matrix& operator&=(const Matrix& mat);
    Matrix operator|(const Matrix& mat) const;
    Matrix& operator|=(const Matrix& mat);
    Matrix T() const;

    inline Matrix operator*(const Matrix& mat) const;
    Matrix operator*(double s) const;
    Matrix& operator*=(double s);
    Matrix operator/(double s) const;
    Matrix& operator/=(double s);
    Matrix operator+(const Matrix& mat) const;
    Matrix& operator+=(const Matrix& mat);
    Matrix operator-(const Matrix& mat) const;
    Matrix& operator-=(const Matrix& mat);
    // The scalar forms act on every element, not only on the diagonal.
    Matrix operator+(double s) const;
    Matrix& operator+=(double s);
    Matrix operator-(double s) const;
    Matrix& operator-=(double s);

    bool IsSquare() const { return m == n; }
    bool IsSymmetric() const;
    // Leaves a non-square matrix unchanged.
    void SetIdentity();
    // +inf for a non-square matrix.
    double Trace() const;
    double Determinant() const;

    // Eigenvalues and eigenvectors of a symmetric matrix (only the lower triangle
    // is read). On success V holds the orthonormal eigenvectors as columns and D
    // the eigenvalues in ascending order on its diagonal, so that A·V = V·D.
    // False for a non-square matrix (arguments untouched) and when the QL
    // iteration gives up on an eigenvalue after its round limit (V and D then
    // hold no usable result). Non-finite elements give non-finite eigenvalues.
    bool Eigenvalues(Matrix& V, Matrix& D) const;

protected:
    // A 3 x 3 matrix of the nine values, row by row, written straight into the
    // object's own storage: the fast paths that return a new 3 x 3 matrix build
    // it this way rather than zero-filling it and copying from an array.
    Matrix(double a11, double a12, double a13, double a21, double a22, double a23, double a31, double a32,
           double a33)
        : data(local), m(3), n(3)
    {
        static_assert(kLocalCapacity >= 9, "a 3 x 3 matrix is kept in the object");
        local[0] = a11;
        local[1] = a12;
        local[2] = a13;
        local[3] = a21;
        local[4] = a22;
        local[5] = a23;
        local[6] = a31;
        local[7] = a32;
        local[8] = a33;
    }

    double* data;
    int m;
    int n;

private:
    static constexpr std::size_t kLocalCapacity = 16;
    // Beyond this the byte count no longer fits the address space.
    static constexpr std::size_t kMaxElements =
        static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);

    std::ptrdiff_t Count() const { return static_cast<std::ptrdiff_t>(m) * n; }
    static std::size_t ElementCount(int rows, int cols)
    {
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        if (rows < 0 || cols < 0 || count > kMaxElements)
            ThrowBadShape();
        return count;
    }
    [[noreturn]] static void ThrowBadShape();
    // Zero-filled storage for rows x cols elements; null when there are none.
    double* AllocData(int rows, int cols)
    {
        const std::size_t count = ElementCount(rows, cols);
        if (count == 0)
            return nullptr;
        double* storage = (count <= kLocalCapacity) ? local : new double[count];
        for (std::size_t k = 0; k < count; ++k)
            storage[k] = 0.0;
        return storage;
    }
    void ReleaseData()
    {
        if (data != local)
            delete[] data;
    }

    int factorial(int k) const;
    int next_permutation(std::vector<int>& p) const;
    double EliminationDeterminant() const;

    // Element (i, j) is the sum over k of (i, k)·mat(k, j), summed from 0 in increasing k.
    Matrix Product(const Matrix& mat) const;
    // The same sums for two 3 x 3 operands, written out so that they need no
    // loop unrolling, index checks or zero fill, which -O2 does not remove.
    // The leading 0.0 is kept: it turns a sum of negative zeros into +0 exactly
    // as the general loop does.
    Matrix Product3x3(const Matrix& mat) const
    {
        const double* a = data;
        const double* b = mat.data;
        const double a11 = a[0], a12 = a[1], a13 = a[2];
        const double a21 = a[3], a22 = a[4], a23 = a[5];
        const double a31 = a[6], a32 = a[7], a33 = a[8];
        const double b11 = b[0], b12 = b[1], b13 = b[2];
        const double b21 = b[3], b22 = b[4], b23 = b[5];
        const double b31 = b[6], b32 = b[7], b33 = b[8];
        return Matrix(0.0 + a11 * b11 + a12 * b21 + a13 * b31, 0.0 + a11 * b12 + a12 * b22 + a13 * b32,
                      0.0 + a11 * b13 + a12 * b23 + a13 * b33, //
                      0.0 + a21 * b11 + a22 * b21 + a23 * b31, 0.0 + a21 * b12 + a22 * b22 + a23 * b32,
                      0.0 + a21 * b13 + a22 * b23 + a23 * b33, //
                      0.0 + a31 * b11 + a32 * b21 + a33 * b31, 0.0 + a31 * b12 + a32 * b22 + a33 * b32,
                      0.0 + a31 * b13 + a32 * b23 + a33 * b33);
    }

    // The QL stages hold their work vectors on the diagonals of d and e.
    static bool HaveShape(int size, const Matrix& V, const Matrix& d, const Matrix& e);
    static void tred2(Matrix& V, Matrix& d, Matrix& e);
    static bool tql2(Matrix& V, Matrix& d, Matrix& e);

    double local[kLocalCapacity];
};

Matrix operator*(double s, const Matrix& mat);

inline Matrix Matrix::operator*(const Matrix& mat) const
{
    assert(n == mat.m);
    // The rotation matrices' product takes its own path; the sums are the same.
    if (m == 3 && n == 3 && mat.n == 3)
        return Product3x3(mat);
    return Product(mat);
}

#endif
