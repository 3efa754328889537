// Cases for the runner's own tests: the runner is built a second time with
// these, and a filter picks the behaviour a run shows.
#include <gtest/gtest.h>

#include <stdexcept>

TEST(RunnerProbe, Passes)
{
    SUCCEED();
}

TEST(RunnerProbe, Fails)
{
    ADD_FAILURE() << "a failing case";
}

TEST(RunnerProbe, Throws)
{
    throw std::runtime_error("escapes the case");
}
