/*
 * Switches the terminal to reading byte by byte and sends standard error through a pipe to a
 * thread, which hands it to the output line by line. start() notes each change in a member, and
 * the destructor goes by these members to undo what was done. Standard error is put back before
 * the thread is joined, because the thread ends when the pipe has no writer left.
 */
#include "TerminalSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace SensorRig {

namespace {

// A record longer than this is passed on in pieces.
constexpr std::size_t kMaxRecord = 4096;

} // namespace

bool TerminalSession::start(bool keyboard, bool records, std::string& error)
{
    if (keyboard)
    {
        if (::tcgetattr(STDIN_FILENO, &mSavedMode) != 0)
        {
            error = std::string("cannot read the terminal's mode: ") + std::strerror(errno);
            return false;
        }
        termios mode = mSavedMode;
        // Ctrl-C and Ctrl-Z keep their signals (ISIG stays on).
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // A read returns as soon as one byte is there and waits for it without a time limit.
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0)
        {
            error = std::string("cannot set the terminal's mode: ") + std::strerror(errno);
            return false;
        }
        // Set only after the mode was changed, so the destructor does not restore a mode that was
        // never saved.
        mKeyboard = true;
    }
    if (records)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        {
            error = std::string("cannot create the record pipe: ") + std::strerror(errno);
            return false;
        }
        // The way back to the real standard error; -1 tells the destructor that there is nothing
        // to restore.
        mSavedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (mSavedStderr < 0 || ::dup2(pipeFds[1], STDERR_FILENO) < 0)
        {
            error = std::string("cannot redirect standard error: ") + std::strerror(errno);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return false;
        }
        ::close(pipeFds[1]);
        // The thread takes over the pipe's read end and closes it when it ends.
        mRecords = std::thread([this, fd = pipeFds[0]] { forwardRecords(fd); });
    }
    return true;
}

void TerminalSession::forwardRecords(int fd)
{
    std::string record;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read; that is no end of the pipe, so it tries again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
        {
            if (buffer[i] != '\n')
                record += buffer[i];
            // A record of 5000 characters comes out as 4096 and then 904.
            if (buffer[i] == '\n' || record.size() >= kMaxRecord)
            {
                mOutput.line(record);
                record.clear();
            }
        }
    }
    // Text after the last newline is still passed on when the pipe closes.
    if (!record.empty())
        mOutput.line(record);
    ::close(fd);
}

TerminalSession::~TerminalSession()
{
    if (mSavedStderr >= 0)
    {
        // The pipe's last writer goes with this: the forwarding thread reads to the end and stops.
        ::dup2(mSavedStderr, STDERR_FILENO);
        ::close(mSavedStderr);
        if (mRecords.joinable())
            mRecords.join();
    }
    if (mKeyboard)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &mSavedMode);
}

} // namespace SensorRig
