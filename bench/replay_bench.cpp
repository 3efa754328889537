// sensor_rig's virtual-time replay of a 10-minute log, beside its peer in the
// same run: the real-time replay of the same log at the highest speed it takes
// (100x). Both run as the program a user starts. The log is the shipped
// unit_recovery field log (two LKS-70 units, a controller and the node's own
// frames) played again and again until it spans the minutes asked for.
// Prints log seconds per wall second (target: >= 200) and the peak resident
// memory of each, and their ratio.
//
// Usage: replay_bench [--minutes N] [--rounds R]
#include "bench_support/BenchSupport.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kTargetSpeed = 200.0;
constexpr double kPeerSpeed = 100.0; // sensor_rig's highest --replay-speed

struct Run
{
    double wallSeconds = 0;
    double peakMb = 0;
    int status = -1;
};

Run runRig(const std::vector<std::string>& args)
{
    Run run;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = BenchSupport::spawnQuiet(args);
    if (pid < 0)
        return run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.peakMb = double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The source log repeated, each copy after the one before, until it spans `seconds`.
// Returns the span written.
double writeLongLog(const std::string& source, const std::string& target, double seconds)
{
    std::vector<std::pair<double, std::string>> lines; // stamp, the rest of the line
    std::ifstream in(source);
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t close = line.find(')');
        if (line.empty() || line[0] != '(' || close == std::string::npos)
            continue;
        lines.push_back({std::atof(line.c_str() + 1), line.substr(close + 1)});
    }
    if (lines.empty())
        return 0;
    const double first = lines.front().first;
    const double span = lines.back().first - first + 0.1;
    std::FILE* out = std::fopen(target.c_str(), "w");
    if (!out)
        return 0;
    double written = 0;
    for (int copy = 0; written < seconds; ++copy)
    {
        for (const auto& [stamp, rest] : lines)
            std::fprintf(out, "(%.6f)%s\n", 1.7e9 + copy * span + (stamp - first), rest.c_str());
        written = (copy + 1) * span;
    }
    std::fclose(out);
    return written - 0.1;
}

} // namespace

int main(int argc, char** argv)
{
    double minutes = 10;
    int rounds = 3;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: %s [--minutes N] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    if (!(minutes > 0) || minutes > 600 || rounds < 1)
    {
        std::fprintf(stderr, "replay_bench: --minutes must be above 0 and at most 600, --rounds positive\n");
        return 2;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("replay_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string log = (dir / "long.log").string();
    const double logSeconds = writeLongLog(SENSOR_RIG_FIELD_LOG, log, minutes * 60.0);
    if (logSeconds <= 0)
    {
        std::fprintf(stderr, "replay_bench: cannot build the log from %s\n", SENSOR_RIG_FIELD_LOG);
        return 2;
    }
    std::printf("replay_bench: %.0f s of log (%s repeated), %d rounds\n\n", logSeconds, SENSOR_RIG_FIELD_LOG, rounds);

    std::vector<double> speeds;
    std::vector<double> peaks;
    for (int r = 0; r < rounds; ++r)
    {
        const Run v = runRig({SENSOR_RIG_PROGRAM, "--replay", log, "--virtual-time", "--record",
                              (dir / "outputs.csv").string()});
        if (v.status != 0)
        {
            std::fprintf(stderr, "replay_bench: the virtual-time replay failed (status %d)\n", v.status);
            return 1;
        }
        speeds.push_back(logSeconds / v.wallSeconds);
        peaks.push_back(v.peakMb);
        std::printf("round %d: virtual time %6.2f s wall, %6.0f log s per wall s, peak RSS %5.1f MB\n", r + 1,
                    v.wallSeconds, logSeconds / v.wallSeconds, v.peakMb);
    }
    // The peer plays the same log in real time at 100x and ends with --seconds.
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.3f", logSeconds / kPeerSpeed + 0.5);
    const Run peer = runRig({SENSOR_RIG_PROGRAM, "--replay", log, "--replay-speed", "100", "--seconds", limit});
    std::printf("peer: real-time replay at 100x %6.2f s wall, %6.0f log s per wall s, peak RSS %5.1f MB\n",
                peer.wallSeconds, logSeconds / peer.wallSeconds, peer.peakMb);

    const double speed = BenchSupport::median(speeds);
    std::printf("\nvirtual-time replay: %.0f log s per wall s (median; target >= %.0f)%s\n", speed, kTargetSpeed,
                speed < kTargetSpeed ? " OVER" : "");
    std::printf("peak RSS: virtual time %.1f MB, real time %.1f MB\n", BenchSupport::median(peaks), peer.peakMb);
    if (peer.wallSeconds > 0)
        std::printf("ratio: virtual time is %.1f times as fast as the 100x replay\n",
                    speed / (logSeconds / peer.wallSeconds));
    std::filesystem::remove_all(dir);
    return 0;
}
