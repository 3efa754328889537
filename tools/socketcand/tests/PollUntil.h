#pragma once

#include <chrono>
#include <thread>

// Polls until the condition holds or the time is up; the timeouts are far
// beyond a normal wait, so that a busy machine does not fail a test.
template <typename Predicate>
bool pollUntil(Predicate condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
