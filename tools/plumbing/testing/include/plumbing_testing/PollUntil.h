#pragma once

#include <chrono>
#include <thread>

namespace PlumbingTesting {

// Far beyond a normal wait, so that a busy machine does not fail a test.
constexpr std::chrono::milliseconds kLongWait{20000};

// Polls until the condition holds or the time is up.
template <typename Predicate>
bool pollUntil(Predicate condition, std::chrono::milliseconds timeout = kLongWait)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace PlumbingTesting
