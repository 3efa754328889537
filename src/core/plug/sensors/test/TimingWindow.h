#pragma once

// Cases whose outcome depends on the runner keeping the processor inside a
// time window. Each attempt reads the clock around itself; only an attempt
// that proves its window held is judged. The checks of any other attempt are
// held back and the attempt is repeated, so a busy machine costs time but
// never gives a false failure; when no attempt holds, the case is skipped.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace test_timing {

// Repeats on a loaded machine: a few seconds in all for the longest attempts.
constexpr int MAX_ATTEMPTS_SHORT = 20; // attempts of about 100 ms
constexpr int MAX_ATTEMPTS_LONG = 3;   // attempts of about 1.1 s

// What an attempt learnt about its own window.
class TimingWindow
{
public:
    // The span from `first` to `last` (clock readings that enclose every
    // timed step) had to stay within `limitMs`.
    void requireSpan(std::uint64_t first, std::uint64_t last, std::uint64_t limitMs, const char* what)
    {
        if (last - first <= limitMs)
            return;
        std::ostringstream reason;
        reason << what << " took " << (last - first) << " ms, window " << limitMs << " ms";
        mReason = reason.str();
    }

    // Free-form evidence that the window did not hold.
    void inconclusive(const std::string& reason) { mReason = reason; }

    bool held() const { return mReason.empty(); }
    const std::string& reason() const { return mReason; }

private:
    std::string mReason;
};

// Runs `attempt(window)` up to `maxAttempts` times. The checks of the first
// attempt whose window held are reported as if made directly; the checks of
// the others are dropped. Returns false, with the last attempt's measurement
// in `reason`, when no attempt held. A fatal failure ends the attempt early
// and counts as judged: it does not depend on the window.
template <typename Attempt>
bool runUntilConclusive(int maxAttempts, std::string& reason, Attempt attempt)
{
    for (int number = 1; number <= maxAttempts; ++number)
    {
        TimingWindow window;
        testing::TestPartResultArray results;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            attempt(window);
        }
        bool fatal = false;
        for (int i = 0; i < results.size(); ++i)
            fatal = fatal || results.GetTestPartResult(i).fatally_failed();
        if (window.held() || fatal)
        {
            for (int i = 0; i < results.size(); ++i)
            {
                const testing::TestPartResult& result = results.GetTestPartResult(i);
                GTEST_MESSAGE_AT_(result.file_name(), result.line_number(), result.message(), result.type());
            }
            return true;
        }
        std::ostringstream text;
        text << window.reason() << " (" << number << " of " << maxAttempts << " attempts)";
        reason = text.str();
    }
    return false;
}

} // namespace test_timing
