/*
 * Plays a CAN controller at the master end of a pseudo-terminal whose slave end is attached to the
 * kernel's slcan driver. create() sets up the line and starts a thread running serve(), which cuts
 * the incoming bytes into commands at each "\r" and passes them to handle(). That answers the
 * set-up commands and queues decoded frames under mMutex for takeFrame(). create() has to come
 * before bringUp(), because it learns the interface's name and starts the thread that answers the
 * driver.
 */
#include "socketcan_testing/SlcanController.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace SocketCanTesting {

namespace {

constexpr int kSlcanDiscipline = 17; // N_SLCAN

// Reads exactly `digits` hexadecimal digits from `at`, in either case. False when the text is too
// short or holds another character; `value` may then be a partial result.
bool hexValue(const std::string& text, std::size_t at, std::size_t digits, unsigned long& value)
{
    if (at + digits > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + digits; ++i)
    {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                               : -1;
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}

// "t1232AABB", "T123456788...", "r1230", "R123456780" -> a frame.
bool decodeFrame(const std::string& text, can_frame& frame)
{
    const char kind = text.empty() ? '\0' : text[0];
    const bool extended = kind == 'T' || kind == 'R';
    const bool remote = kind == 'r' || kind == 'R';
    // In "t1232AABB" the identifier 0x123 takes 3 digits, the length 2 is at index 4, and the data
    // bytes 0xAA and 0xBB start at indexes 5 and 7.
    const std::size_t idDigits = extended ? 8 : 3;
    unsigned long id = 0;
    unsigned long length = 0;
    // One hexadecimal digit can reach 15, but a classic frame holds 8 data bytes.
    if (!hexValue(text, 1, idDigits, id) || !hexValue(text, 1 + idDigits, 1, length) || length > 8)
        return false;
    frame = can_frame{};
    frame.can_id = static_cast<canid_t>(id) | (extended ? CAN_EFF_FLAG : 0) | (remote ? CAN_RTR_FLAG : 0);
    frame.can_dlc = static_cast<__u8>(length);
    // A remote frame keeps its length but carries no data, so no digits are expected after it.
    for (std::size_t i = 0; !remote && i < length; ++i)
    {
        unsigned long byte = 0;
        if (!hexValue(text, 2 + idDigits + 2 * i, 2, byte))
            return false;
        frame.data[i] = static_cast<__u8>(byte);
    }
    return true;
}

} // namespace

SlcanController::~SlcanController()
{
    destroy();
}

bool SlcanController::create(std::string& error)
{
    destroy();
    const auto fail = [&](const char* step) {
        // The text is made before destroy(), whose calls may change errno.
        error = std::string(step) + ": " + std::strerror(errno);
        destroy();
        return false;
    };
    mMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mMaster < 0 || ::grantpt(mMaster) != 0 || ::unlockpt(mMaster) != 0)
        return fail("posix_openpt");
    const char* slave = ::ptsname(mMaster);
    mSlave = slave == nullptr ? -1 : ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mSlave < 0)
        return fail("open the pty's slave side");
    const int discipline = kSlcanDiscipline;
    if (::ioctl(mSlave, TIOCSETD, &discipline) != 0)
        return fail("TIOCSETD N_SLCAN");
    char name[IFNAMSIZ] = {};
    if (::ioctl(mSlave, SIOCGIFNAME, name) != 0)
        return fail("SIOCGIFNAME");
    mName = name;
    // The destroy() above left this true, and serve() would return at once.
    mStopping = false;
    mThread = std::thread([this] { serve(); });
    return true;
}

bool SlcanController::bringUp(std::string& error)
{
    for (const std::string& args : {"link set " + mName + " type can bitrate 500000", "link set " + mName + " up"})
        if (runIp(args) != 0)
        {
            error = "ip " + args + " failed";
            return false;
        }
    return true;
}

void SlcanController::destroy()
{
    // serve() looks at the flag between polls of 20 ms or sleeps of 5 ms, so the join is short.
    // The thread has to end before the descriptors it uses are closed.
    mStopping = true;
    if (mThread.joinable())
        mThread.join();
    for (int* fd : {&mSlave, &mMaster})
        if (*fd >= 0)
        {
            ::close(*fd);
            *fd = -1;
        }
    // Half a command left here would become the start of the next line's first one.
    mLine.clear();
}

bool SlcanController::report(const std::string& line)
{
    return mMaster >= 0 && ::write(mMaster, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool SlcanController::takeFrame(can_frame& frame, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mArrived.wait_for(lock, timeout, [this] { return !mFrames.empty(); }))
        return false;
    frame = mFrames.front();
    mFrames.pop_front();
    return true;
}

void SlcanController::serve()
{
    while (!mStopping)
    {
        if (!mReading)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{mMaster, POLLIN, 0};
        // The short timeout lets the loop look at mStopping and mReading again on a silent line.
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        char bytes[256];
        const ssize_t n = ::read(mMaster, bytes, sizeof bytes);
        // One read may hold several commands or end inside one; mLine carries the unfinished rest
        // over to the next read.
        for (ssize_t i = 0; i < n; ++i)
        {
            if (bytes[i] != '\r')
            {
                mLine += bytes[i];
                continue;
            }
            handle(mLine);
            mLine.clear();
        }
    }
}

void SlcanController::handle(const std::string& command)
{
    const char kind = command.empty() ? '\0' : command[0];
    if (kind == 'C' || kind == 'S' || kind == 'O')
    {
        // The driver waits for the controller's "\r" after each set-up command.
        report("\r");
        return;
    }
    can_frame frame{};
    // Text that does not decode as a frame is dropped without an answer.
    if (!decodeFrame(command, frame))
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(frame);
    }
    mArrived.notify_all();
    // The frame is already queued, so takeFrame() also gives the frames answered by "e1a\r".
    report(mPeer == Peer::Absent ? "e1a\r" : "z\r");
}

int runIp(const std::string& args)
{
    const int status = std::system(("ip " + args + " >/dev/null 2>&1").c_str());
    // -1 means that no child process could be run, which stays distinct from the exit codes of ip.
    return status == -1 ? -1 : WEXITSTATUS(status);
}

} // namespace SocketCanTesting
