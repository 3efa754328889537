// The cost of the nodes on the manual clock and the in-process bus.
//
// Every frame a node puts on the bus may cost the node and the driver library
// together at most 0.5 % of the frame's time on a 1 Mbit/s CAN bus (111 us for
// an 8-byte frame): 0.55 us. After the usual report a table gives, for the runs
// that send frames, the time per frame and its ratio to that budget.
#include "LKS70SensorNode.h"
#include "QuiloCommProtocolNode.h"

#include "zyclock/TickClock.h"
#include "zysensors/zysensors.h"
#include "zysim/SimLKS70.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kFrameBudgetNs = 0.005 * 111000.0;
constexpr int kDistanceAdapter = 1;
constexpr int kProtocolAdapter = 2;
constexpr unsigned char kProtocolId = 91;

// A fresh driver library and manual clock for one benchmark.
struct Bench
{
    Bench() : clock(ZyClock::TickClock::kManualStart) { manager->reset(); }
    ~Bench() { manager->reset(); }

    std::uint64_t sentOn(int adapter) const { return manager->getBus(adapter)->getCounters().sent; }

    ZyClock::ManualClockScope clock;
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
};

// A distance node on a scripted pair, loaded like a configured node.
struct DistanceBench : Bench
{
    DistanceBench() : pair(5, 6, kDistanceAdapter), node(nullptr, "Boom")
    {
        pair.setDistance(0.5, 0.02, 90);
        node.setAttribute("id", "3");
        node.setAttribute("masterid", "5");
        node.setAttribute("slaveid", "6");
        node.setAttribute("offset", "0.2");
        node.readAttributes();
        node.onInit();
        node.Update();
    }

    ZySim::SimLKS70Pair pair;
    CoreUnit::LKS70SensorNode node;
};

void DistanceUpdateRefreshDue(benchmark::State& state)
{
    DistanceBench b;
    for (auto _ : state)
    {
        ZyClock::TickClock::advance(10);
        benchmark::DoNotOptimize(b.node.Update());
    }
    if (!b.node.hasPosition(ValueKey(0)))
        state.SkipWithError("the pair did not evaluate");
}

void DistanceUpdateNotDue(benchmark::State& state)
{
    DistanceBench b;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.node.Update());
}

// A protocol node on a bus where an observer only counts the frames, so that
// the figures are the node's and the library's alone.
struct ProtocolBench : Bench
{
    ProtocolBench() : node(nullptr, "Drill")
    {
        manager->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kProtocolId, kProtocolAdapter));
        bus = manager->openBus(kProtocolAdapter);
        subscription = bus->subscribe(Sensors::CanBus::newEndpoint(), [this](const Sensors::CanBusFrame&) { ++seen; });
        node.setAttribute("id", std::to_string(kProtocolId));
        node.setAttribute("device_id", "1");
        node.readAttributes();
        node.onInit();
        node.Update();
        node.updateValuesGPSinfo(90.0, 11.5, 60.0, 123.5, 9.0, 1.25);
    }

    std::shared_ptr<Sensors::CanBus> bus;
    std::uint64_t seen = 0;
    Sensors::CanSubscription subscription;
    CoreUnit::QuiloCommProtocolNode node;
};

// One onAutoUpdate of the protocol node every `state.range(0)` ms. At 500 ms
// the refresh, the heartbeat and the six position values are all due; at its
// default 20 ms most calls only refresh, every tenth sends the position values
// and every twenty-fifth the heartbeat.
void ProtocolAutoUpdate(benchmark::State& state)
{
    ProtocolBench b;
    const auto step = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t before = b.sentOn(kProtocolAdapter);
    for (auto _ : state)
    {
        ZyClock::TickClock::advance(step);
        b.node.onAutoUpdate(0.02);
    }
    state.counters["frames"] =
        benchmark::Counter(double(b.sentOn(kProtocolAdapter) - before), benchmark::Counter::kAvgIterations);
}

// One frame from a node's adapter through the driver library to an observer.
void FrameToObserver(benchmark::State& state)
{
    Bench b;
    std::shared_ptr<Sensors::CanBus> bus = b.manager->openBus(kDistanceAdapter);
    std::atomic<std::uint64_t> seen{0};
    Sensors::CanSubscription subscription =
        bus->subscribe(Sensors::CanBus::newEndpoint(), [&](const Sensors::CanBusFrame&) { ++seen; });
    _TGENERIC_CAN_FRAME frame{};
    frame.identifier = 0x605;
    frame.dataLength = 8;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.manager->sendGenCanMsg(kDistanceAdapter, &frame, false));
    state.counters["frames"] = benchmark::Counter(double(seen.load()), benchmark::Counter::kAvgIterations);
}

// Prints the normal report and keeps the time per call and the frames per
// call of every run, for the budget table at the end.
class BudgetReporter : public benchmark::ConsoleReporter
{
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            Row& row = rows[run.run_name.str()];
            row.nsPerCall.push_back(run.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                    benchmark::GetTimeUnitMultiplier(run.time_unit));
            const auto frames = run.counters.find("frames");
            row.framesPerCall = frames == run.counters.end() ? 0.0 : double(frames->second.value);
            if (std::find(order.begin(), order.end(), run.run_name.str()) == order.end())
                order.push_back(run.run_name.str());
        }
    }

    void PrintBudget() const
    {
        std::printf("\nnode cost per call and per frame (medians; budget %.0f ns a frame = 0.5 %% of 111 us)\n",
                    kFrameBudgetNs);
        std::printf("%-32s %12s %12s %12s %10s\n", "run", "ns/call", "frames/call", "ns/frame", "ratio");
        for (const std::string& name : order)
        {
            const Row& row = rows.at(name);
            const double ns = median(row.nsPerCall);
            if (row.framesPerCall <= 0.0)
            {
                std::printf("%-32s %12.1f %12s %12s %10s\n", name.c_str(), ns, "-", "-", "-");
                continue;
            }
            const double perFrame = ns / row.framesPerCall;
            std::printf("%-32s %12.1f %12.2f %12.1f %10.2f\n", name.c_str(), ns, row.framesPerCall, perFrame,
                        perFrame / kFrameBudgetNs);
        }
    }

private:
    struct Row
    {
        std::vector<double> nsPerCall;
        double framesPerCall = 0.0;
    };

    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const std::size_t half = v.size() / 2;
        return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2.0;
    }

    std::map<std::string, Row> rows;
    std::vector<std::string> order;
};

// The library applies --benchmark_color only to its own display reporter, so
// it is read here the way the library reads it: BENCHMARK_COLOR, then the
// last flag on the command line; "auto" means colour on a terminal.
benchmark::ConsoleReporter::OutputOptions outputOptions(int argc, char** argv)
{
    const char* fromEnvironment = std::getenv("BENCHMARK_COLOR");
    std::string colour = fromEnvironment ? fromEnvironment : "auto";
    const std::string flag = "--benchmark_color=";
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).compare(0, flag.size(), flag) == 0)
            colour = argv[i] + flag.size();
    for (char& c : colour)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    bool on = false;
    if (colour == "auto")
    {
        const char* term = std::getenv("TERM");
        on = ::isatty(STDOUT_FILENO) && term && *term && std::string(term) != "dumb";
    }
    else
    {
        on = !(colour == "false" || colour == "no" || colour == "off" || colour == "0" || colour == "f" ||
               colour == "n");
    }
    return on ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

} // namespace

BENCHMARK(DistanceUpdateRefreshDue);
BENCHMARK(DistanceUpdateNotDue);
BENCHMARK(ProtocolAutoUpdate)->Name("ProtocolAutoUpdateAllDue")->Arg(500);
BENCHMARK(ProtocolAutoUpdate)->Name("ProtocolAutoUpdateCycle")->Arg(20);
BENCHMARK(FrameToObserver);

int main(int argc, char** argv)
{
    const auto options = outputOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BudgetReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintBudget();
    benchmark::Shutdown();
    return 0;
}
