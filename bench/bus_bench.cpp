// The in-process CAN bus under load, and the cost of the frame log.
//
// Usage: bus_bench [--seconds N]   (N: length of each timed run, default 3)
//
// 1. One sender, log off and log on (a regular file in the temporary folder):
//    frames per second and their ratio.
// 2. Two and three senders on one bus with a decoding observer: resident memory before
//    and after, the longest single send() and how long the last sender stayed in
//    send() after the run was told to stop.
// 3. Four threads on four buses with the log on: lines whose time stamp is
//    earlier than the line before (they should be none).
//
// Figures are reported, not judged: the machine is shared.
#include "zysensors/CanBus.h"
#include "zysensors/CanDumpLog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

_TGENERIC_CAN_FRAME frameWith(std::uint32_t identifier, std::uint32_t counter)
{
    _TGENERIC_CAN_FRAME f;
    f.identifier = identifier;
    f.dataLength = 8;
    std::memcpy(f.data, &counter, sizeof counter);
    return f;
}

double residentMegabytes()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double singleSenderRate(double seconds)
{
    auto bus = Sensors::CanBus::create(1);
    std::uint64_t seen = 0;
    Sensors::CanSubscription sub = bus->subscribe([&](const Sensors::CanBusFrame&) { ++seen; });
    std::uint32_t n = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
        for (int i = 0; i < 256; ++i)
            bus->send(frameWith(0x100, n++));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(seen) / elapsed;
}

struct ManySenders
{
    double rssBefore = 0, rssAfter = 0;
    double longestSendMs = 0;
    double lastReturnAfterStopMs = 0;
    std::uint64_t frames = 0;
};

ManySenders manySenders(int senders, double seconds)
{
    ManySenders result;
    result.rssBefore = residentMegabytes();
    auto bus = Sensors::CanBus::create(2);
    bus->setRecordCapacity(0);
    std::atomic<std::uint64_t> seen{0};
    // A device that decodes every frame: a few hundred nanoseconds per call.
    std::atomic<std::uint32_t> sink{0};
    Sensors::CanSubscription sub = bus->subscribe([&](const Sensors::CanBusFrame& f) {
        std::uint32_t h = f.frame.identifier;
        for (int i = 0; i < 200; ++i)
            h = h * 31u + f.frame.data[i % 8];
        sink.store(h, std::memory_order_relaxed);
        ++seen;
    });
    std::atomic<bool> stop{false};
    std::vector<double> longest(static_cast<std::size_t>(senders), 0.0);
    std::vector<Clock::time_point> returned(static_cast<std::size_t>(senders));
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            const Sensors::CanEndpointId me = Sensors::CanBus::newEndpoint();
            std::uint32_t n = 0;
            while (!stop.load(std::memory_order_relaxed))
            {
                const auto before = Clock::now();
                bus->send(frameWith(0x200 + static_cast<std::uint32_t>(t), n++), me);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
                longest[static_cast<std::size_t>(t)] = std::max(longest[static_cast<std::size_t>(t)], ms);
            }
            returned[static_cast<std::size_t>(t)] = Clock::now();
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    result.rssAfter = residentMegabytes();
    const auto stopped = Clock::now();
    stop = true;
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < senders; ++t)
    {
        result.longestSendMs = std::max(result.longestSendMs, longest[static_cast<std::size_t>(t)]);
        result.lastReturnAfterStopMs =
            std::max(result.lastReturnAfterStopMs,
                     std::chrono::duration<double, std::milli>(returned[static_cast<std::size_t>(t)] - stopped).count());
    }
    result.frames = seen.load();
    return result;
}

// Lines whose time stamp is earlier than that of the line before.
std::size_t linesOutOfOrder(const fs::path& file, std::size_t& lines)
{
    std::ifstream in(file);
    std::size_t backwards = 0;
    double previous = 0;
    lines = 0;
    for (std::string line; std::getline(in, line);)
    {
        ++lines;
        const double stamp = std::atof(line.c_str() + 1);
        if (stamp < previous)
            ++backwards;
        previous = stamp;
    }
    return backwards;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 3.0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0.0))
        seconds = 3.0;

    const fs::path log = fs::temp_directory_path() / ("bus_bench_" + std::to_string(::getpid()) + ".log");
    Sensors::CanDumpLog::configure("");

    std::printf("One sender, %.1f s per run\n", seconds);
    const double plain = singleSenderRate(seconds);
    Sensors::CanDumpLog::configure(log.string());
    const double logged = singleSenderRate(seconds);
    Sensors::CanDumpLog::configure("");
    fs::remove(log);
    std::printf("  log off  %12.0f frames/s\n", plain);
    std::printf("  log on   %12.0f frames/s   ratio log on / log off %.3f\n", logged, logged / plain);

    for (const int senders : {2, 3})
    {
        const ManySenders m = manySenders(senders, seconds);
        std::printf("%d senders on one bus for %.1f s: %llu frames delivered\n", senders, seconds,
                    static_cast<unsigned long long>(m.frames));
        std::printf("  resident memory %.1f MB -> %.1f MB\n", m.rssBefore, m.rssAfter);
        std::printf("  longest send() %.1f ms; last sender returned %.1f ms after the stop\n", m.longestSendMs,
                    m.lastReturnAfterStopMs);
    }

    {
        Sensors::CanDumpLog::configure(log.string());
        constexpr int kThreads = 4;
        constexpr int kPerThread = 20000;
        std::vector<std::shared_ptr<Sensors::CanBus>> buses;
        for (int b = 0; b < kThreads; ++b)
            buses.push_back(Sensors::CanBus::create(b));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                    buses[static_cast<std::size_t>(t)]->send(frameWith(0x300, static_cast<std::uint32_t>(i)));
            });
        for (auto& thread : threads)
            thread.join();
        Sensors::CanDumpLog::configure("");
        std::size_t lines = 0;
        const std::size_t backwards = linesOutOfOrder(log, lines);
        fs::remove(log);
        std::printf("%d threads on %d buses, log on: %zu lines, %zu out of time order\n", kThreads, kThreads, lines,
                    backwards);
    }
    return 0;
}
