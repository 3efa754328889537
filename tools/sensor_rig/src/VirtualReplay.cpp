/*
 * Runs a node tree in virtual time, with or without a log, and can record its outputs and compare
 * them with an expected file. runVirtualReplay() reads the expected file and the command script,
 * boots the rig and loads the log, starts it, and checks which devices are played and which
 * simulated. It then steps to the end while rows and frames are written and, for a comparison,
 * kept. The differences decide the exit code: 0 for agreement, 1 for differences, 2 for an error.
 * Errors on the way go through failWithReport(), so that a JUnit report shows them too.
 */
#include "VirtualReplay.h"

#include "OutputCompare.h"
#include "OutputRecord.h"
#include "RigCommands.h"
#include "VirtualRig.h"

#include "DbcWriter.h"
#include "QuiloCommProtocolNode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

namespace SensorRig {

namespace {

// How often, in log time, the run looks for Ctrl-C.
constexpr std::uint64_t kInterruptCheckMs = 1000;

// Gives back exit code 2, so a caller can print the error and leave in one statement.
int fail(const std::string& line)
{
    std::fprintf(stderr, "sensor_rig: %s\n", line.c_str());
    return 2;
}

// A script longer than this is refused while it is read.
constexpr std::size_t kMaxScriptCommands = 100000;

// "SECONDS COMMAND ..." lines in time order, the commands as typed into the rig;
// blank lines and '#' comments are skipped. False with "FILE:LINE: why".
bool loadCommandScript(const std::string& path, std::vector<ScriptedCommand>& script, std::string& error)
{
    std::ifstream in(path);
    if (!in)
    {
        error = path + ": cannot open the commands";
        return false;
    }
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number)
    {
        // Hides the function of the same name inside the loop: this one puts the file and line
        // number in front and returns false instead of an exit code.
        const auto fail = [&](const std::string& why) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        };
        if (line.size() > 4096)
            return fail("line longer than 4096 characters");
        // Counting '\r' as blank lets an empty line with a Windows line end be skipped like other
        // empty lines.
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const std::size_t end = line.find_first_of(" \t", start);
        const std::string time = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char* stop = nullptr;
        const double seconds = std::strtod(time.c_str(), &stop);
        // The number has to fill the whole word, so "1.5s" is refused. The negated comparison also
        // catches NaN, for which `seconds < 0.0` would be false.
        if (stop != time.c_str() + time.size() || !(seconds >= 0.0) || seconds > kMaxSeconds)
            return fail("'" + time.substr(0, 40) + "' is not a time in seconds from the log's start");
        ScriptedCommand c;
        // Rounded to the nearest millisecond, not cut off: 1.2346 s becomes 1235 ms.
        c.ms = static_cast<std::uint64_t>(std::llround(seconds * 1000.0));
        // Equal times are allowed and keep their order in the file. The comparison is made on the
        // rounded milliseconds.
        if (!script.empty() && c.ms < script.back().ms)
            return fail("the commands are not in time order");
        std::string why;
        // The rest of the line, from the blank after the time, goes to the same parser whether or
        // not there is a command; a time alone arrives as an empty text.
        switch (parseCommand(end == std::string::npos ? "" : line.substr(end), c.command, why))
        {
        case ParseResult::Error: return fail(why);
        case ParseResult::Empty: return fail("a time without a command");
        case ParseResult::Command: break;
        }
        const CommandKind kind = c.command.kind;
        if (isLoopCommand(kind))
            return fail(std::string(commandName(kind)) + " is not a command for the nodes or devices");
        // Checked before adding, so command number 100000 is still accepted and the next one
        // refused.
        if (script.size() >= kMaxScriptCommands)
            return fail("more than " + std::to_string(kMaxScriptCommands) + " commands");
        script.push_back(c);
    }
    return true;
}

// field_logs/NAME/expected.csv is case NAME.
std::string caseName(const std::string& expectFile)
{
    const std::filesystem::path path(expectFile);
    const std::string folder = path.parent_path().filename().string();
    // Without a folder name to use, the file's own name serves: "run.csv" and "./run.csv" both
    // become case "run".
    return folder.empty() || folder == "." ? path.stem().string() : folder;
}

// An error ends the run with exit 2; with --junit the report says so too.
int failWithReport(const RigOptions& options, JUnitCase& verdict, double seconds, const std::string& line)
{
    // A report is written only for a comparison, as a run without an expected file has no verdict.
    // If the report cannot be written, that gets its own line, and the original error still
    // follows with exit 2.
    if (!options.expectFile.empty() && !options.junitFile.empty())
    {
        verdict.error = true;
        verdict.message = line;
        verdict.seconds = seconds;
        std::string why;
        if (!writeJUnit(options.junitFile, verdict, why))
            fail(why);
    }
    return fail(line);
}

// The expected outputs and the tolerances, the file's under the command line's.
bool readExpected(const RigOptions& options, OutputFile& expected, std::map<std::string, double>& tolerances,
                  std::string& why)
{
    if (!options.expectFile.empty() && !readOutputFile(options.expectFile, expected, why))
        return false;
    // Without an expected file this starts out empty, and the command line alone fills it.
    tolerances = expected.tolerances;
    for (const auto& [column, value] : options.tolerances)
    {
        // The index is tested before it is used, since an unknown column gives a negative one. A
        // known column that holds no numbers is refused as well.
        const int index = outputColumnIndex(column);
        if (index < 0 || outputColumns()[std::size_t(index)].kind != ColumnKind::Number)
        {
            why = "--tolerance: '" + column + "' is not a number column of the outputs";
            return false;
        }
        // Overwrites the file's value: 0.01 in the file and 0.05 on the command line give 0.05.
        tolerances[column] = value;
    }
    return true;
}

// Steps to `endMs`, writing the rows and frames and keeping them for a comparison; false when interrupted.
bool playToTheEnd(VirtualRig& rig, std::uint64_t endMs, OutputWriter& writer, std::vector<OutputRow>* kept,
                  std::vector<FrameRow>* keptFrames, const std::function<bool()>& interrupted)
{
    // Each round empties the rig before it looks at the time, so what start() produced is written
    // before the first step, and the last step's output before the return.
    for (;;)
    {
        // In time order in the file, a moment's rows before its frames.
        std::vector<OutputRow> rows = rig.takeRows();
        std::vector<FrameRow> frames = rig.takeFrames();
        // Merges two lists that are each in time order. Rows at 100 and 200 ms with frames at 100
        // and 150 ms are written as row 100, frame 100, frame 150, row 200.
        for (std::size_t r = 0, f = 0; r < rows.size() || f < frames.size();)
            if (f == frames.size() || (r < rows.size() && rows[r].ms <= frames[f].ms))
                writer.write(rows[r++]);
            else
                writer.write(frames[f++]);
        // Moved only after writing, since the elements are empty shells afterwards.
        if (kept)
            std::move(rows.begin(), rows.end(), std::back_inserter(*kept));
        if (keptFrames)
            std::move(frames.begin(), frames.end(), std::back_inserter(*keptFrames));
        if (rig.now() % kInterruptCheckMs == 0 && interrupted && interrupted())
            return false;
        if (rig.now() >= endMs)
            return true;
        // Steps to the next full second or to the end, whichever is nearer. From 2300 ms the step
        // is 700 ms, or 200 ms if the run ends at 2500. It cannot be 0, because the end was tested
        // just above, and landing on full seconds is what lets the check for Ctrl-C happen.
        rig.step(std::min(kInterruptCheckMs - rig.now() % kInterruptCheckMs, endMs - rig.now()));
    }
}

// The comparison's lines and report; exit 0 when the outputs agree, 1 when not.
int judge(const RigOptions& options, const std::vector<OutputDifference>& differences, std::uint64_t windowMs,
          std::size_t rows, JUnitCase& verdict, RigOutput& output)
{
    if (differences.empty())
        output.line("expect: the outputs agree with " + options.expectFile + " (" + std::to_string(rows) + " rows)");
    else
    {
        verdict.failed = true;
        verdict.message = std::to_string(differences.size()) + " differences from " + options.expectFile;
        // Neighbouring differences are grouped by the window and cut to maxRanges, while the
        // message keeps the full count.
        verdict.lines = describeRanges(groupDifferences(differences, windowMs), options.maxRanges);
        output.line("expect: " + verdict.message + " (time, node, column):");
        for (const std::string& line : verdict.lines)
            output.line("  " + line);
    }
    std::string why;
    // The report is written for agreement as well as for differences. If that fails, the exit code
    // is 2 even when the outputs agree.
    if (!options.junitFile.empty() && !writeJUnit(options.junitFile, verdict, why))
        return fail(why);
    return verdict.failed ? 1 : 0;
}

// A frame by its name in the signal database of the tree's devices.
FrameNamer databaseNames(const TreeDevices& tree)
{
    QuiloDbc::Devices devices;
    for (const auto& c : tree.controllers)
        devices.protocolIds.push_back(c.deviceId);
    for (const auto& u : tree.units)
        devices.unitIds.push_back(u.nodeId);
    // The device ids and the catalogue are held by value, so the namer still works after the rig
    // has stopped.
    return [devices, catalogue = CoreUnit::QuiloCommProtocolNode::wireCatalogue()](const FrameRow& f) {
        unsigned char data[8] = {};
        const std::size_t length = std::min<std::size_t>(f.data.size() / 2, 8);
        // The frame keeps its data as hex text, two digits to a byte: "0A1F" gives 0x0A and 0x1F.
        // At most 8 bytes are read, and the rest of the array stays 0.
        for (std::size_t i = 0; i < length; ++i)
            data[i] = static_cast<unsigned char>(std::stoul(f.data.substr(2 * i, 2), nullptr, 16));
        const std::string name = QuiloDbc::frameName(devices, catalogue, f.id, f.extended, data, unsigned(length));
        const std::string text = f.text();
        // A frame the database does not know goes by its text after the first blank. Without a
        // blank, npos + 1 wraps to 0 and the whole text is used.
        return name.empty() ? text.substr(text.find(' ') + 1) : name;
    };
}

// A record or a verdict needs a log that plays some of the tree's devices, and
// each device left simulated named in --simulated: a log that plays nothing, or
// that misses a device by a misspelt interface, would pass on simulated peers.
// A run without a log plays nothing on purpose, but names its simulated devices
// all the same, so that a case cannot lose its log unnoticed.
bool checkDevices(const VirtualRig& rig, const RigOptions& options, std::string& why)
{
    const bool logged = !options.replayFile.empty();
    const std::vector<std::string>& played = rig.playedDevices();
    const std::vector<std::string>& simulated = rig.simulatedDevices();
    const auto has = [](const std::vector<std::string>& list, const std::string& d) {
        return std::find(list.begin(), list.end(), d) != list.end();
    };
    if (logged && played.empty())
    {
        why = options.replayFile + " plays none of the tree's devices (" + deviceListText(simulated) +
              "): it tests nothing (--map for an interface that is not canN)";
        return false;
    }
    // First direction: a name given with --simulated must be a device of the tree that the log
    // does not play.
    for (const std::string& d : options.simulated)
        if (!has(played, d) && !has(simulated, d))
        {
            why = "--simulated " + d + ": the tree has no such device (" + deviceListText(played) + "," +
                  deviceListText(simulated) + ")";
            return false;
        }
        else if (has(played, d))
        {
            why = "--simulated " + d + ", but " + options.replayFile + " plays it";
            return false;
        }
    // Second direction: a device that runs simulated must have been named. Together the two loops
    // let a run through only if the named devices are exactly the simulated ones.
    for (const std::string& d : simulated)
        if (!options.simulated.count(d))
        {
            why = (logged ? options.replayFile + " does not play " + d + ", which would run simulated"
                          : "without --replay, " + d + " would run simulated") +
                  "; --simulated " + d + " if the case means it";
            return false;
        }
    return true;
}

// What the run did against the expected file: its devices, rows and frames.
std::vector<OutputDifference> differencesFrom(const OutputFile& expected, const std::vector<OutputRow>& rows,
                                              const std::vector<FrameRow>& frames,
                                              const std::map<std::string, double>& tolerances, std::uint64_t windowMs,
                                              const FrameNamer& frameName, const std::vector<std::string>& played,
                                              const std::vector<std::string>& simulated)
{
    std::vector<OutputDifference> devices;
    // An expected file without device lists skips this check. The lists are compared as they
    // stand, order included, and a mismatch is filed under time 0.
    if (expected.hasDevices)
        for (const auto& [column, want, have] :
             {std::tuple("played", expected.played, played), std::tuple("simulated", expected.simulated, simulated)})
            if (want != have)
                devices.push_back({0, "devices", column, deviceListText(want), deviceListText(have)});
    // Frames are compared only if the expected file holds some information on them; otherwise an
    // empty list is merged in and the rows decide.
    return merged(merged(std::move(devices), compareOutputs(expected.rows, rows, tolerances, windowMs)),
                  expected.hasFrames ? compareFrames(expected.frames, frames, windowMs, frameName)
                                     : std::vector<OutputDifference>{});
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
    // Measures the time when it is called, so the report shows how long the run took up to the
    // error.
    const auto error = [&](const std::string& line) {
        return failWithReport(options, verdict, std::chrono::duration<double>(WallClock::now() - wallStart).count(),
                              line);
    };
    OutputFile expected;
    std::map<std::string, double> tolerances;
    std::string why;
    // Puts a report in place before the work begins, which stays if the process ends before a
    // verdict replaces it. A failure here uses plain fail(), as error() would try to write the
    // same file again.
    if (comparing && !options.junitFile.empty() && !writeJUnit(options.junitFile, unfinished(verdict), why))
        return fail(why);
    if (!readExpected(options, expected, tolerances, why))
        return error(why);
    // The command line comes first, then the expected file's interval, then the default; 0 means
    // not given.
    const std::uint64_t intervalMs =
        options.recordIntervalMs ? options.recordIntervalMs
                                 : (expected.intervalMs ? expected.intervalMs : kDefaultRecordIntervalMs);
    // The coarser of the two intervals: recording at 100 ms against a file made at 500 ms compares
    // with a window of 500 ms.
    const std::uint64_t windowMs = std::max(intervalMs, expected.intervalMs);
    std::vector<ScriptedCommand> script;
    if (!options.commandsFile.empty() && !loadCommandScript(options.commandsFile, script, why))
        return error(why);
    VirtualRig rig(output);
    if (!rig.boot(treeFile, why))
        return error(why);
    if (!options.replayFile.empty() && !rig.loadLog(options.replayFile, why, options.interfaceMap,
                                                      options.clockStepSegments ? ClockSteps::Segment
                                                                                : ClockSteps::Collapse))
        return error(why);
    // Interval and script are handed over before start(), so they hold from the first moment of
    // log time.
    rig.setRecordInterval(intervalMs);
    rig.schedule(std::move(script));
    rig.start();
    // Before the record is opened, so that a refused log leaves the file as it was.
    if ((comparing || !options.recordFile.empty()) && !checkDevices(rig, options, why))
        return error(why);
    OutputWriter writer;
    if (!options.recordFile.empty() &&
        !writer.open(options.recordFile, intervalMs, tolerances, why, rig.playedDevices(), rig.simulatedDevices()))
        return error(why);
    // The later end wins: a log of 12000 ms with --seconds 5 still plays to 12000 ms.
    const std::uint64_t endMs =
        std::max<std::uint64_t>(rig.logMs(), static_cast<std::uint64_t>(options.seconds * 1000.0));

    std::vector<OutputRow> kept; // for the comparison
    std::vector<FrameRow> keptFrames;
    // Without a comparison nothing is kept, so a long recording does not pile up its rows and
    // frames in memory.
    const bool stopped = !playToTheEnd(rig, endMs, writer, comparing ? &kept : nullptr, comparing ? &keptFrames : nullptr,
                                       interrupted);
    const FrameNamer frameName = databaseNames(rig.devices());
    // Copied before the rig stops, for use in the comparison further down.
    const std::vector<std::string> playedDevices = rig.playedDevices();
    const std::vector<std::string> simulatedDevices = rig.simulatedDevices();
    rig.stop();
    const VirtualRig::Played played = rig.played();
    if (!options.replayFile.empty())
        output.line("replay: done, " + std::to_string(played.sent) + " frames played, " +
                    std::to_string(played.refused) + " refused");
    const double wallSeconds = std::chrono::duration<double>(WallClock::now() - wallStart).count();
    char summary[160];
    std::snprintf(summary, sizeof summary, "virtual time: %.3f s of log in %.2f s", double(endMs) / 1000.0,
                  wallSeconds);
    output.line(summary);
    // Closed before the check for an interruption, so that a run cut short also finishes its
    // record file.
    if (!writer.close(why))
        return error(why);
    // A partial run would differ from the expected file merely by being short, so it counts as an
    // error and is not compared.
    if (stopped)
        return error("interrupted; nothing compared");
    if (!comparing)
        return 0;

    verdict.seconds = wallSeconds;
    return judge(options,
                 differencesFrom(expected, kept, keptFrames, tolerances, windowMs, frameName, playedDevices,
                                 simulatedDevices),
                 windowMs, kept.size(), verdict, output);
}

} // namespace SensorRig
