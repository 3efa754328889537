// A booted tree over time: one distance node (10 ms) and one protocol node
// (20 ms) at their default rates, on the real clock and the real auto-updater,
// with a simulated pair of units and a simulated drilling controller on the bus.
//
// Prints the process's CPU time as a share of one core and the error of the
// distance node's update calls against their 10 ms grid, idle and while two
// other processes keep both cores busy, with the updater thread on normal and
// on real-time scheduling, beside a bare thread on the same 10 ms timer.
// Figures over their targets are marked; the exit code is 1 when the
// protocol node exchanged no frames with its controller (then its cost is
// missing from the figures), 2 for a bad command line.
//
// Usage: tree_bench [--seconds N] [--idle-only]
#include "LKS70SensorNode.h"
#include "PluginNodeFactory.h"
#include "QuiloCommProtocolNode.h"

#include "core/Core.h"
#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPeriodMs = 10.0;

const char* const kTree = R"(<?xml version="1.0" encoding="UTF-8"?>
<core>
  <node name="Sensors" type="node">
    <node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" offset="0.2"/>
    <node name="Drill" type="QuiloCommProtocolNode" id="91" device_id="1"/>
  </node>
</core>
)";

// The distance node with its update calls timed; the buffer is reserved up
// front so that recording allocates nothing.
class TimedDistanceNode : public CoreUnit::LKS70SensorNode
{
public:
    using LKS70SensorNode::LKS70SensorNode;

    void onAutoUpdate(double elapsedSeconds) override
    {
        if (calls.size() < calls.capacity())
            calls.push_back(Clock::now());
        LKS70SensorNode::onAutoUpdate(elapsedSeconds);
    }

    std::vector<Clock::time_point> calls;
};

class TimedFactory : public HarnessSupport::PluginNodeFactory
{
public:
    CoreUnit::iNode* Create(const CoreUnit::String& type, TiXmlElement* element, CoreUnit::iNode* parent) override
    {
        if (type == CoreUnit::String("LKS70SensorNode"))
            return new TimedDistanceNode(parent, type);
        return PluginNodeFactory::Create(type, element, parent);
    }
};

// CPU time of each thread of this process (ns, from schedstat) by thread id, with its name.
std::map<std::string, std::pair<std::string, double>> threadCpu()
{
    std::map<std::string, std::pair<std::string, double>> result;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream stat(task.path() / "schedstat");
        std::ifstream comm(task.path() / "comm");
        double ns = 0.0;
        std::string name;
        if (stat >> ns && std::getline(comm, name))
            result[task.path().filename().string()] = {name, ns};
    }
    return result;
}

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Two processes that spin until killed.
std::vector<pid_t> startLoad()
{
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i)
    {
        const pid_t pid = fork();
        if (pid == 0)
        {
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            children.push_back(pid);
    }
    return children;
}

void stopLoad(const std::vector<pid_t>& children)
{
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // nearest rank
    const auto rank = static_cast<std::size_t>(std::ceil(p * double(v.size())));
    return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

struct Figures
{
    bool realTime = false;     // the updater thread was granted real-time scheduling
    std::size_t heartbeats = 0; // protocol frames the controller saw from the node
    bool lengthReceived = false; // the controller's drilling length reached the node's device
    double cpuShare = 0.0;  // the whole process, simulated peers included
    double treeShare = 0.0; // the process without the simulated peers' threads
    std::size_t calls = 0;
    std::size_t expectedCalls = 0;
    double median = 0.0;
    double p99 = 0.0;
    double worst = 0.0;
    std::vector<std::string> threads; // name and CPU share of each thread
};

// The protocol node talks to the device with its "id"; the controller must sit there.
constexpr int kProtocolDeviceId = 91;

Figures run(double seconds, bool realTime)
{
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    manager->reset();
    ZySim::SimLKS70Pair pair(5, 6, 1);
    pair.setDistance(0.5);
    ZySim::SimDrillingController controller(kProtocolDeviceId, 2);
    CoreUnit::AutoUpdater::instance().setRealTimePriority(
        realTime ? CoreUnit::AutoUpdater::kDefaultRealTimePriority : 0);

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tree_bench_" + std::to_string(getpid()) + ".xml");
    std::ofstream(file) << kTree;

    Figures figures;
    {
        CoreUnit::CoreBoot boot;
        boot.addNodeFactory(new TimedFactory);
        if (!boot.Boot("Core", file.string()))
        {
            std::fprintf(stderr, "tree_bench: the tree did not boot\n");
            std::exit(1);
        }
        TimedDistanceNode* distance = nullptr;
        {
            CoreUnit::CoreLocker locker(__LINE__, __FILE__, "tree_bench");
            CoreUnit::CoreBase* root = locker.Write();
            distance = dynamic_cast<TimedDistanceNode*>(root->Search("Sensors/Boom"));
            auto* drill = dynamic_cast<CoreUnit::QuiloCommProtocolNode*>(root->Search("Sensors/Drill"));
            if (!distance || !drill)
            {
                std::fprintf(stderr, "tree_bench: the nodes are missing\n");
                std::exit(1);
            }
            distance->calls.reserve(static_cast<std::size_t>(seconds * 1000.0 / kPeriodMs) + 1000);
            distance->registerAutoUpdater(kPeriodMs / 1000.0);
            drill->Update(); // registers itself at its own rate
            drill->updateValuesGPSinfo(90.0, 11.5, 60.0, 123.5, 9.0, 1.25);
        }
        // Settle, then measure a window of whole seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::size_t first = 0;
        {
            CoreUnit::CoreLocker locker(__LINE__, __FILE__, "tree_bench");
            first = distance->calls.size();
        }
        const auto threads0 = threadCpu();
        const double cpu0 = cpuSeconds();
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu1 = cpuSeconds();
        const auto wall1 = Clock::now();
        const auto threads1 = threadCpu();
        const double windowNs = std::chrono::duration<double, std::nano>(wall1 - wall0).count();
        for (const auto& [tid, entry] : threads1)
        {
            const auto before = threads0.find(tid);
            const double used = entry.second - (before == threads0.end() ? 0.0 : before->second.second);
            figures.threads.push_back(entry.first + " " + std::to_string(100.0 * used / windowNs).substr(0, 5) + " %");
            // The simulated peers stand in for other machines: not the tree's cost.
            if (entry.first.rfind("sim-", 0) != 0)
                figures.treeShare += used / windowNs;
        }

        figures.realTime = CoreUnit::AutoUpdater::instance().grantedRealTimePriority() > 0;
        std::vector<Clock::time_point> calls;
        {
            CoreUnit::CoreLocker locker(__LINE__, __FILE__, "tree_bench");
            calls.assign(distance->calls.begin() + static_cast<std::ptrdiff_t>(first), distance->calls.end());
            distance->unregisterAutoUpdater();
        }
        figures.heartbeats = controller.heartbeatTicks().size();
        const auto received = manager->getQuiloCommProtocol(kProtocolDeviceId, -1).GetValues();
        figures.lengthReceived = received.find(QuiloProtocol::QUILO_VALUE_rKorvexLength) != received.end();
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        figures.cpuShare = (cpu1 - cpu0) / wall;
        figures.expectedCalls = static_cast<std::size_t>(wall * 1000.0 / kPeriodMs);

        // Calls are never early, only late, so the grid is anchored where the
        // calls are least late in all: the phase (within the period) that
        // minimises the summed lateness of every call. Anchoring at the first
        // call instead shifts every error by that call's own delay. A lost
        // period shows in the call count rather than in every later error.
        std::vector<double> phases;
        for (const auto& t : calls)
        {
            if (t < wall0 || t > wall1)
                continue;
            const double ms = std::chrono::duration<double, std::milli>(t - wall0).count();
            phases.push_back(std::fmod(ms, kPeriodMs));
        }
        const auto lateness = [](double phase, double anchor) { return std::fmod(phase - anchor + kPeriodMs, kPeriodMs); };
        double anchor = 0.0;
        double bestSum = INFINITY;
        const std::size_t stride = std::max<std::size_t>(1, phases.size() / 2000);
        for (std::size_t c = 0; c < phases.size(); c += stride)
        {
            double sum = 0.0;
            for (const double phase : phases)
                sum += lateness(phase, phases[c]);
            if (sum < bestSum)
            {
                bestSum = sum;
                anchor = phases[c];
            }
        }
        std::vector<double> errors;
        for (const double phase : phases)
            errors.push_back(lateness(phase, anchor));
        const std::size_t inWindow = phases.size();
        figures.calls = inWindow;
        figures.median = percentile(errors, 0.5);
        figures.p99 = percentile(errors, 0.99);
        figures.worst = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
    }
    std::filesystem::remove(file);
    manager->reset();
    CoreUnit::AutoUpdater::instance().setRealTimePriority(0);
    return figures;
}

// The peer of the updater thread: a bare thread that only wakes on the same
// 10 ms grid for the same time. What it costs is the floor of any design that
// keeps a 10 ms registration.
double bareTimerShare(double seconds)
{
    std::mutex mutex;
    std::condition_variable never;
    std::atomic<double> share{0.0};
    std::thread timer([&] {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        const auto start = Clock::now();
        auto next = start;
        std::unique_lock<std::mutex> lock(mutex);
        while (Clock::now() - start < std::chrono::duration<double>(seconds))
        {
            next += std::chrono::milliseconds(10);
            never.wait_until(lock, next);
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        const double used = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
        share = used / std::chrono::duration<double>(Clock::now() - start).count();
    });
    timer.join();
    return share;
}

const char* mark(bool over)
{
    return over ? " OVER TARGET" : "";
}

// Targets: the tree costs at most 1.2 times the bare timer thread of the same
// run when idle; the update calls keep a median error of at most 0.1 ms and a
// p99 of at most 1 ms idle, and with the real-time updater also loaded.
bool print(const char* label, const Figures& f, double bareShare, bool idle)
{
    const bool cpuOver = idle && f.treeShare > 1.2 * bareShare;
    const bool medianOver = (idle || f.realTime) && f.median > 0.1;
    const bool p99Over = (idle || f.realTime) && f.p99 > 1.0;
    std::printf("%-10s %7.3f %% (%5.2fx bare)%s  %6zu / %-6zu  %8.3f%s  %8.3f%s  %8.3f\n", label,
                f.treeShare * 100.0, bareShare > 0.0 ? f.treeShare / bareShare : 0.0, mark(cpuOver), f.calls,
                f.expectedCalls, f.median, mark(medianOver), f.p99, mark(p99Over), f.worst);
    std::printf("           process with the simulated peers: %.3f %%\n", f.cpuShare * 100.0);
    std::printf("           protocol frames: %zu heartbeats at the controller, drilling length %s\n",
                f.heartbeats, f.lengthReceived ? "received" : "NOT received");
    std::printf("           by thread:");
    for (const std::string& thread : f.threads)
        std::printf("  %s", thread.c_str());
    std::printf("\n");
    return cpuOver || medianOver || p99Over;
}

bool exchangedFrames(const Figures& f)
{
    return f.heartbeats > 0 && f.lengthReceived;
}

// A whole positive number of seconds up to a day, or nothing.
bool parseSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 86400.0)
        return false;
    seconds = value;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0;
    bool idleOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
        {
            if (!parseSeconds(argv[++i], seconds))
            {
                std::fprintf(stderr, "tree_bench: --seconds needs a number above 0 and up to 86400, not '%s'\n",
                             argv[i]);
                return 2;
            }
        }
        else if (std::strcmp(argv[i], "--idle-only") == 0)
            idleOnly = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--seconds N] [--idle-only]\n", argv[0]);
            return 2;
        }
    }

    std::printf("booted tree, %.1f s per run; the tree's CPU (the process without the simulated peers) as a\n"
                "share of one core and as a multiple of a bare thread\n"
                "on the same 10 ms timer (target idle: at most 1.2x); 10 ms update calls against their grid in\n"
                "ms (targets idle, and loaded with the real-time updater: median <= 0.1, p99 <= 1)\n\n",
                seconds);
    std::printf("%-10s %24s  %15s  %8s  %8s  %8s\n", "run", "CPU", "calls/expected", "median", "p99", "worst");
    bool over = false;
    bool frames = true;
    const double bareIdle = bareTimerShare(seconds);
    for (const bool realTime : {false, true})
    {
        const Figures idle = run(seconds, realTime);
        over = print(realTime ? "idle rt" : "idle", idle, bareIdle, true) || over;
        frames = frames && exchangedFrames(idle);
        if (realTime && !idle.realTime)
            std::printf("           (real-time scheduling not permitted: the updater ran normally)\n");
    }
    double bareLoaded = 0.0;
    if (!idleOnly)
    {
        const std::vector<pid_t> load = startLoad();
        bareLoaded = bareTimerShare(seconds);
        for (const bool realTime : {false, true})
        {
            const Figures loaded = run(seconds, realTime);
            over = print(realTime ? "loaded rt" : "loaded", loaded, bareLoaded, false) || over;
            frames = frames && exchangedFrames(loaded);
        }
        stopLoad(load);
    }
    std::printf("\npeer: a bare thread waking on the same 10 ms grid costs %.3f %% idle", bareIdle * 100.0);
    if (!idleOnly)
        std::printf(", %.3f %% loaded", bareLoaded * 100.0);
    std::printf(" of one core\n");
    if (over)
        std::printf("some figures are OVER TARGET\n");
    if (!frames)
    {
        std::fprintf(stderr, "tree_bench: the protocol node exchanged no frames with its controller\n");
        return 1;
    }
    return 0;
}
