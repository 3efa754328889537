#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

// What the benchmark programs share: their command lines, their figures, the
// load they put beside a measurement and the programs they start.
namespace BenchSupport {

// A number's text as an unsigned value, as strtoul reads it.
inline unsigned unsignedOf(const char* text)
{
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

// A command line of `--name N` pairs, each N read by `read` into the value the
// name points at. A name not in `options`, or one without its N, prints `usage`
// and gives false.
template <typename T>
bool readOptions(int argc, char** argv, std::initializer_list<std::pair<const char*, T*>> options,
                 T (*read)(const char*), const char* usage)
{
    for (int i = 1; i < argc; i += 2)
    {
        T* target = nullptr;
        for (const auto& [name, value] : options)
            if (std::strcmp(argv[i], name) == 0)
                target = value;
        if (!target || i + 1 >= argc)
        {
            std::fputs(usage, stderr);
            return false;
        }
        *target = read(argv[i + 1]);
    }
    return true;
}

// A frame's index travels in two data bytes, so a run has at most 65536.
inline bool framesInRange(unsigned frames, const char* program)
{
    if (frames != 0 && frames <= 65536)
        return true;
    std::fprintf(stderr, "%s: --frames from 1 to 65536\n", program);
    return false;
}

struct Percentiles
{
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// All zero for no values, so that a run that lost every frame still prints.
inline Percentiles percentilesOf(std::vector<double> values)
{
    Percentiles p;
    if (values.empty())
        return p;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    p.p50 = values[n / 2];
    p.p90 = values[std::min(n - 1, n * 90 / 100)];
    p.p99 = values[std::min(n - 1, n * 99 / 100)];
    p.max = values.back();
    return p;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Threads that spin until stop() or the end of their scope, to measure on a
// machine whose cores are taken.
class BusyThreads
{
public:
    explicit BusyThreads(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            mSpinners.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!mStop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BusyThreads() { stop(); }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

    void stop()
    {
        mStop = true;
        for (std::thread& t : mSpinners)
            t.join();
        mSpinners.clear();
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mSpinners;
};

// Starts args[0] (a path) with args as its argv, its stdin, stdout and stderr on
// /dev/null so that its output does not mix with the figures. -1 when it cannot start.
inline pid_t spawnQuiet(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace BenchSupport
