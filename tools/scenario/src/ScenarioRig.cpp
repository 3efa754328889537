/*
 * Boots one sensor tree, steps it in virtual time and records what happens as frames, log records,
 * output rows and text lines that callers read by index. boot() hooks record() onto the buses,
 * start() sets the time to zero, and advance() then moves it tick by tick, collecting rows and
 * logs after each step. mNow is the shared time stamp: record() and drainLogs() both use it, so
 * what they store belongs to the tick in progress. close() ends the rig but leaves State in place,
 * which keeps the records readable.
 */
#include "ScenarioRig.h"

#include "sensor_rig/ProtocolCommandRun.h"
#include "sensor_rig/Rig.h"
#include "sensor_rig/RigOutput.h"
#include "sensor_rig/VirtualRig.h"

#include "zylog/Streamer.h"
#include "zysensors/CanBus.h"
#include "zysensors/SensorManager.h"

#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Scenario {

namespace {

// The records are bounded; what comes beyond a limit is not kept.
constexpr std::size_t kFrameLimit = 2000000;
constexpr std::size_t kLogLimit = 100000;
constexpr std::size_t kRowLimit = 2000000;

// Claimed by the constructor and given back by close(), or by the constructor itself when building
// State throws.
std::atomic<bool> gLive{false};

// The rig's lines go into memory rather than to standard output.
struct MemoryFile
{
    // The stream updates buffer and size only on a flush or close, and buffer may move as it
    // grows, so neither may be relied on across writes without a new flush.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    ~MemoryFile()
    {
        // Closing comes first because the stream still uses the buffer until then; afterwards the
        // memory belongs to the caller and has to be freed.
        if (file)
            std::fclose(file);
        std::free(buffer);
    }
};

} // namespace

// Declaration order matters: output takes out.file and rig takes output, so each must be built
// after the one it uses and is destroyed before it.
struct ScenarioRig::State
{
    wxInitializer wx;
    MemoryFile out;
    SensorRig::RigOutput output{out.file, false};
    // Offset just past the last newline that lines() has consumed; an unfinished line stays beyond
    // it.
    std::size_t outRead = 0;
    std::vector<std::string> lines;
    ZyLog::ScopedCapture capture;
    std::unique_ptr<SensorRig::VirtualRig> rig = std::make_unique<SensorRig::VirtualRig>(output);
    // Filled by boot(). The shared pointers keep the bus objects alive after the rig is reset, so
    // counters() can still read them.
    std::map<int, std::shared_ptr<Sensors::CanBus>> buses;
    std::vector<Sensors::CanSubscription> subscriptions;

    mutable std::mutex recordMutex; // the observers run in the stepping thread; readers may be anywhere
    std::vector<BusFrame> frames;
    // Also counts frames that kFrameLimit keeps out, so advance() still notices traffic once the
    // frames vector is full.
    std::uint64_t framesSeen = 0;
    std::vector<LogRecord> logs;
    std::vector<SensorRig::OutputRow> rows;
    // A protocol command submitted at this tick begins at the next.
    bool commandPending = false;
    std::uint64_t commandSubmitted = 0;
};

ScenarioRig::ScenarioRig()
{
    bool expected = false;
    // The exchange tests and claims in one step, so two threads cannot both succeed. It stands
    // outside the try block because a refused constructor must not clear the flag that the live
    // rig holds.
    if (!gLive.compare_exchange_strong(expected, true))
        throw std::logic_error("a rig is already live in this process: close it before making another (the "
                               "clock and the updater are shared by the whole process)");
    try
    {
        // The driver library is process-wide too: a rig starts from none of its devices and buses.
        Sensors::SensorManager::getInstance()->reset();
        mState = std::make_unique<State>();
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the claim has to
        // be released here.
        gLive = false;
        throw;
    }
}

ScenarioRig::~ScenarioRig()
{
    close();
}

bool ScenarioRig::boot(const std::string& treeFile, std::string& error)
{
    State& s = *mState;
    if (!s.rig->boot(treeFile, error))
        return false;
    for (int cua : s.rig->adapters())
        if (auto bus = s.rig->bus(cua))
        {
            s.buses[cua] = bus;
            // The callback holds a bare this pointer; close() drops the subscriptions before the
            // object can go away.
            s.subscriptions.push_back(bus->subscribe([this, cua](const Sensors::CanBusFrame& f) { record(cua, f); }));
        }
    return true;
}

void ScenarioRig::record(int cua, const Sensors::CanBusFrame& f)
{
    BusFrame frame;
    frame.ms = mNow;
    frame.bus = cua;
    frame.id = f.frame.identifier;
    frame.extended = f.frame.extendedId != 0;
    frame.remote = f.frame.remoteRequest != 0;
    // A longer length is cut to the eight bytes stored: 12 becomes 8. All eight data bytes are
    // copied regardless, so readers must go by length.
    frame.length = static_cast<std::uint8_t>(std::min<std::uint16_t>(f.frame.dataLength, 8));
    std::copy(f.frame.data, f.frame.data + 8, frame.data.begin());
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    ++mState->framesSeen;
    if (mState->frames.size() < kFrameLimit)
        mState->frames.push_back(frame);
}

bool ScenarioRig::loadLog(const std::string& path, const std::map<std::string, int>& interfaces, std::string& error)
{
    return mState->rig->loadLog(path, error, interfaces);
}

void ScenarioRig::addFrames(const std::vector<PlannedFrame>& frames)
{
    std::vector<SensorRig::LoggedFrame> logged;
    for (const PlannedFrame& f : frames)
    {
        SensorRig::LoggedFrame l;
        // Planned times are in milliseconds and logged ones in microseconds: 250 becomes 250000.
        l.micros = f.ms * 1000;
        l.cuaId = f.bus;
        l.frame = Sensors::makeCanFrame(f.id, f.extended, f.data, f.remote);
        logged.push_back(l);
    }
    mState->rig->addFrames(std::move(logged));
}

void ScenarioRig::start()
{
    mState->rig->start();
    mStarted = true;
    mNow = 0;
    // Rows and log records produced while starting are collected now, so the logs carry time 0 and
    // not that of the first tick.
    takeRows();
    drainLogs();
}

void ScenarioRig::takeRows()
{
    std::vector<SensorRig::OutputRow> rows = mState->rig->takeRows();
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    for (SensorRig::OutputRow& row : rows)
        if (mState->rows.size() < kRowLimit)
            mState->rows.push_back(std::move(row));
}

// Returns 0 when the rig is not running or maxMs is 0. With a read period of 10 and nothing else
// happening, advance(50) called at time 3 stops at time 10 and returns 7.
std::uint64_t ScenarioRig::advance(std::uint64_t maxMs)
{
    if (!mStarted || mClosed)
        return 0;
    State& s = *mState;
    std::uint64_t stepped = 0;
    while (stepped < maxMs)
    {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(s.recordMutex);
            seen = s.framesSeen;
        }
        const std::size_t logsBefore = s.logs.size();
        // Frames are stamped with the tick that delivers them.
        ++mNow;
        s.rig->step(1);
        ++stepped;
        takeRows();
        drainLogs();
        // Taken only after takeRows() and drainLogs(), since both lock this non-recursive mutex
        // themselves.
        std::lock_guard<std::mutex> lock(s.recordMutex);
        if (s.framesSeen != seen || s.logs.size() != logsBefore || mNow % SensorRig::VirtualRig::kReadPeriodMs == 0)
            break;
    }
    return stepped;
}

// Repeats advance() because that returns early on events: 25 quiet ms from time 0 take steps of
// 10, 10 and 5.
void ScenarioRig::runFor(std::uint64_t ms)
{
    while (ms > 0)
    {
        const std::uint64_t stepped = advance(ms);
        // Zero steps means the rig is not started or already closed; without this return the loop
        // would never end.
        if (stepped == 0)
            return;
        ms -= stepped;
    }
}

void ScenarioRig::drainLogs()
{
    State& s = *mState;
    std::vector<ZyLog::CapturedRecord> records = s.capture.records();
    if (records.empty())
        return;
    s.capture.clear();
    std::lock_guard<std::mutex> lock(s.recordMutex);
    for (ZyLog::CapturedRecord& r : records)
        if (s.logs.size() < kLogLimit)
            s.logs.push_back({mNow, r.level, std::move(r.function), std::move(r.text)});
}

bool ScenarioRig::command(const std::string& line, std::string& error)
{
    SensorRig::Command c;
    switch (SensorRig::parseCommand(line, c, error))
    {
    case SensorRig::ParseResult::Error: return false;
    case SensorRig::ParseResult::Empty: error = "no command"; return false;
    case SensorRig::ParseResult::Command: break;
    }
    State& s = *mState;
    // Remembers how many lines exist already, so that only those printed by this command are
    // searched for an error.
    const std::size_t before = lines(0).size();
    if (s.rig->executeAtOnce(c))
    {
        for (const std::string& l : lines(before))
            if (l.rfind("error: ", 0) == 0)
            {
                // Skips the seven characters of "error: ", so the caller gets just the reason.
                error = l.substr(7);
                return false;
            }
        return true;
    }
    const std::string name = SensorRig::commandName(c.kind);
    const auto& latest = s.rig->latestRows();
    const int commandColumn = SensorRig::outputColumnIndex("command");
    // Only a protocol node's row carries the command column.
    if (std::none_of(latest.begin(), latest.end(),
                     [&](const SensorRig::OutputRow& row) { return !row.values[std::size_t(commandColumn)].empty(); }))
    {
        error = name + ": the tree has no protocol node";
        return false;
    }
    // Protocol commands run one at a time; a second is refused with the state of the first, not
    // queued.
    if (commandRunning())
    {
        error = name + ": " + s.rig->commandState() + " still runs";
        return false;
    }
    s.rig->submit(c);
    s.commandPending = true;
    s.commandSubmitted = mNow;
    return true;
}

std::string ScenarioRig::commandResult() const
{
    const SensorRig::ProtocolCommandRun& run = mState->rig->command();
    if (commandRunning())
        return "";
    if (run.givenUp())
        return "given up";
    return run.hasResult() ? SensorRig::returnValueName(run.result()) : "";
}

std::vector<SensorRig::OutputRow> ScenarioRig::rows(std::size_t from) const
{
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    const auto& all = mState->rows;
    return from >= all.size() ? std::vector<SensorRig::OutputRow>{}
                              : std::vector<SensorRig::OutputRow>(all.begin() + long(from), all.end());
}

void ScenarioRig::setUnsimulated(const std::set<int>& buses)
{
    mState->rig->setUnsimulatedAdapters(buses);
}

std::string ScenarioRig::commandState() const
{
    return mState->rig->commandState();
}

bool ScenarioRig::commandRunning() const
{
    const State& s = *mState;
    // A command submitted at time 40 counts as running while mNow is still 40; from 41 on the
    // rig's own state decides. commandPending is needed because at time 0, before any command, the
    // time comparison alone would already be true.
    return (s.commandPending && mNow <= s.commandSubmitted) || s.rig->command().running();
}

bool ScenarioRig::send(int bus, std::uint32_t id, bool extended, bool remote, const std::vector<std::uint8_t>& data,
                       std::string& error)
{
    State& s = *mState;
    auto it = s.buses.find(bus);
    if (it == s.buses.end())
    {
        error = "no bus can" + std::to_string(bus) + " in this tree";
        return false;
    }
    const Sensors::CanSendResult r = s.rig->inject(bus, Sensors::makeCanFrame(id, extended, data, remote));
    // Collected at once, so that log records caused by the frame carry the current time and not
    // the next tick's.
    drainLogs();
    if (r != Sensors::CanSendResult::Sent)
    {
        error = "can" + std::to_string(bus) + " did not take the frame";
        return false;
    }
    return true;
}

bool ScenarioRig::setFault(int bus, bool fail, std::uint32_t count, bool matchIdentifier, std::uint32_t identifier)
{
    auto it = mState->buses.find(bus);
    if (it == mState->buses.end())
        return false;
    // A count of 0 stands for no limit and is translated here.
    it->second->setFault({fail ? Sensors::CanFaultAction::Fail : Sensors::CanFaultAction::Drop,
                          count == 0 ? Sensors::CAN_FAULT_UNLIMITED : count, matchIdentifier, identifier});
    return true;
}

bool ScenarioRig::clearFault(int bus)
{
    auto it = mState->buses.find(bus);
    if (it == mState->buses.end())
        return false;
    it->second->setFault(Sensors::CAN_FAULT_NONE);
    return true;
}

std::vector<SensorRig::OutputRow> ScenarioRig::outputs()
{
    return mState->rig->latestRows();
}

std::vector<BusFrame> ScenarioRig::frames(std::size_t from) const
{
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    const auto& all = mState->frames;
    return from >= all.size() ? std::vector<BusFrame>{} : std::vector<BusFrame>(all.begin() + long(from), all.end());
}

std::size_t ScenarioRig::frameCount() const
{
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    return mState->frames.size();
}

std::vector<LogRecord> ScenarioRig::logs(std::size_t from) const
{
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    const auto& all = mState->logs;
    return from >= all.size() ? std::vector<LogRecord>{} : std::vector<LogRecord>(all.begin() + long(from), all.end());
}

std::size_t ScenarioRig::logCount() const
{
    std::lock_guard<std::mutex> lock(mState->recordMutex);
    return mState->logs.size();
}

// Splits new output into whole lines. With "ab\ncd" in the buffer, "ab" is stored, outRead becomes
// 3, and "cd" waits until its newline arrives.
std::vector<std::string> ScenarioRig::lines(std::size_t from)
{
    State& s = *mState;
    // Without the flush, buffer and size would not show the latest output.
    std::fflush(s.out.file);
    std::size_t start = s.outRead;
    for (std::size_t i = start; i < s.out.size; ++i)
        if (s.out.buffer[i] == '\n')
        {
            s.lines.emplace_back(s.out.buffer + start, i - start);
            start = i + 1;
        }
    s.outRead = start;
    return from >= s.lines.size() ? std::vector<std::string>{}
                                  : std::vector<std::string>(s.lines.begin() + long(from), s.lines.end());
}

std::vector<BusCounters> ScenarioRig::counters() const
{
    std::vector<BusCounters> all;
    for (const auto& [cua, bus] : mState->buses)
    {
        const Sensors::CanBusCounters c = bus->getCounters();
        all.push_back({cua, c.sent, c.refused, c.droppedByFault + c.failedByFault});
    }
    return all;
}

std::vector<int> ScenarioRig::buses() const
{
    std::vector<int> all;
    for (const auto& entry : mState->buses)
        all.push_back(entry.first);
    return all;
}

void ScenarioRig::close()
{
    if (mClosed)
        return;
    mClosed = true;
    State& s = *mState;
    // Unsubscribing first keeps frames sent during the stop out of the record.
    s.subscriptions.clear();
    s.rig->stop();
    // Must run between the stop and the reset, so that log records written while stopping are
    // kept, stamped with the last tick.
    drainLogs();
    s.rig.reset();
    // What the tree left in the driver library must not reach the next rig.
    Sensors::SensorManager::getInstance()->reset();
    // Released last, so that a new rig cannot be made while this one is still clearing the shared
    // driver library.
    gLive = false;
}

} // namespace Scenario
