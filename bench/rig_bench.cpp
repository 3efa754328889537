// What sensor_rig costs when nobody drives it, beside its peer in the same run:
// the booted tree alone (the same tree file, the same simulated peers, the
// distance node on its 10 ms updates, the protocol node active), each in a
// process of its own. Both run at once; the CPU of every thread of each comes
// from schedstat over the same window. Prints both shares and their ratio
// (target: the rig at most 1.5 times the tree), per round and the median.
//
// Usage: rig_bench [--seconds N] [--rounds R]
//        rig_bench --tree-alone SECONDS   (the peer; started by the benchmark itself)
#include "PluginNodeFactory.h"
#include "QuiloCommProtocolNode.h"

#include "core/Core.h"
#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include "bench_support/BenchSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Nanoseconds on the CPU of every live thread of a process, by thread name.
std::map<std::string, double> threadCpu(pid_t pid)
{
    std::map<std::string, double> result;
    std::error_code ec;
    // With the error code, a task directory that cannot be opened gives an empty map instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    {
        std::ifstream stat(task.path() / "schedstat");
        std::ifstream comm(task.path() / "comm");
        double ns = 0.0;
        std::string name;
        // The first number in schedstat is the time spent on the CPU. The thread id is part of the
        // key because several threads may share a name; a thread that ends before its files are
        // read is left out.
        if (stat >> ns && std::getline(comm, name))
            result[name + " " + task.path().filename().string()] = ns;
    }
    return result;
}

double total(const std::map<std::string, double>& cpu)
{
    double sum = 0.0;
    for (const auto& [name, ns] : cpu)
        sum += ns;
    return sum;
}

// The peer: the tree the rig boots, with the same peers, and nothing else.
int treeAlone(double seconds)
{
    // The simulated peers are declared before the boot object, so they are destroyed after it and
    // outlast the tree.
    ZySim::SimLKS70Unit master(5, 1);
    ZySim::SimLKS70Unit slave(6, 1);
    master.setReading(0.50, 0.52, 90);
    slave.setReading(0.51, 0.53, 95);
    ZySim::SimDrillingController controller(91, 2);
    Sensors::SensorManager::getInstance()->openBus(1);

    CoreUnit::CoreBoot boot;
    boot.addNodeFactory(new HarnessSupport::PluginNodeFactory);
    if (!boot.Boot("Core", SENSOR_RIG_TREE))
        return 1;
    {
        // This scope closes before the sleep, so the locker is not held while the tree runs.
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "rig_bench");
        CoreUnit::CoreBase* root = locker.Write();
        auto* distance = dynamic_cast<CoreUnit::iNode*>(root->Search("Sensors/Boom"));
        auto* drill = dynamic_cast<CoreUnit::QuiloCommProtocolNode*>(root->Search("Sensors/Drill"));
        // A null pointer here means a missing node or one of another type; either way the child
        // exits with 1.
        if (!distance || !drill)
            return 1;
        distance->registerAutoUpdater(0.01);
        drill->Update();
    }
    // The parent normally kills this process well before the sleep ends.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5.0;
    int rounds = 3;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--tree-alone") == 0 && i + 1 < argc)
            return treeAlone(std::atof(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: %s [--seconds N] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0.0) || rounds < 1)
    {
        std::fprintf(stderr, "rig_bench: --seconds and --rounds must be positive\n");
        return 2;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string life = std::to_string(seconds + 10.0);
    constexpr auto settle = std::chrono::milliseconds(1500);

    std::printf("sensor_rig idle against the booted tree alone, both at once, %.1f s windows;\n"
                "CPU as a share of one core (target: ratio <= 1.5)\n\n", seconds);
    std::printf("%-6s  %10s  %10s  %7s\n", "round", "tree", "rig", "ratio");
    std::vector<double> ratios;
    std::map<std::string, double> rigThreads;
    std::map<std::string, double> treeThreads;
    for (int round = 1; round <= rounds; ++round)
    {
        const pid_t tree = BenchSupport::spawnQuiet({self, "--tree-alone", life});
        const pid_t rig = BenchSupport::spawnQuiet({SENSOR_RIG_PROGRAM, "--seconds", life});
        if (tree < 0 || rig < 0)
        {
            std::fprintf(stderr, "rig_bench: cannot start the processes\n");
            return 1;
        }
        std::this_thread::sleep_for(settle);
        const auto tree0 = threadCpu(tree);
        const auto rig0 = threadCpu(rig);
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto tree1 = threadCpu(tree);
        const auto rig1 = threadCpu(rig);
        const double window = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
        kill(tree, SIGTERM);
        kill(rig, SIGTERM);
        int status = 0;
        waitpid(tree, &status, 0);
        waitpid(rig, &status, 0);
        if (tree1.empty() || rig1.empty())
        {
            std::fprintf(stderr, "rig_bench: a process ended early\n");
            return 1;
        }
        const double treeShare = (total(tree1) - total(tree0)) / window;
        const double rigShare = (total(rig1) - total(rig0)) / window;
        const auto addThreads = [&](const auto& before, const auto& after, auto& sums) {
            for (const auto& [name, ns] : after)
            {
                const auto it = before.find(name);
                sums[name.substr(0, name.rfind(' '))] += (ns - (it == before.end() ? 0.0 : it->second)) / window / rounds;
            }
        };
        addThreads(rig0, rig1, rigThreads);
        addThreads(tree0, tree1, treeThreads);
        ratios.push_back(rigShare / treeShare);
        std::printf("%-6d  %8.3f %%  %8.3f %%  %7.2f\n", round, treeShare * 100, rigShare * 100, ratios.back());
    }
    std::printf("\nmedian ratio %.2f (target <= 1.5)\n", BenchSupport::median(ratios));
    for (const auto& [label, threads] : {std::pair{"tree", &treeThreads}, std::pair{"rig", &rigThreads}})
    {
        std::printf("%s threads, mean share:", label);
        for (const auto& [name, share] : *threads)
            std::printf(" %s %.3f %%;", name.c_str(), share * 100);
        std::printf("\n");
    }
    return 0;
}
