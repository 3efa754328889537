#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

namespace Plumbing {

// TCP's own signs of life for a peer that may vanish without a reset: keep-alive
// probes while the link is idle, and a limit on data left unacknowledged.
struct KeepAlive
{
    int idleSeconds = 1;     // TCP_KEEPIDLE
    int intervalSeconds = 1; // TCP_KEEPINTVL
    int count = 1;           // TCP_KEEPCNT
    unsigned userTimeoutMs = 1;
};

// The kernel refuses larger values with EINVAL.
constexpr int kMaxKeepIdleSeconds = 32767;
constexpr int kMaxKeepIntervalSeconds = 32767;
constexpr int kMaxKeepCount = 127;

// Probes that give up about `span` after the link went quiet (half of it idle,
// the rest probing once a second or, for a long span, as often as the count allows),
// within the kernel's bounds for any span.
inline KeepAlive keepAliveFor(std::chrono::milliseconds span)
{
    const long long seconds = std::max<long long>(1, span.count() / 1000);
    KeepAlive k;
    k.idleSeconds = static_cast<int>(std::clamp<long long>(seconds / 2, 1, kMaxKeepIdleSeconds));
    const long long probing = std::max<long long>(1, seconds - k.idleSeconds);
    k.count = static_cast<int>(std::clamp<long long>(probing, 1, kMaxKeepCount));
    k.intervalSeconds = static_cast<int>(std::clamp<long long>(probing / k.count, 1, kMaxKeepIntervalSeconds));
    k.userTimeoutMs = static_cast<unsigned>(std::clamp<long long>(span.count(), 1, INT_MAX));
    return k;
}

// TCP_NODELAY, keep-alive and the user timeout of keepAliveFor(span) on a
// connected TCP socket; false with "TCP_KEEPCNT: Invalid argument" when one is refused.
inline bool setLinkOptions(int fd, std::chrono::milliseconds span, std::string& error)
{
    const KeepAlive k = keepAliveFor(span);
    const int on = 1;
    const struct
    {
        int level;
        int name;
        const void* value;
        const char* text;
    } options[] = {
        {IPPROTO_TCP, TCP_NODELAY, &on, "TCP_NODELAY"},
        {SOL_SOCKET, SO_KEEPALIVE, &on, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, &k.idleSeconds, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalSeconds, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, &k.count, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, &k.userTimeoutMs, "TCP_USER_TIMEOUT"},
    };
    for (const auto& o : options)
        if (::setsockopt(fd, o.level, o.name, o.value, sizeof(int)) != 0)
        {
            error = std::string(o.text) + ": " + std::strerror(errno);
            return false;
        }
    return true;
}

// Closes with a reset: what is still queued is thrown away instead of sent.
inline void closeWithReset(int fd)
{
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

} // namespace Plumbing
