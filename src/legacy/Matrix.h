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
    // Only called once the shapes are known to be Rows x Inner and Inner x Cols,
    // so every index is in range and the elements are read directly.
    template <int Rows, int Inner, int Cols>
    Matrix Product(const Matrix& mat) const
    {
        // Operands are copied into locals first, since stores into the result
        // could otherwise alias them and force reloads.
        double a[Rows * Inner];
        double b[Inner * Cols];
        double c[Rows * Cols];
        for (int k = 0; k < Rows * Inner; ++k)
            a[k] = data[k];
        for (int k = 0; k < Inner * Cols; ++k)
            b[k] = mat.data[k];
        for (int i = 0; i < Rows; ++i)
        {
            for (int j = 0; j < Cols; ++j)
            {
                double sum = 0.0;
                for (int k = 0; k < Inner; ++k)
                    sum += a[i * Inner + k] * b[k * Cols + j];
                c[i * Cols + j] = sum;
            }
        }
        Matrix result(Rows, Cols);
        result.SetValues(c);
        return result;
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
    // With the shape known at compile time the rotation matrices' product is
    // unrolled and its index checks fold away; the sums are the same.
    if (m == 3 && n == 3 && mat.n == 3)
        return Product<3, 3, 3>(mat);
    return Product(mat);
}

#endif
