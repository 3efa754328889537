#include "ScenarioRig.h"

#include "Replay.h"
#include "Rig.h"
#include "RigOptions.h"
#include "RigOutput.h"

#include "QuiloCommProtocolNode.h"

#include "core/Core.h"
#include "zyclock/TickClock.h"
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

// The application's side reads the nodes this often, as the virtual-time replay does.
constexpr std::uint64_t kReadPeriodMs = 10;
// --record's interval: every node's row at each, besides the rows of changes.
constexpr std::uint64_t kRecordIntervalMs = SensorRig::kDefaultRecordIntervalMs;
// The records are bounded; what comes beyond a limit is counted, not kept.
constexpr std::size_t kFrameLimit = 2000000;
constexpr std::size_t kLogLimit = 100000;
constexpr std::size_t kRowLimit = 2000000;
// As the live rig runs them: a protocol command is called again every 2 ms until
// its result is final, and given up after 20 s.
constexpr std::uint64_t kCommandCycleMs = 2;
constexpr std::uint64_t kCommandLimitMs = 20000;

bool protocolCommand(SensorRig::CommandKind kind, QuiloProtocol::QUILOCommand& code)
{
    using SensorRig::CommandKind;
    switch (kind)
    {
    case CommandKind::StartDrill: code = QuiloProtocol::START_DRILL; return true;
    case CommandKind::TargetUpdate: code = QuiloProtocol::TARGET_UPDATE; return true;
    case CommandKind::Calibrate: code = QuiloProtocol::CALIBRATE_DEPTH; return true;
    case CommandKind::HoleFinished: code = QuiloProtocol::HOLE_FINISHED; return true;
    case CommandKind::DisableKorvex: code = QuiloProtocol::DISABLE_DRILLING_KORVEX; return true;
    case CommandKind::DisableKdr: code = QuiloProtocol::DISABLE_DRILLING_KDR; return true;
    case CommandKind::SaveHoleLevel: code = QuiloProtocol::REQUEST_SAVEHOLE_LEVEL; return true;
    default: return false;
    }
}

bool isFinal(QuiloProtocol::ReturnValue r, bool twoStages)
{
    return r != QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED && r != QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK &&
           !(twoStages && r == QuiloProtocol::COMMAND_SENT_ACK_OK);
}

std::atomic<bool> gLive{false};

// The rig's lines go into memory rather than to standard output.
struct MemoryFile
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    ~MemoryFile()
    {
        if (file)
            std::fclose(file);
        std::free(buffer);
    }
};

} // namespace

struct ScenarioRig::State
{
    wxInitializer wx;
    MemoryFile out;
    SensorRig::RigOutput output{out.file, false};
    std::size_t outRead = 0;
    std::vector<std::string> lines;
    ZyLog::ScopedCapture capture;
    std::unique_ptr<ZyClock::ManualClockScope> clock = std::make_unique<ZyClock::ManualClockScope>();
    std::unique_ptr<SensorRig::Rig> rig = std::make_unique<SensorRig::Rig>(output);
    std::uint64_t startTick = ZyClock::TickClock::now();

    std::vector<SensorRig::LoggedFrame> planned; // in time order once started
    std::size_t nextPlanned = 0;
    std::map<int, std::shared_ptr<Sensors::CanBus>> buses;
    Sensors::CanEndpointId peer = Sensors::CanBus::newEndpoint();
    std::vector<Sensors::CanSubscription> subscriptions;

    mutable std::mutex recordMutex; // the observers run in the stepping thread; readers may be anywhere
    std::vector<BusFrame> frames;
    std::uint64_t framesSeen = 0;
    std::vector<LogRecord> logs;
    std::unique_ptr<SensorRig::NodeOutputs> outputs;
    std::vector<SensorRig::OutputRow> rows;

    // The application's protocol command.
    CoreUnit::QuiloCommProtocolNode* drill = nullptr;
    std::string commandState = "none";
    std::string commandResult;
    bool running = false;
    SensorRig::CommandKind kind = SensorRig::CommandKind::StartDrill;
    QuiloProtocol::QUILOCommand code = QuiloProtocol::START_DRILL;
    bool twoStages = false;
    std::uint64_t commandStarted = 0;
    std::uint64_t commandDue = 0;

    void stepCommand(std::uint64_t ms)
    {
        const QuiloProtocol::ReturnValue r = drill->SendCommand(code);
        const std::string name = SensorRig::commandName(kind);
        commandState = name + " " + SensorRig::returnValueName(r);
        if (isFinal(r, twoStages))
        {
            running = false;
            commandResult = SensorRig::returnValueName(r);
        }
        else if (ms - commandStarted > kCommandLimitMs)
        {
            running = false;
            commandState = name + " given up";
            commandResult = "given up";
        }
        else
            commandDue = ms + kCommandCycleMs;
    }
};

ScenarioRig::ScenarioRig()
{
    bool expected = false;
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
        gLive = false;
        throw;
    }
    mState->rig->useVirtualTime();
}

ScenarioRig::~ScenarioRig()
{
    close();
}

bool ScenarioRig::boot(const std::string& treeFile, std::string& error)
{
    return mState->rig->boot(treeFile, error);
}

bool ScenarioRig::loadLog(const std::string& path, const std::map<std::string, int>& interfaces, std::string& error)
{
    return mState->rig->loadReplay(path, error, interfaces);
}

void ScenarioRig::addFrames(const std::vector<PlannedFrame>& frames)
{
    for (const PlannedFrame& f : frames)
    {
        SensorRig::LoggedFrame logged;
        logged.micros = f.ms * 1000;
        logged.cuaId = f.bus;
        logged.frame = Sensors::makeCanFrame(f.id, f.extended, f.data, f.remote);
        mState->planned.push_back(logged);
    }
}

void ScenarioRig::start()
{
    State& s = *mState;
    s.rig->start();
    for (int cua : s.rig->adapters())
    {
        auto bus = s.rig->bus(cua);
        if (!bus)
            continue;
        s.buses[cua] = bus;
        s.subscriptions.push_back(bus->subscribe([this, cua](const Sensors::CanBusFrame& f) {
            State& st = *mState;
            BusFrame frame;
            frame.ms = f.tick - st.startTick;
            frame.bus = cua;
            frame.id = f.frame.identifier;
            frame.extended = f.frame.extendedId != 0;
            frame.remote = f.frame.remoteRequest != 0;
            frame.length = static_cast<std::uint8_t>(std::min<std::uint16_t>(f.frame.dataLength, 8));
            std::copy(f.frame.data, f.frame.data + 8, frame.data.begin());
            std::lock_guard<std::mutex> lock(st.recordMutex);
            ++st.framesSeen;
            if (st.frames.size() < kFrameLimit)
                st.frames.push_back(frame);
        }));
    }
    std::vector<SensorRig::LoggedFrame> log = s.rig->takeReplayFrames();
    SensorRig::ReplayClock clock;
    for (SensorRig::LoggedFrame& f : log)
        f.micros = clock.next(f);
    s.planned.insert(s.planned.end(), log.begin(), log.end());
    std::stable_sort(s.planned.begin(), s.planned.end(),
                     [](const auto& a, const auto& b) { return a.micros < b.micros; });
    s.outputs = std::make_unique<SensorRig::NodeOutputs>(s.rig->distanceNodes(), s.rig->protocolNodes());
    const auto nodes = s.rig->protocolNodes();
    s.drill = nodes.empty() ? nullptr : nodes.front();
    mStarted = true;
    tick();
    drainLogs();
}

void ScenarioRig::tick()
{
    State& s = *mState;
    ZyClock::TickClock::set(s.startTick + mNow);
    for (; s.nextPlanned < s.planned.size() && s.planned[s.nextPlanned].micros / 1000 <= mNow; ++s.nextPlanned)
    {
        const SensorRig::LoggedFrame& f = s.planned[s.nextPlanned];
        auto it = s.buses.find(f.cuaId);
        if (it != s.buses.end())
            it->second->send(f.frame, s.peer);
    }
    s.rig->stepDevices();
    CoreUnit::AutoUpdater::instance().runDueUpdates();
    const bool commandDue = s.running && mNow >= s.commandDue;
    const bool onInterval = mNow % kRecordIntervalMs == 0;
    if (!commandDue && mNow % kReadPeriodMs != 0)
        return;
    std::vector<SensorRig::OutputRow> rows;
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "scenario");
        if (!locker.Write())
            return;
        if (commandDue)
        {
            s.stepCommand(mNow);
            s.outputs->setCommand(s.commandState);
        }
        if (mNow % kReadPeriodMs == 0)
            rows = s.outputs->observe(mNow, onInterval);
    }
    std::lock_guard<std::mutex> lock(s.recordMutex);
    for (SensorRig::OutputRow& row : rows)
        if (s.rows.size() < kRowLimit)
            s.rows.push_back(std::move(row));
}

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
        ++mNow;
        tick();
        ++stepped;
        drainLogs();
        std::lock_guard<std::mutex> lock(s.recordMutex);
        if (s.framesSeen != seen || s.logs.size() != logsBefore || mNow % kReadPeriodMs == 0)
            break;
    }
    return stepped;
}

void ScenarioRig::runFor(std::uint64_t ms)
{
    while (ms > 0)
    {
        const std::uint64_t stepped = advance(ms);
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
    const std::size_t before = lines(0).size();
    if (s.rig->executeAtOnce(c))
    {
        const std::vector<std::string> said = lines(before);
        for (const std::string& l : said)
            if (l.rfind("error: ", 0) == 0)
            {
                error = l.substr(7);
                return false;
            }
        return true;
    }
    const std::string name = SensorRig::commandName(c.kind);
    if (!s.drill)
    {
        error = name + ": the tree has no protocol node";
        return false;
    }
    if (s.running)
    {
        error = name + ": " + s.commandState + " still runs";
        return false;
    }
    protocolCommand(c.kind, s.code);
    s.kind = c.kind;
    s.twoStages = s.code == QuiloProtocol::START_DRILL || s.code == QuiloProtocol::TARGET_UPDATE;
    if (s.twoStages)
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "scenario");
        if (locker.Write())
            s.drill->updateValuesSetPlannedHole(0, c.yaw, c.angleY, 0, 0, 0, c.length, 0, 0);
    }
    s.running = true;
    s.commandResult.clear();
    s.commandState = name + " started";
    // The first call comes with the next tick, as a command typed between two ticks.
    s.commandStarted = mNow + 1;
    s.commandDue = mNow + 1;
    return true;
}

std::string ScenarioRig::commandResult() const
{
    return mState->commandResult;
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
    mState->rig->setBridgedAdapters(buses);
}

std::string ScenarioRig::commandState() const
{
    return mState->commandState;
}

bool ScenarioRig::commandRunning() const
{
    return mState->running;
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
    const Sensors::CanSendResult r = it->second->send(Sensors::makeCanFrame(id, extended, data, remote), s.peer);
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
    State& s = *mState;
    if (!s.outputs)
        return {};
    SensorRig::NodeOutputs reader(s.rig->distanceNodes(), s.rig->protocolNodes(), s.commandState);
    CoreUnit::CoreLocker locker(__LINE__, __FILE__, "scenario");
    if (!locker.Write())
        return {};
    return reader.observe(mNow, true);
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

std::vector<std::string> ScenarioRig::lines(std::size_t from)
{
    State& s = *mState;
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
    s.subscriptions.clear();
    s.outputs.reset();
    s.drill = nullptr;
    s.rig->stop();
    drainLogs();
    s.rig.reset();
    s.clock.reset();
    // What the tree left in the driver library must not reach the next rig.
    Sensors::SensorManager::getInstance()->reset();
    gLive = false;
}

} // namespace Scenario
