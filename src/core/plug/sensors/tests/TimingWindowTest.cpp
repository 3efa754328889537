// The suites' timing-window helper: only an attempt whose window held is
// judged, the checks of the others are dropped, and a case where no attempt
// held comes out skipped rather than failed.
#include "../test/TimingWindow.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using test_timing::TimingWindow;
using test_timing::runUntilConclusive;

TEST(TimingWindow, SpanUpToTheLimitHolds)
{
    struct Row
    {
        std::uint64_t first, last, limit;
        bool held;
    };
    const Row rows[] = {{1000, 1100, 100, true}, {1000, 1101, 100, false}, {5, 5, 0, true}};
    for (const Row& row : rows)
    {
        TimingWindow window;
        window.requireSpan(row.first, row.last, row.limit, "step");
        EXPECT_EQ(window.held(), row.held) << row.first << ".." << row.last << " within " << row.limit;
    }
    TimingWindow late;
    late.requireSpan(1000, 1107, 100, "good reading to held evaluation");
    EXPECT_EQ(late.reason(), "good reading to held evaluation took 107 ms, window 100 ms");
}

TEST(TimingWindow, ChecksOfInconclusiveAttemptsAreDropped)
{
    int attempts = 0;
    std::string reason;
    bool judged = false;
    // Two late attempts fail their check; only the third, in time, counts.
    EXPECT_NONFATAL_FAILURE(
        judged = runUntilConclusive(5, reason,
                                    [&](TimingWindow& window) {
                                        ++attempts;
                                        if (attempts < 3)
                                            window.requireSpan(0, 150, 100, "late");
                                        EXPECT_EQ(attempts, 0) << "judged attempt";
                                    }),
        "judged attempt");
    EXPECT_TRUE(judged);
    EXPECT_EQ(attempts, 3);
}

TEST(TimingWindow, AConclusivePassReportsNothing)
{
    std::string reason;
    const bool judged = runUntilConclusive(3, reason, [](TimingWindow&) { EXPECT_TRUE(true); });
    EXPECT_TRUE(judged);
    EXPECT_TRUE(reason.empty());
}

TEST(TimingWindow, NoConclusiveAttemptGivesTheLastMeasurement)
{
    int attempts = 0;
    std::string reason;
    const bool judged = runUntilConclusive(3, reason, [&](TimingWindow& window) {
        ++attempts;
        window.requireSpan(0, 100 + attempts, 100, "wait");
        ADD_FAILURE() << "must not be reported";
    });
    EXPECT_FALSE(judged);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(reason, "wait took 103 ms, window 100 ms (3 of 3 attempts)");
}

TEST(TimingWindow, AFatalFailureIsJudgedWhateverTheWindow)
{
    // A missing tree is no matter of timing: it must not be retried away.
    EXPECT_FATAL_FAILURE(
        {
            std::string why;
            runUntilConclusive(3, why, [](TimingWindow& window) {
                window.inconclusive("late");
                ASSERT_TRUE(false) << "no tree";
            });
        },
        "no tree");
}

} // namespace
