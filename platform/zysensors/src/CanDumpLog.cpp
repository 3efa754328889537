#include "zysensors/CanDumpLog.h"

#include "zyclock/TickClock.h"

#include "zylog/Streamer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Sensors {
namespace {

std::string errorText(int error)
{
    char buffer[128];
    // The GNU strerror_r: the text may or may not be in the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Closes the descriptor on every path unless released.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(mFd, other.mFd);
        return *this;
    }
    int get() const { return mFd; }

private:
    int mFd;
};

enum class FileKind
{
    Regular,
    Terminal,
    Pipe,
};

struct OpenedFile
{
    FileDescriptor fd;
    FileKind kind = FileKind::Regular;
    std::uint64_t size = 0;
    std::string failure; // why it could not be opened; empty when open
};

// Never blocks: a FIFO without a reader, or a device that would wait for a
// carrier, fails at once instead of holding the sending thread.
OpenedFile openFile(const std::string& path)
{
    OpenedFile opened;
    opened.fd = FileDescriptor(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (opened.fd.get() < 0)
    {
        const int error = errno;
        struct stat st;
        if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            opened.failure = "it is a FIFO that nobody reads";
        else
            opened.failure = errorText(error);
        return opened;
    }
    struct stat st;
    if (::fstat(opened.fd.get(), &st) != 0)
    {
        opened.failure = errorText(errno);
        opened.fd = FileDescriptor();
        return opened;
    }
    if (S_ISREG(st.st_mode))
    {
        opened.kind = FileKind::Regular;
        opened.size = static_cast<std::uint64_t>(st.st_size);
        const int flags = ::fcntl(opened.fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    else if (S_ISFIFO(st.st_mode))
        opened.kind = FileKind::Pipe;
    else if (::isatty(opened.fd.get()))
        opened.kind = FileKind::Terminal;
    else
    {
        opened.failure = "it is not a regular file, a terminal or a FIFO";
        opened.fd = FileDescriptor();
    }
    return opened;
}

// A pipe whose reader has gone raises SIGPIPE, which would end the process: keep
// it pending in this thread only, and take it back if the write raised it.
ssize_t writeToPipe(int fd, const char* data, std::size_t length)
{
    sigset_t pipeSignal, previousMask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(fd, data, length);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending)
    {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR)
        {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    errno = error;
    return written;
}

struct DumpFile
{
    std::mutex openMutex; // one open or close at a time; never taken by a writer
    std::mutex mutex;     // the file, its size and counts, and the time stamps
    FileDescriptor fd;
    FileKind kind = FileKind::Regular;
    std::string path;
    std::uint64_t size = 0; // of the whole lines in a regular file
    std::uint64_t maxBytes = 0; // a regular file is rotated once it holds this much; 0: never
    unsigned olderFiles = 0;    // PATH.1 ... PATH.<olderFiles> kept by rotation
    bool rotating = false;      // one writer rotates, the others go on with the old file meanwhile
    // This log's lines: in the current file, in PATH.1, PATH.2 ... (files from
    // before it opened hold none of them), and in the files rotation dropped.
    std::uint64_t lines = 0;
    std::deque<std::uint64_t> olderLines;
    std::uint64_t droppedLines = 0;
    unsigned rotations = 0;
    std::uint64_t lost = 0;
    bool failureReported = false;
    std::atomic<bool> active{false};
    std::atomic<bool> environmentPending{true};
    bool exitReportRegistered = false; // with openMutex held
};

// Never destroyed: updater threads may still send while statics are torn down.
DumpFile& dump()
{
    static DumpFile* instance = new DumpFile;
    return *instance;
}

void report(const std::string& text)
{
    ZyLog::Streamer(3, __LINE__, __FILE__, "CanDumpLog") << text;
}

std::string lostReport(const std::string& path, std::uint64_t lost)
{
    return "The CAN frame log " + path + " closed; " + std::to_string(lost) + " frames could not be written";
}

// What a log that rotated held when it closes, so that the frames the dropped
// files took are counted: logged = kept + dropped. Empty when it never rotated.
// With the writers' lock held.
std::string closingSummary(const DumpFile& d)
{
    if (d.rotations == 0 || d.path.empty())
        return "";
    std::uint64_t kept = d.lines;
    for (std::uint64_t n : d.olderLines)
        kept += n;
    return "The CAN frame log " + d.path + " closed after " + std::to_string(d.rotations) + " rotations: " +
           std::to_string(kept + d.droppedLines) + " frames logged, " + std::to_string(kept) +
           " in the files kept, " + std::to_string(d.droppedLines) + " in the files dropped";
}

// The counts of a log that ends: the next one starts from nothing.
void resetCounts(DumpFile& d)
{
    d.lines = 0;
    d.olderLines.clear();
    d.droppedLines = 0;
    d.rotations = 0;
}

void reportAtExit()
{
    DumpFile& d = dump();
    std::string lost, summary;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.lost > 0)
            lost = lostReport(d.path, d.lost);
        d.lost = 0;
        summary = closingSummary(d);
        resetCounts(d);
    }
    if (!lost.empty())
        report(lost);
    if (!summary.empty())
        report(summary);
}

// Replaces the current file with `path` (empty: none). With openMutex held; the
// file is opened and the old one closed outside the writers' lock.
bool switchTo(DumpFile& d, const std::string& path, std::uint64_t maxBytes = 0, unsigned olderFiles = 0)
{
    OpenedFile opened;
    if (!path.empty())
        opened = openFile(path);
    const bool ok = path.empty() || opened.failure.empty();

    FileDescriptor old;
    std::string oldPath;
    std::uint64_t oldLost = 0;
    std::string summary;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        summary = closingSummary(d);
        resetCounts(d);
        old = std::move(d.fd);
        oldPath = std::move(d.path);
        oldLost = std::exchange(d.lost, 0);
        d.path.clear();
        d.failureReported = false;
        d.rotating = false;
        if (ok && !path.empty())
        {
            d.fd = std::move(opened.fd);
            d.kind = opened.kind;
            d.size = opened.size;
            d.path = path;
            d.maxBytes = maxBytes;
            d.olderFiles = olderFiles;
        }
        d.active.store(d.fd.get() >= 0, std::memory_order_release);
    }
    if (oldLost > 0)
        report(lostReport(oldPath, oldLost));
    if (!summary.empty())
        report(summary);
    if (!ok)
        report("Cannot open the CAN frame log " + path + ": " + opened.failure + "; frames are not logged");
    else if (!path.empty() && !d.exitReportRegistered)
    {
        // The logging library must outlive the report at exit: make sure it exists
        // before the handler is registered, so that it is torn down after it runs.
        ZyLog::Streamer::minimumLevel();
        std::atexit(reportAtExit);
        d.exitReportRegistered = true;
    }
    return ok;
}

// The file has reached its size: PATH.(k-1) becomes PATH.k, the oldest is
// dropped, PATH becomes PATH.1 and a new PATH begins. Writers go on with the old
// descriptor meanwhile, so their lines stay in time order across the files.
void rotate(DumpFile& d)
{
    std::lock_guard<std::mutex> opening(d.openMutex);
    std::string path;
    unsigned olderFiles = 0;
    std::uint64_t maxBytes = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.rotating || d.path.empty())
            return; // closed or replaced meanwhile
        path = d.path;
        olderFiles = d.olderFiles;
        maxBytes = d.maxBytes;
    }
    // The file this rotation drops: the oldest kept one, or PATH itself when none are kept.
    const std::string oldest = olderFiles > 0 ? path + "." + std::to_string(olderFiles) : path;
    const bool dropsAFile = ::access(oldest.c_str(), F_OK) == 0;
    std::string failure;
    for (unsigned k = olderFiles; k > 1 && failure.empty(); --k)
    {
        const std::string from = path + "." + std::to_string(k - 1);
        if (::rename(from.c_str(), (path + "." + std::to_string(k)).c_str()) != 0 && errno != ENOENT)
            failure = "cannot rename " + from + ": " + errorText(errno);
    }
    if (failure.empty())
    {
        const int moved = olderFiles > 0 ? ::rename(path.c_str(), (path + ".1").c_str()) : ::unlink(path.c_str());
        if (moved != 0)
            failure = "cannot move " + path + " aside: " + errorText(errno);
    }
    OpenedFile opened;
    if (failure.empty())
    {
        opened = openFile(path);
        if (!opened.failure.empty())
            failure = "cannot open a new " + path + ": " + opened.failure;
    }

    FileDescriptor old;
    std::uint64_t lost = 0;
    std::uint64_t dropped = 0, droppedInAll = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        old = std::move(d.fd);
        d.rotating = false;
        if (failure.empty())
        {
            d.fd = std::move(opened.fd);
            d.kind = opened.kind;
            d.size = opened.size;
            // Counted at the swap: until then other writers still added to the old file.
            d.olderLines.push_front(d.lines);
            d.lines = 0;
            if (d.olderLines.size() > olderFiles)
            {
                dropped = d.olderLines.back();
                d.olderLines.pop_back();
            }
            d.droppedLines += dropped;
            droppedInAll = d.droppedLines;
            ++d.rotations;
        }
        else
        {
            // Writing on would grow the file without bound: the log stops.
            d.path.clear();
            lost = std::exchange(d.lost, 0);
        }
        d.active.store(d.fd.get() >= 0, std::memory_order_release);
    }
    if (!failure.empty())
    {
        report("The CAN frame log " + path + " reached its size limit and could not rotate: " + failure +
               "; frames are not logged");
        if (lost > 0)
            report(lostReport(path, lost));
        return;
    }
    report("The CAN frame log " + path + " reached " + std::to_string(maxBytes) + " bytes and goes on in a new file" +
           (olderFiles > 0 ? "; the earlier ones are " + path + ".1 to " + path + "." + std::to_string(olderFiles)
                           : "; the earlier one is dropped") +
           (dropsAFile ? "; the dropped file held " + std::to_string(dropped) + " frames, " +
                               std::to_string(droppedInAll) + " dropped in all"
                         : "; no file dropped yet"));
}

void openFromEnvironment(DumpFile& d)
{
    std::lock_guard<std::mutex> opening(d.openMutex);
    if (!d.environmentPending.load(std::memory_order_acquire))
        return;
    const char* path = std::getenv("ZYSENSORS_CANDUMP");
    if (path && *path)
    {
        // Bounded as sensor_rig's --candump is: clients of a served bus can flood it.
        std::uint64_t maxBytes = CanDumpLog::kDefaultMaxBytes;
        const char* size = std::getenv("ZYSENSORS_CANDUMP_MAX_MB");
        std::string error;
        if (size && *size && !CanDumpLog::parseMaxMegabytes(size, maxBytes, error))
        {
            maxBytes = CanDumpLog::kDefaultMaxBytes;
            report("ZYSENSORS_CANDUMP_MAX_MB " + error + "; the CAN frame log rotates at " +
                   std::to_string(maxBytes) + " bytes");
        }
        switchTo(d, path, maxBytes, CanDumpLog::kDefaultOlderFiles);
    }
    d.environmentPending.store(false, std::memory_order_release);
}

std::size_t formatInto(char* line, std::size_t size, std::uint64_t microsecondsSinceEpoch, int cuaId,
                       const _TGENERIC_CAN_FRAME& frame)
{
    int n = std::snprintf(line, size, "(%" PRIu64 ".%06" PRIu64 ") can%d ", microsecondsSinceEpoch / 1000000u,
                          microsecondsSinceEpoch % 1000000u, cuaId);
    if (frame.extendedId)
        n += std::snprintf(line + n, size - n, "%08" PRIX32 "#", frame.identifier & 0x1FFFFFFFu);
    else
        n += std::snprintf(line + n, size - n, "%03" PRIX32 "#", frame.identifier & 0x7FFu);
    if (frame.remoteRequest)
    {
        // As candump: the length after the R when there is one.
        if (frame.dataLength > 0 && frame.dataLength <= 8)
            n += std::snprintf(line + n, size - n, "R%u", static_cast<unsigned>(frame.dataLength));
        else
            n += std::snprintf(line + n, size - n, "R");
    }
    else
    {
        static const char hex[] = "0123456789ABCDEF";
        const unsigned length = frame.dataLength > 8 ? 8u : frame.dataLength;
        for (unsigned i = 0; i < length; ++i)
        {
            line[n++] = hex[frame.data[i] >> 4];
            line[n++] = hex[frame.data[i] & 0xF];
        }
        line[n] = '\0';
    }
    return static_cast<std::size_t>(n);
}

// Writes one line whole or not at all. With the writers' lock held. On failure
// gives the cause and cuts a regular file back to its last whole line.
bool writeLine(DumpFile& d, const char* line, std::size_t length, int& error)
{
    std::size_t done = 0;
    while (done < length)
    {
        const ssize_t n = d.kind == FileKind::Pipe ? writeToPipe(d.fd.get(), line + done, length - done)
                                                   : ::write(d.fd.get(), line + done, length - done);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        error = n < 0 ? errno : EIO;
        if (done > 0 && d.kind == FileKind::Regular)
            while (::ftruncate(d.fd.get(), static_cast<off_t>(d.size)) != 0 && errno == EINTR)
            {
            }
        return false;
    }
    d.size += length;
    return true;
}

} // namespace

bool CanDumpLog::open(const std::string& path, std::uint64_t maxBytes, unsigned olderFiles)
{
    DumpFile& d = dump();
    std::lock_guard<std::mutex> opening(d.openMutex);
    d.environmentPending.store(false, std::memory_order_release);
    return switchTo(d, path, maxBytes, olderFiles);
}

void CanDumpLog::close()
{
    open("");
}

bool CanDumpLog::configure(const std::string& path, std::uint64_t maxBytes, unsigned olderFiles)
{
    return open(path, maxBytes, olderFiles);
}

void CanDumpLog::useEnvironment()
{
    DumpFile& d = dump();
    std::lock_guard<std::mutex> opening(d.openMutex);
    switchTo(d, "");
    d.environmentPending.store(true, std::memory_order_release);
}

std::string CanDumpLog::path()
{
    DumpFile& d = dump();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.path;
}

std::uint64_t CanDumpLog::lostFrameCount()
{
    DumpFile& d = dump();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.lost;
}

std::uint64_t CanDumpLog::maxBytes()
{
    DumpFile& d = dump();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.fd.get() >= 0 ? d.maxBytes : 0;
}

bool CanDumpLog::parseMaxMegabytes(const std::string& text, std::uint64_t& maxBytes, std::string& error)
{
    errno = 0;
    char* end = nullptr;
    const double megabytes = std::strtod(text.c_str(), &end);
    const bool number = errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(megabytes);
    if (number && megabytes == 0.0)
    {
        maxBytes = 0;
        return true;
    }
    if (!number || megabytes < kMinMaxMegabytes || megabytes > kMaxMaxMegabytes)
    {
        constexpr std::size_t kQuote = 40;
        error = "needs 0 (no limit) or a number from 0.001 to 1000000, not '" +
                (text.size() <= kQuote ? text : text.substr(0, kQuote) + "...") + "'";
        return false;
    }
    maxBytes = static_cast<std::uint64_t>(std::llround(megabytes * 1e6));
    return true;
}

std::string CanDumpLog::formatLine(std::uint64_t microsecondsSinceEpoch, int cuaId, const _TGENERIC_CAN_FRAME& frame)
{
    char line[96];
    const std::size_t n = formatInto(line, sizeof line, microsecondsSinceEpoch, cuaId, frame);
    return std::string(line, n);
}

bool CanDumpLog::wanted()
{
    const DumpFile& d = dump();
    return d.active.load(std::memory_order_acquire) || d.environmentPending.load(std::memory_order_acquire);
}

std::uint64_t CanDumpLog::nowMicros()
{
    return ZyClock::WallClock::nowMicros();
}

std::uint64_t CanDumpLog::write(int cuaId, const _TGENERIC_CAN_FRAME& frame, std::uint64_t wireMicros)
{
    DumpFile& d = dump();
    if (!d.active.load(std::memory_order_acquire))
    {
        if (!d.environmentPending.load(std::memory_order_acquire))
            return 0;
        openFromEnvironment(d);
        if (!d.active.load(std::memory_order_acquire))
            return 0;
    }
    std::string failure;
    bool rotateNow = false;
    std::uint64_t stamp = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.fd.get() < 0)
            return 0;
        // Taken under the log's lock, so lines of all buses stay in time order.
        stamp = wireMicros != 0 ? wireMicros : nowMicros();
        char line[96];
        std::size_t n = formatInto(line, sizeof line - 1, stamp, cuaId, frame);
        line[n++] = '\n';
        int error = 0;
        if (writeLine(d, line, n, error))
        {
            ++d.lines;
            if (d.kind == FileKind::Regular && d.maxBytes > 0 && d.size >= d.maxBytes && !d.rotating)
                rotateNow = d.rotating = true;
        }
        else
        {
            ++d.lost;
            if (!d.failureReported)
            {
                d.failureReported = true;
                failure = "Cannot write the CAN frame log " + d.path + ": " + errorText(error) +
                          "; frames are lost, their number is reported when the log closes";
            }
        }
    }
    if (!failure.empty())
        report(failure);
    if (rotateNow)
        rotate(d);
    return stamp;
}

} // namespace Sensors
