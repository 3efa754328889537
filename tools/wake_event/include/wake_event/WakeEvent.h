#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

// An eventfd that other threads write to wake a thread waiting in poll() on fd().
class WakeEvent
{
public:
    WakeEvent() = default;
    ~WakeEvent()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Creates the descriptor once; later calls keep it. False with the cause in `error`.
    bool open(std::string& error)
    {
        if (mFd < 0)
            mFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (mFd >= 0)
            return true;
        error = std::string("cannot create an eventfd: ") + std::strerror(errno);
        return false;
    }

    int fd() const { return mFd; }

    void wake() const
    {
        const std::uint64_t one = 1;
        // A full counter still leaves the descriptor readable, so a failed write loses nothing.
        if (::write(mFd, &one, sizeof one) < 0)
            return;
    }

    // After poll() said fd() is readable.
    void drain() const
    {
        std::uint64_t count;
        if (::read(mFd, &count, sizeof count) < 0)
            return;
    }

    // Sets `stopping`, wakes the loop and waits for its thread to end; nothing
    // when the thread does not run.
    void stop(std::thread& thread, std::atomic<bool>& stopping) const
    {
        if (!thread.joinable())
            return;
        stopping = true;
        wake();
        thread.join();
    }

private:
    int mFd = -1;
};
