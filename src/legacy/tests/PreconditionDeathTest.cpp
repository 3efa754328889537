/*
 * Checks that broken preconditions in Matrix and Matrix3d abort through assert with the expected
 * text. Each test lists its bad calls as Violation entries, and a loop runs every one under
 * EXPECT_DEATH, in a child process whose error output must match the pattern built by
 * AssertionPattern. The tests need a build with assert enabled: under NDEBUG the checks vanish and
 * the calls no longer die this way.
 */
#include "Matrix.h"
#include "Matrix3d.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct Violation
{
    const char* name;
    // Held as a callable so that building the table runs nothing; the abort happens only inside
    // the death test's child.
    std::function<void()> call;
    const char* expression; // the exact asserted text, regex-escaped
};

// Matches only the complete expression as glibc's assert prints it.
std::string AssertionPattern(const char* expression)
{
    // The quotes on both sides pin the whole expression. Without them "i <= m" would also match a
    // longer text such as "i <= mat.m".
    return std::string("Assertion `") + expression + "' failed";
}

class PreconditionDeathTest : public ::testing::Test
{
protected:
    // Re-executing the binary is safe under the sanitizers, unlike a bare fork.
    PreconditionDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST_F(PreconditionDeathTest, MatrixIndexAndShapeChecksReportTheirExpression)
{
    // Each broken precondition aborts through assert with its own expression text.
    const Violation violations[] = {
        {"row 0", [] { Matrix a(2, 3); a(0, 1) = 1; }, "i >= 1 && i <= m"},
        {"row past end (const)", [] { const Matrix a(2, 3); (void)a(3, 1); }, "i >= 1 && i <= m"},
        {"column 0 (const)", [] { const Matrix a(2, 3); (void)a(1, 0); }, "j >= 1 && j <= n"},
        {"column past end", [] { Matrix a(2, 3); a(2, 4) = 1; }, "j >= 1 && j <= n"},
        {"Row", [] { (void)Matrix(2, 0).Row(3); }, "i >= 1 && i <= m"},
        {"Column", [] { (void)Matrix(0, 2).Column(0); }, "j >= 1 && j <= n"},
        {"SetRow target", [] { Matrix a(2, 2); a.SetRow(3, Matrix(2, 2), 1); }, "i >= 1 && i <= m"},
        {"SetRow source", [] { Matrix a(2, 2); a.SetRow(1, Matrix(2, 2), 0); }, "ii >= 1 && ii <= mat\\.m"},
        {"SetColumn target", [] { Matrix a(2, 2); a.SetColumn(0, Matrix(2, 2), 1); }, "j >= 1 && j <= n"},
        {"SetColumn source", [] { Matrix a(2, 2); a.SetColumn(1, Matrix(2, 2), 3); }, "jj >= 1 && jj <= mat\\.n"},
        {"product", [] { (void)(Matrix(2, 3) * Matrix(2, 3)); }, "n == mat\\.m"},
        {"sum rows", [] { (void)(Matrix(2, 3) + Matrix(3, 3)); }, "m == mat\\.m"},
        {"sum columns", [] { Matrix a(2, 3); a += Matrix(2, 2); }, "n == mat\\.n"},
        {"difference rows", [] { Matrix a(2, 3); a -= Matrix(1, 3); }, "m == mat\\.m"},
        {"difference columns", [] { (void)(Matrix(2, 3) - Matrix(2, 4)); }, "n == mat\\.n"},
        {"SubMatrix", [] { (void)Matrix(2, 2).SubMatrix(1, 3, 1, 1); }, "i >= 1 && i <= m"},
    };
    for (const auto& v : violations)
    {
        SCOPED_TRACE(v.name);
        // The abort stays in the child process, so the loop goes on to the remaining cases even
        // after a mismatch.
        EXPECT_DEATH(v.call(), AssertionPattern(v.expression));
    }
}

TEST_F(PreconditionDeathTest, Matrix3dRowAndColumnChecks)
{
    // The vector forms check 1..3 themselves; the readers go through the base checks.
    const Violation violations[] = {
        {"SetRow 4", [] { Matrix3d r; r.SetRow(4, Vector3d()); }, "row >= 1 && row <= 3"},
        {"SetRow 0", [] { Matrix3d r; r.SetRow(0, Vector3d()); }, "row >= 1 && row <= 3"},
        {"SetColumn 0", [] { Matrix3d r; r.SetColumn(0, Vector3d()); }, "column >= 1 && column <= 3"},
        {"SetColumn 4", [] { Matrix3d r; r.SetColumn(4, Vector3d()); }, "column >= 1 && column <= 3"},
        {"Row 0", [] { (void)Matrix3d().Row(0); }, "i >= 1 && i <= m"},
        {"Column 4", [] { (void)Matrix3d().Column(4); }, "j >= 1 && j <= n"},
    };
    for (const auto& v : violations)
    {
        SCOPED_TRACE(v.name);
        EXPECT_DEATH(v.call(), AssertionPattern(v.expression));
    }
}
