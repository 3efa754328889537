#include "wake_event/Backoff.h"

#include <gtest/gtest.h>

#include <vector>

using std::chrono::milliseconds;

namespace
{
std::vector<long> take(Backoff& backoff, int count)
{
    std::vector<long> waits;
    for (int i = 0; i < count; ++i)
        waits.push_back(static_cast<long>(backoff.next().count()));
    return waits;
}
} // namespace

TEST(Backoff, DoublesFromTheFirstWaitUpToTheCapAndStaysThere)
{
    Backoff backoff(milliseconds(500), milliseconds(10000));
    EXPECT_EQ(take(backoff, 8), (std::vector<long>{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(Backoff, ACapThatIsNotAPowerOfTwoOfTheFirstWaitIsReachedExactly)
{
    Backoff backoff(milliseconds(300), milliseconds(1000));
    EXPECT_EQ(take(backoff, 4), (std::vector<long>{300, 600, 1000, 1000}));
}

TEST(Backoff, ResetStartsAgainFromTheFirstWait)
{
    Backoff backoff(milliseconds(500), milliseconds(4000));
    take(backoff, 5);
    backoff.reset();
    EXPECT_EQ(backoff.peek(), milliseconds(500));
    EXPECT_EQ(take(backoff, 2), (std::vector<long>{500, 1000}));
}

TEST(Backoff, NonsenseBoundsStillGiveAPositiveWaitNoLongerThanTheCap)
{
    Backoff zero(milliseconds(0), milliseconds(0));
    EXPECT_EQ(take(zero, 2), (std::vector<long>{1, 1}));
    Backoff inverted(milliseconds(800), milliseconds(100));
    EXPECT_EQ(take(inverted, 2), (std::vector<long>{800, 800}));
}
