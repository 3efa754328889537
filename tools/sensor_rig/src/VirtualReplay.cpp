#include "VirtualReplay.h"

#include "OutputCompare.h"
#include "OutputRecord.h"
#include "Replay.h"
#include "Rig.h"

#include "core/Core.h"
#include "zyclock/TickClock.h"
#include "zysensors/CanBus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

namespace SensorRig {

namespace {

// The application's side reads the nodes this often: the distance node's refresh period.
constexpr std::uint64_t kReadPeriodMs = 10;
// How often, in log time, the run looks for Ctrl-C.
constexpr std::uint64_t kInterruptCheckMs = 1000;

int fail(const std::string& line)
{
    std::fprintf(stderr, "sensor_rig: %s\n", line.c_str());
    return 2;
}

// field_logs/NAME/expected.csv is case NAME.
std::string caseName(const std::string& expectFile)
{
    const std::filesystem::path path(expectFile);
    const std::string folder = path.parent_path().filename().string();
    return folder.empty() || folder == "." ? path.stem().string() : folder;
}

} // namespace

int runVirtualReplay(const RigOptions& options, const std::string& treeFile, RigOutput& output,
                     const std::function<bool()>& interrupted)
{
    using WallClock = std::chrono::steady_clock;
    const auto wallStart = WallClock::now();
    const bool comparing = !options.expectFile.empty();
    JUnitCase verdict;
    verdict.name = caseName(options.expectFile);
    // An error ends the run with exit 2; with --junit the report says so too.
    const auto error = [&](const std::string& line) {
        if (comparing && !options.junitFile.empty())
        {
            verdict.error = true;
            verdict.message = line;
            verdict.seconds = std::chrono::duration<double>(WallClock::now() - wallStart).count();
            std::string why;
            if (!writeJUnit(options.junitFile, verdict, why))
                fail(why);
        }
        return fail(line);
    };

    OutputFile expected;
    std::string why;
    if (comparing && !readOutputFile(options.expectFile, expected, why))
        return error(why);
    std::map<std::string, double> tolerances = expected.tolerances;
    for (const auto& [column, value] : options.tolerances)
    {
        const int index = outputColumnIndex(column);
        if (index < 0 || outputColumns()[std::size_t(index)].kind != ColumnKind::Number)
            return error("--tolerance: '" + column + "' is not a number column of the outputs");
        tolerances[column] = value;
    }
    const std::uint64_t intervalMs =
        options.recordIntervalMs ? options.recordIntervalMs
                                 : (expected.intervalMs ? expected.intervalMs : kDefaultRecordIntervalMs);
    const std::uint64_t windowMs = std::max(intervalMs, expected.intervalMs);

    // The nodes take their first tick when they are built, so the clock goes manual before the boot.
    ZyClock::ManualClockScope clock;
    Rig rig(output);
    rig.useVirtualTime();
    if (!rig.boot(treeFile, why))
        return error(why);
    if (!rig.loadReplay(options.replayFile, why, options.interfaceMap))
        return error(why);
    OutputWriter writer;
    if (!options.recordFile.empty() && !writer.open(options.recordFile, intervalMs, tolerances, why))
        return error(why);
    rig.start();
    const std::vector<LoggedFrame> frames = rig.takeReplayFrames();
    const std::uint64_t logMs = replayTiming(frames).micros / 1000;
    const std::uint64_t endMs = std::max<std::uint64_t>(logMs, static_cast<std::uint64_t>(options.seconds * 1000.0));

    // The log plays as a peer of its own on each bus, as in a real-time replay.
    std::map<int, std::pair<std::shared_ptr<Sensors::CanBus>, Sensors::CanEndpointId>> buses;
    for (const LoggedFrame& f : frames)
        if (!buses.count(f.cuaId))
            buses[f.cuaId] = {rig.bus(f.cuaId), Sensors::CanBus::newEndpoint()};

    NodeOutputs outputs(rig.distanceNodes(), rig.protocolNodes());
    std::vector<OutputRow> kept; // for the comparison
    CoreUnit::AutoUpdater& updater = CoreUnit::AutoUpdater::instance();
    ReplayClock replayClock;
    std::size_t next = 0;
    std::uint64_t nextMs = frames.empty() ? 0 : replayClock.next(frames.front()) / 1000;
    std::uint64_t sent = 0;
    std::uint64_t refused = 0;
    bool stopped = false;
    const std::uint64_t startTick = ZyClock::TickClock::now();
    for (std::uint64_t t = 0; t <= endMs; ++t)
    {
        ZyClock::TickClock::set(startTick + t);
        for (; next < frames.size() && nextMs <= t; ++next)
        {
            const auto& [bus, endpoint] = buses[frames[next].cuaId];
            if (bus && bus->send(frames[next].frame, endpoint) == Sensors::CanSendResult::Sent)
                ++sent;
            else
                ++refused;
            if (next + 1 < frames.size())
                nextMs = replayClock.next(frames[next + 1]) / 1000;
        }
        rig.stepDevices();
        updater.runDueUpdates();
        const bool onInterval = t % intervalMs == 0;
        if (onInterval || t % kReadPeriodMs == 0)
        {
            std::vector<OutputRow> rows;
            {
                CoreUnit::CoreLocker locker(__LINE__, __FILE__, "sensor_rig");
                if (locker.Write())
                    rows = outputs.observe(t, onInterval);
            }
            for (OutputRow& row : rows)
            {
                writer.write(row);
                if (comparing)
                    kept.push_back(std::move(row));
            }
        }
        if (t % kInterruptCheckMs == 0 && interrupted && interrupted())
        {
            stopped = true;
            break;
        }
    }
    rig.stop();
    output.line("replay: done, " + std::to_string(sent) + " frames played, " + std::to_string(refused) + " refused");
    const double wallSeconds = std::chrono::duration<double>(WallClock::now() - wallStart).count();
    char summary[160];
    std::snprintf(summary, sizeof summary, "virtual time: %.3f s of log in %.2f s", double(endMs) / 1000.0,
                  wallSeconds);
    output.line(summary);
    if (!writer.close(why))
        return error(why);
    if (stopped)
        return error("interrupted; nothing compared");
    if (!comparing)
        return 0;

    const std::vector<OutputDifference> differences = compareOutputs(expected.rows, kept, tolerances, windowMs);
    verdict.seconds = wallSeconds;
    if (differences.empty())
        output.line("expect: the outputs agree with " + options.expectFile + " (" + std::to_string(kept.size()) +
                    " rows)");
    else
    {
        verdict.failed = true;
        verdict.message = std::to_string(differences.size()) + " differences from " + options.expectFile;
        verdict.lines = describeDifferences(differences);
        output.line("expect: " + verdict.message + " (time, node, column):");
        for (const std::string& line : verdict.lines)
            output.line("  " + line);
    }
    if (!options.junitFile.empty() && !writeJUnit(options.junitFile, verdict, why))
        return fail(why);
    return verdict.failed ? 1 : 0;
}

} // namespace SensorRig
