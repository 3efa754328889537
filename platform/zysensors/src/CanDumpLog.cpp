#include "zysensors/CanDumpLog.h"

#include "zylog/Streamer.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Sensors {
namespace {

struct DumpFile
{
    std::mutex mutex;
    bool configured = false; // by configure() or from the environment
    FILE* file = nullptr;
    std::string path;
    std::atomic<bool> active{false};
};

DumpFile& dump()
{
    static DumpFile instance;
    return instance;
}

// With the mutex held.
bool openLocked(DumpFile& d, const std::string& path)
{
    if (d.file)
        std::fclose(d.file);
    d.file = nullptr;
    d.path.clear();
    d.configured = true;
    if (!path.empty())
    {
        d.file = std::fopen(path.c_str(), "a");
        if (d.file)
            d.path = path;
    }
    d.active.store(d.file != nullptr, std::memory_order_release);
    return path.empty() || d.file != nullptr;
}

void reportUnopenable(const std::string& path)
{
    ZyLog::Streamer(3, __LINE__, __FILE__, "CanDumpLog")
        << "Cannot open the CAN frame log " << path << ", frames are not logged";
}

} // namespace

bool CanDumpLog::configure(const std::string& path)
{
    DumpFile& d = dump();
    bool opened;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        opened = openLocked(d, path);
    }
    if (!opened)
        reportUnopenable(path);
    return opened;
}

std::string CanDumpLog::path()
{
    DumpFile& d = dump();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.path;
}

std::string CanDumpLog::formatLine(std::uint64_t microsecondsSinceEpoch, int cuaId, const _TGENERIC_CAN_FRAME& frame)
{
    char line[96];
    int n = std::snprintf(line, sizeof line, "(%" PRIu64 ".%06" PRIu64 ") can%d ", microsecondsSinceEpoch / 1000000u,
                          microsecondsSinceEpoch % 1000000u, cuaId);
    if (frame.extendedId)
        n += std::snprintf(line + n, sizeof line - n, "%08" PRIX32 "#", frame.identifier & 0x1FFFFFFFu);
    else
        n += std::snprintf(line + n, sizeof line - n, "%03" PRIX32 "#", frame.identifier & 0x7FFu);
    if (frame.remoteRequest)
    {
        n += std::snprintf(line + n, sizeof line - n, "R");
    }
    else
    {
        const unsigned length = frame.dataLength > 8 ? 8u : frame.dataLength;
        for (unsigned i = 0; i < length; ++i)
            n += std::snprintf(line + n, sizeof line - n, "%02X", static_cast<unsigned>(frame.data[i]));
    }
    return std::string(line, static_cast<std::size_t>(n));
}

void CanDumpLog::write(int cuaId, const _TGENERIC_CAN_FRAME& frame)
{
    DumpFile& d = dump();
    if (!d.active.load(std::memory_order_acquire))
    {
        // Only the very first frames of a process pay for the look at the environment.
        static std::once_flag fromEnvironment;
        std::call_once(fromEnvironment, [&d] {
            const char* path = std::getenv("ZYSENSORS_CANDUMP");
            bool failed = false;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                if (!d.configured && path && *path)
                    failed = !openLocked(d, path);
            }
            if (failed)
                reportUnopenable(path);
        });
        if (!d.active.load(std::memory_order_acquire))
            return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string line =
        formatLine(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                   cuaId, frame) + "\n";
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.file)
    {
        std::fwrite(line.data(), 1, line.size(), d.file);
        std::fflush(d.file);
    }
}

} // namespace Sensors
