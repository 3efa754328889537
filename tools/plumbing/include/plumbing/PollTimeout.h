#pragma once

#include <algorithm>
#include <chrono>

namespace Plumbing {

// The longest single wait: a loop whose deadline is further away simply waits again.
constexpr std::chrono::milliseconds kLongestPoll{60000};

// The poll() timeout that waits until `deadline`: -1 for none (max()), otherwise
// the whole milliseconds to it and one more, so that the loop never wakes just
// before its deadline and spins until it is due; 0 once it is a millisecond past.
inline int pollTimeout(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline)
{
    if (deadline == std::chrono::steady_clock::time_point::max())
        return -1;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(ms, 0, kLongestPoll.count()));
}

} // namespace Plumbing
