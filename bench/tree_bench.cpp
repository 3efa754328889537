// A booted tree over time: one distance node (10 ms) and one protocol node
// (20 ms) at their default rates, on the real clock and the real auto-updater,
// with a simulated pair of units and a simulated drilling controller on the bus.
//
// Prints the process's CPU time as a share of one core and the error of the
// distance node's update calls against their 10 ms grid, idle and while two
// other processes keep both cores busy.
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
    double cpuShare = 0.0;
    std::size_t calls = 0;
    std::size_t expectedCalls = 0;
    double median = 0.0;
    double p99 = 0.0;
    double worst = 0.0;
    std::vector<std::string> threads; // name and CPU share of each thread
};

Figures run(double seconds)
{
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    manager->reset();
    ZySim::SimLKS70Pair pair(5, 6, 1);
    pair.setDistance(0.5);
    ZySim::SimDrillingController controller(1, 2);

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
        }

        std::vector<Clock::time_point> calls;
        {
            CoreUnit::CoreLocker locker(__LINE__, __FILE__, "tree_bench");
            calls.assign(distance->calls.begin() + static_cast<std::ptrdiff_t>(first), distance->calls.end());
            distance->unregisterAutoUpdater();
        }
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        figures.cpuShare = (cpu1 - cpu0) / wall;
        figures.expectedCalls = static_cast<std::size_t>(wall * 1000.0 / kPeriodMs);

        // The grid starts at the first call of the window; each call is held
        // against the grid point nearest to it, so a lost period shows in the
        // call count rather than in every later error.
        std::vector<double> errors;
        std::size_t inWindow = 0;
        for (const auto& t : calls)
        {
            if (t < wall0 || t > wall1)
                continue;
            ++inWindow;
            const double ms = std::chrono::duration<double, std::milli>(t - calls.front()).count();
            const double k = std::round(ms / kPeriodMs);
            errors.push_back(std::fabs(ms - k * kPeriodMs));
        }
        figures.calls = inWindow;
        figures.median = percentile(errors, 0.5);
        figures.p99 = percentile(errors, 0.99);
        figures.worst = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
    }
    std::filesystem::remove(file);
    manager->reset();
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

void print(const char* label, const Figures& f)
{
    std::printf("%-8s  %7.3f %%  %6zu / %-6zu  %8.3f  %8.3f  %8.3f\n", label, f.cpuShare * 100.0, f.calls,
                f.expectedCalls, f.median, f.p99, f.worst);
    std::printf("          by thread:");
    for (const std::string& thread : f.threads)
        std::printf("  %s", thread.c_str());
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0;
    bool idleOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--idle-only") == 0)
            idleOnly = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--seconds N] [--idle-only]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0.0))
        seconds = 10.0;

    std::printf("booted tree, %.1f s per run; CPU as a share of one core (targets: idle <= 0.2 %%);\n"
                "10 ms update calls against their grid in ms (targets idle: median <= 0.1, p99 <= 1)\n\n",
                seconds);
    std::printf("%-8s  %9s  %15s  %8s  %8s  %8s\n", "run", "CPU", "calls/expected", "median", "p99", "worst");
    print("idle", run(seconds));
    const double bareIdle = bareTimerShare(seconds);
    double bareLoaded = 0.0;
    if (!idleOnly)
    {
        const std::vector<pid_t> load = startLoad();
        const Figures loaded = run(seconds);
        bareLoaded = bareTimerShare(seconds);
        stopLoad(load);
        print("loaded", loaded);
    }
    std::printf("\npeer: a bare thread waking on the same 10 ms grid costs %.3f %% idle", bareIdle * 100.0);
    if (!idleOnly)
        std::printf(", %.3f %% loaded", bareLoaded * 100.0);
    std::printf(" of one core\n");
    return 0;
}
