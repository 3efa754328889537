#include "Rig.h"

#include "LKS70SensorNode.h"
#include "PluginNodeFactory.h"
#include "QuiloCommProtocolNode.h"

#include "core/Core.h"
#include "zylog/Streamer.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace SensorRig {

namespace {

// A command that has not ended after this long is given up (the node's own
// limits end every command well before).
constexpr auto kCommandLimit = std::chrono::seconds(20);
// How often a running command is called again, as an application's cycle would.
constexpr auto kCommandCycle = std::chrono::milliseconds(2);
// The periodic status comes once a second, a little late at times; its rate
// window is at least this long.
constexpr double kMinRateWindowSeconds = 0.9;

// The position the rig reports to the controller.
constexpr double kYawDegrees = 90.0;
constexpr double kLongitude = 11.5;
constexpr double kLatitude = 60.0;
constexpr double kAltitude = 123.5;
constexpr double kSatellites = 9.0;
constexpr double kDilution = 1.25;

std::string text(const CoreUnit::String& s)
{
    return CoreUnit::Convert::ToStdString(s);
}

// The node ids an LKS-70 unit may have on its bus (CANopen's).
constexpr int kFirstNodeId = 1;
constexpr int kLastNodeId = 127;

template <typename Fn>
void withTree(Fn fn)
{
    CoreUnit::CoreLocker locker(__LINE__, __FILE__, "sensor_rig");
    if (CoreUnit::CoreBase* root = locker.Write())
        fn(root);
}

// Only when the rig has a tree of its own (not a devices-only rig).
template <typename Fn>
void withTree(bool hasTree, Fn fn)
{
    if (hasTree)
        withTree(fn);
}

std::string format(const char* pattern, double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, v);
    return buffer;
}

bool isFinal(QuiloProtocol::ReturnValue r, bool twoStages)
{
    return r != QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED && r != QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK &&
           !(twoStages && r == QuiloProtocol::COMMAND_SENT_ACK_OK);
}

} // namespace

const char* returnValueName(int result)
{
    switch (result)
    {
    case QuiloProtocol::ANSWER_RECEIVED_OK: return "ANSWER_RECEIVED_OK";
    case QuiloProtocol::COMMAND_SENT_ACK_OK: return "COMMAND_SENT_ACK_OK";
    case QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK: return "COMMAND_SENT_OK_WAITING_FOR_ACK";
    case QuiloProtocol::COMMAND_SENT_OK_FINISHED: return "COMMAND_SENT_OK_FINISHED";
    case QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED: return "COMMAND_SENT_OK_NOT_FINISHED";
    case QuiloProtocol::COMMAND_SENT_FAILED: return "COMMAND_SENT_FAILED";
    case QuiloProtocol::COMMAND_SENT_FATAL_ERROR: return "COMMAND_SENT_FATAL_ERROR";
    case QuiloProtocol::COMMAND_SENT_ACK_TIMEOUT: return "COMMAND_SENT_ACK_TIMEOUT";
    }
    return "UNKNOWN_RESULT";
}

Rig::Rig(RigOutput& output) : mOutput(output)
{
}

Rig::~Rig()
{
    stop();
}

bool Rig::boot(const std::string& treeFile, std::string& error, bool devicesOnly)
{
    // Boot says why it failed in one record: that record becomes the one error
    // line, so it is kept off standard error meanwhile. No other thread runs yet.
    ZyLog::ScopedCapture capture;
    CoreUnit::CoreBoot::Options bootOptions;
    bootOptions.updaterThread = !mVirtualTime;
    auto boot = std::make_unique<CoreUnit::CoreBoot>(bootOptions);
    boot->addNodeFactory(new HarnessSupport::PluginNodeFactory);
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedStderr >= 0 && devNull >= 0)
        ::dup2(devNull, STDERR_FILENO);
    const bool booted = boot->Boot("Core", treeFile);
    std::fflush(stderr);
    if (savedStderr >= 0 && devNull >= 0)
        ::dup2(savedStderr, STDERR_FILENO);
    if (savedStderr >= 0)
        ::close(savedStderr);
    if (devNull >= 0)
        ::close(devNull);
    if (!booted)
    {
        const auto records = capture.records();
        error = "cannot boot the tree " + treeFile;
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->level >= 4)
            {
                error += ": " + it->text;
                break;
            }
        return false;
    }

    std::vector<std::string> problems;
    withTree([&](CoreUnit::CoreBase* root) {
        std::vector<CoreUnit::iNode*> nodes;
        root->collectAllChildren(nodes, true);
        for (CoreUnit::iNode* n : nodes)
        {
            const std::string path = text(n->getFullPath());
            if (auto* d = dynamic_cast<CoreUnit::LKS70SensorNode*>(n))
            {
                DistanceNode entry{d, text(d->getName()), -1, d->getMasterID(), d->getSlaveID(), d->getSensorID(),
                                   d->isRVQ4000Unit()};
                entry.cuaId = d->getIntAttribute("cuaid", d->getIntAttribute("cua_id", -1));
                // A pair names both units. An id beyond 127 would share its frames'
                // identifiers with another unit, and 0 is no unit at all.
                const std::string range =
                    "a node id from " + std::to_string(kFirstNodeId) + " to " + std::to_string(kLastNodeId);
                const auto idProblem = [&](const char* name, int id) -> std::string {
                    if (!d->hasAttribute(std::string(name)))
                        return path + ": attribute \"" + name + "\" is missing (" + range + ")";
                    if (id < kFirstNodeId || id > kLastNodeId)
                        return path + ": attribute \"" + name + "\" = \"" + text(d->getAttribute(name, "")) +
                               "\" is not " + range;
                    return "";
                };
                std::string badId;
                if (d->hasAttribute(std::string("masterid")) || d->hasAttribute(std::string("slaveid")))
                {
                    badId = idProblem("masterid", entry.masterId);
                    if (badId.empty())
                        badId = idProblem("slaveid", entry.slaveId);
                }
                if (entry.cuaId < 0)
                    problems.push_back(path + " names no adapter (attribute cuaid)");
                else if (!badId.empty())
                    problems.push_back(badId);
                else if (entry.rvq4000 && (entry.sensorId <= 0 || entry.sensorId > 255))
                    problems.push_back(path + " is an RVQ4000 unit without an id from 1 to 255");
                else
                {
                    if (!entry.rvq4000)
                    {
                        mDevices.units.push_back({entry.cuaId, static_cast<unsigned char>(entry.masterId)});
                        mDevices.units.push_back({entry.cuaId, static_cast<unsigned char>(entry.slaveId)});
                    }
                    mDistanceNodes.push_back(entry);
                    // As the application would: the distance node refreshes every 10 ms.
                    if (!devicesOnly)
                        d->registerAutoUpdater(0.01);
                }
            }
            else if (auto* p = dynamic_cast<CoreUnit::QuiloCommProtocolNode*>(n))
            {
                ProtocolNode entry{p, text(p->getName()), p->getCUAID(), p->getSensorID()};
                if (entry.cuaId < 0)
                    problems.push_back(path + " names no adapter (attribute cua_id)");
                else if (entry.id <= 0 || entry.id > 255)
                    problems.push_back(path + " has no id from 1 to 255");
                else
                {
                    mDevices.controllers.push_back({entry.cuaId, static_cast<unsigned char>(entry.id)});
                    mProtocolNodes.push_back(entry);
                }
            }
        }
    });
    if (!problems.empty())
    {
        error = "tree " + treeFile + ": " + problems.front();
        mDistanceNodes.clear();
        mProtocolNodes.clear();
        return false;
    }
    if (mDistanceNodes.empty() && mProtocolNodes.empty())
    {
        error = "tree " + treeFile + " holds no LKS70SensorNode and no QuiloCommProtocolNode";
        return false;
    }
    // Frames from other node ids are foreign to the library.
    for (const auto& unit : mDevices.units)
        Sensors::SensorManager::getInstance()->expectLKS70Unit(unit.nodeId, unit.cuaId);
    if (devicesOnly)
    {
        // Only the devices were wanted; the nodes go before anything runs them.
        boot.reset();
        for (auto& d : mDistanceNodes)
            d.node = nullptr;
        for (auto& p : mProtocolNodes)
            p.node = nullptr;
        mDevicesOnly = true;
        return true;
    }
    mBoot = std::move(boot);
    return true;
}

bool Rig::loadReplay(const std::string& path, std::string& error, const InterfaceMap& map, ReplayOptions options)
{
    if (!loadCandumpLog(path, mReplayFrames, error, map))
        return false;
    mReplayOptions = options;
    mReplaying = true;
    return true;
}

std::shared_ptr<Sensors::CanBus> Rig::bus(int cuaId) const
{
    const auto it = mBuses.find(cuaId);
    return it == mBuses.end() ? nullptr : it->second.bus;
}

std::set<int> Rig::adapters() const
{
    std::set<int> used;
    for (const auto& d : mDistanceNodes)
        used.insert(d.cuaId);
    for (const auto& p : mProtocolNodes)
        used.insert(p.cuaId);
    return used;
}

void Rig::start()
{
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    const auto open = [&](int cua) {
        if (!mBuses.count(cua))
            mBuses[cua] = BusRate{manager->openBus(cua), 0};
    };
    for (const auto& d : mDistanceNodes)
        open(d.cuaId);
    for (const auto& p : mProtocolNodes)
        open(p.cuaId);
    // Only the tree's adapters have buses: a frame for another would go nowhere.
    // The log is filtered in place, as it may hold millions of frames.
    std::map<int, std::uint64_t> noAdapter;
    std::size_t liveFrames = 0;
    mReplayFrames.erase(std::remove_if(mReplayFrames.begin(), mReplayFrames.end(),
                                       [&](const LoggedFrame& f) {
                                           if (!mBuses.count(f.cuaId))
                                               ++noAdapter[f.cuaId];
                                           else if (isLiveFrame(mDevices, f))
                                               ++liveFrames;
                                           else
                                               return false;
                                           return true;
                                       }),
                        mReplayFrames.end());
    mReplayFrames.shrink_to_fit();
    for (auto& [cua, rate] : mBuses)
        rate.lastSent = rate.bus->getCounters().sent;
    mLastRateTime = std::chrono::steady_clock::now();

    for (const auto& d : mDistanceNodes)
    {
        if (mBridged.count(d.cuaId))
            continue; // the remote bus has the real units
        if (d.rvq4000)
        {
            auto unit = std::make_unique<ZySim::SimRVQ4000Unit>(static_cast<unsigned char>(d.sensorId), d.cuaId);
            unit->setChannels(0.50, 0.52, 90, 0.51, 0.53, 95);
            mRvqUnits.push_back(std::move(unit));
            continue;
        }
        const std::pair<int, double> units[] = {{d.masterId, 0.50}, {d.slaveId, 0.51}};
        for (const auto& [id, min] : units)
        {
            const TreeDevices::Unit unit{d.cuaId, static_cast<unsigned char>(id)};
            const auto key = std::make_pair(d.cuaId, unit.nodeId);
            if (mUnits.count(key))
                continue;
            if (mReplaying && logCarriesUnit(mReplayFrames, unit))
            {
                mOutput.line("replay: LKS-70 unit " + std::to_string(id) + " of " + d.name + " on can" +
                             std::to_string(d.cuaId) + " is played by the log, not simulated");
                continue;
            }
            auto sim = std::make_unique<ZySim::SimLKS70Unit>(unit.nodeId, d.cuaId);
            sim->setReading(min, min + 0.02, id == d.masterId ? 90 : 95);
            mUnits[key] = std::move(sim);
        }
    }
    for (const auto& p : mProtocolNodes)
    {
        const TreeDevices::Controller controller{p.cuaId, static_cast<unsigned char>(p.id)};
        // The library routes controller frames only to a device it knows.
        if (!mDevicesOnly && !manager->getQuiloCommProtocol(controller.deviceId, p.cuaId).getIsFound())
            manager->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, controller.deviceId, p.cuaId));
        if (mReplaying && logCarriesController(mReplayFrames, controller))
        {
            mOutput.line("replay: the controller of " + p.name + " on can" + std::to_string(p.cuaId) +
                         " is played by the log, not simulated");
            continue;
        }
        if (mBridged.count(p.cuaId))
            continue;
        ZySim::SimDrillingController::Options controllerOptions;
        controllerOptions.threaded = !mVirtualTime;
        mControllers.push_back(
            std::make_unique<ZySim::SimDrillingController>(controller.deviceId, p.cuaId, controllerOptions));
    }

    // The protocol node registers itself and becomes active on its first update;
    // a fixed position stands in for the application's GNSS receiver.
    withTree(!mDevicesOnly, [&](CoreUnit::CoreBase*) {
        for (const auto& p : mProtocolNodes)
        {
            p.node->Update();
            p.node->updateValuesGPSinfo(kYawDegrees, kLongitude, kLatitude, kAltitude, kSatellites, kDilution);
        }
    });

    if (!mVirtualTime)
        mCommandThread = std::thread([this] { runCommands(); });
    if (mDevicesOnly && !mUnits.empty())
        mUnitThread = std::thread([this] { runUnits(); });

    if (mReplaying)
    {
        for (const auto& [cua, count] : noAdapter)
            mOutput.line("replay: " + std::to_string(count) + " frames on can" + std::to_string(cua) +
                         ", an adapter the tree does not have, are not played");
        mOutput.line("replay: " + std::to_string(mReplayFrames.size()) + " frames to play" +
                     (liveFrames ? ", " + std::to_string(liveFrames) + " of the live nodes and units left to them"
                                 : ""));
        const ReplayTiming timing = replayTiming(mReplayFrames);
        if (timing.backwards > 0)
            mOutput.line("replay: " + std::to_string(timing.backwards) +
                         " frames are stamped earlier than the frame before them, the first on line " +
                         std::to_string(timing.firstBackwardsLine) + "; they play without a wait");
        if (mVirtualTime)
            return;
        mReplay = std::make_unique<ReplayPlayer>(
            std::move(mReplayFrames), [this](int cua) { return bus(cua); },
            [this](std::uint64_t sent, std::uint64_t refused) {
                mOutput.line("replay: done, " + std::to_string(sent) + " frames played, " + std::to_string(refused) +
                             " refused");
            },
            mReplayOptions);
        mReplay->start();
    }
}

void Rig::stepDevices()
{
    for (auto& c : mControllers)
        c->step();
}

bool Rig::executeAtOnce(const Command& command)
{
    switch (command.kind)
    {
    case CommandKind::UnitFail:
    case CommandKind::UnitRecover:
    case CommandKind::ControllerAck:
    case CommandKind::ControllerLevel:
    case CommandKind::ControllerLength:
    case CommandKind::ResetValues:
        execute(command);
        return true;
    default:
        return false;
    }
}

std::vector<CoreUnit::LKS70SensorNode*> Rig::distanceNodes() const
{
    std::vector<CoreUnit::LKS70SensorNode*> nodes;
    for (const auto& d : mDistanceNodes)
        nodes.push_back(d.node);
    return nodes;
}

std::vector<CoreUnit::QuiloCommProtocolNode*> Rig::protocolNodes() const
{
    std::vector<CoreUnit::QuiloCommProtocolNode*> nodes;
    for (const auto& p : mProtocolNodes)
        nodes.push_back(p.node);
    return nodes;
}

void Rig::stop()
{
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        mStopping = true;
        mCommandWake.notify_all();
        mUnitsWake.notify_all();
    }
    if (mCommandThread.joinable())
        mCommandThread.join();
    if (mUnitThread.joinable())
        mUnitThread.join();
    if (mReplay)
        mReplay->stop();
    // The tree first: its updater must not run into peers that are gone.
    mBoot.reset();
    mDistanceNodes.clear();
    mProtocolNodes.clear();
    mControllers.clear();
    mUnits.clear();
    mRvqUnits.clear();
    mReplay.reset();
}

void Rig::pollPositions()
{
    reportForeignUnits();
    if (mDevicesOnly)
        return;
    withTree([&](CoreUnit::CoreBase*) {
        for (const auto& d : mDistanceNodes)
            d.node->hasPosition(ValueKey(0));
    });
}

std::string Rig::statusLine(double elapsedSeconds)
{
    struct Distance
    {
        std::string name;
        bool ok;
        double y;
        std::string status;
    };
    struct Protocol
    {
        std::string name;
        bool healthy;
        std::string length; // the controller's drilling length as the node reports it
    };
    std::vector<Distance> distances;
    std::vector<Protocol> protocols;
    // A devices-only rig has no tree to lock.
    withTree(!mDevicesOnly, [&](CoreUnit::CoreBase*) {
        // Whether the application gets a position: the pair's distance-ok flag alone
        // would say "--" for an RVQ4000 unit, which sets no such flag.
        for (const auto& d : mDistanceNodes)
            distances.push_back({d.name, d.node->hasPosition(ValueKey(0)), d.node->getPosition(ValueKey(0)).GetY(),
                                 text(Sensors::LKS70Sensor::getLKS70Status(d.node->GetLastStatus()))});
        for (const auto& p : mProtocolNodes)
            protocols.push_back({p.name, p.node->getIsSensorOk(),
                                 p.node->GetIsKorvexLengthValid() ? format("%g m", p.node->GetKorvexLength()) : "--"});
    });
    std::string lastCommand;
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        lastCommand = mLastCommand.empty() ? "none" : mLastCommand;
    }

    std::ostringstream out;
    out << format("%6.1f s", elapsedSeconds);
    for (const auto& d : distances)
        out << " | " << d.name << " " << (d.ok ? "ok " + format("%.4f m", d.y) : "--") << " (" << d.status << ")";
    if (mDevicesOnly)
    {
        // The devices' own state: what the other rig's nodes should see.
        for (const auto& [key, unit] : mUnits)
            out << " | unit " << int(key.second) << " on can" << key.first << " "
                << (unit->failure() == ZySim::UnitFailure::None ? "ok" : "failing");
        for (const auto& p : mProtocolNodes)
            out << " | controller of " << p.name << " (id " << p.id << ") on can" << p.cuaId;
    }
    for (const auto& p : protocols)
        out << " | " << p.name << " " << (p.healthy ? "healthy" : "no controller") << ", length " << p.length
            << ", last " << lastCommand;

    // A status asked for between the periodic ones keeps the last full window: a
    // window of a few milliseconds would show 0 or a burst.
    const auto now = std::chrono::steady_clock::now();
    const double window = std::chrono::duration<double>(now - mLastRateTime).count();
    const bool newWindow = window >= kMinRateWindowSeconds;
    if (newWindow)
        mLastRateTime = now;
    out << " |";
    for (auto& [cua, rate] : mBuses)
    {
        if (newWindow)
        {
            const std::uint64_t sent = rate.bus->getCounters().sent;
            rate.perSecond = double(sent - rate.lastSent) / window;
            rate.lastSent = sent;
        }
        out << " can" << cua << " " << (rate.perSecond < 0 ? std::string("-") : format("%.0f", rate.perSecond))
            << "/s";
    }
    if (mReplay)
    {
        const ReplayPlayer::Progress p = mReplay->progress();
        out << " | replay " << p.played << "/" << p.total << " frames, " << format("%.0f", std::ceil(p.secondsLeft))
            << " s left";
        if (mReplayOptions.loop)
            out << ", pass " << p.passes + 1;
    }
    return out.str();
}

bool Rig::submit(const Command& command)
{
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        if (mCommands.size() >= kCommandQueueLimit)
        {
            mOutput.line("error: " + std::string(commandName(command.kind)) + ": refused, " +
                         std::to_string(kCommandQueueLimit) + " commands are waiting already");
            return false;
        }
        mCommands.push_back(command);
    }
    mCommandWake.notify_one();
    return true;
}

void Rig::runCommands()
{
    prctl(PR_SET_NAME, "rig-commands");
    for (;;)
    {
        Command command;
        {
            std::unique_lock<std::mutex> lock(mCommandMutex);
            mCommandWake.wait(lock, [this] { return mStopping || !mCommands.empty(); });
            if (mStopping)
                return;
            command = mCommands.front();
            mCommands.pop_front();
        }
        execute(command);
    }
}

bool Rig::stopRequested()
{
    std::lock_guard<std::mutex> lock(mCommandMutex);
    return mStopping;
}

void Rig::runUnits()
{
    prctl(PR_SET_NAME, "rig-units");
    const auto period = std::chrono::milliseconds(Sensors::LKS70_TRANSMIT_PERIOD_MS);
    auto next = std::chrono::steady_clock::now();
    for (;;)
    {
        for (auto& [id, unit] : mUnits)
            unit->transmit();
        // On a fixed grid; after a stall the grid starts anew rather than catch up in a burst.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now + period;
        std::unique_lock<std::mutex> lock(mCommandMutex);
        if (mUnitsWake.wait_until(lock, next, [this] { return mStopping; }))
            return;
    }
}

void Rig::reportForeignUnits()
{
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    for (const auto& [cua, rate] : mBuses)
        for (const unsigned char id : manager->getForeignNodeIds(cua))
            if (mReportedForeign.insert({cua, id}).second)
                mOutput.line("can" + std::to_string(cua) + ": node " + std::to_string(id) +
                             " is no unit of the tree on this adapter; its frames are counted as foreign and "
                             "change nothing");
}

ZySim::SimLKS70Unit* Rig::unitFor(const std::string& unit, std::string& error)
{
    UnitName name;
    if (!parseUnitName(unit, name))
    {
        error = "no simulated unit " + unit;
        return nullptr;
    }
    const bool adapterNamed = name.cuaId >= 0;
    if (name.kind != UnitName::Kind::NodeId)
    {
        const auto pair = std::find_if(mDistanceNodes.begin(), mDistanceNodes.end(),
                                       [](const DistanceNode& d) { return !d.rvq4000; });
        if (pair == mDistanceNodes.end())
        {
            error = "the tree has no LKS-70 pair";
            return nullptr;
        }
        name.cuaId = pair->cuaId;
        name.nodeId = name.kind == UnitName::Kind::Master ? pair->masterId : pair->slaveId;
    }
    std::vector<ZySim::SimLKS70Unit*> matching;
    for (const auto& [key, sim] : mUnits)
        if (key.second == name.nodeId && (name.cuaId < 0 || key.first == name.cuaId))
            matching.push_back(sim.get());
    if (matching.size() == 1)
        return matching.front();
    const std::string id = std::to_string(name.nodeId);
    if (matching.empty())
    {
        error = "no simulated unit " + (adapterNamed ? "can" + std::to_string(name.cuaId) + ":" + id : id);
        return nullptr;
    }
    // The same id on several adapters: the command must say which.
    error = "unit " + id + " runs on";
    for (std::size_t i = 0; i < matching.size(); ++i)
        error += std::string(i == 0 ? " " : i + 1 == matching.size() ? " and " : ", ") + "can" +
                 std::to_string(matching[i]->cuaId());
    error += "; name one as can" + std::to_string(matching.front()->cuaId()) + ":" + id;
    return nullptr;
}

void Rig::execute(const Command& command)
{
    const std::string name = commandName(command.kind);
    switch (command.kind)
    {
    case CommandKind::UnitFail:
    case CommandKind::UnitRecover:
    {
        std::string error;
        ZySim::SimLKS70Unit* unit = unitFor(command.unit, error);
        if (!unit)
        {
            mOutput.line("error: " + name + ": " + error);
            return;
        }
        unit->fail(command.kind == CommandKind::UnitFail ? command.failure : ZySim::UnitFailure::None);
        const bool idRepeats = std::count_if(mUnits.begin(), mUnits.end(), [&](const auto& entry) {
                                   return entry.first.second == unit->nodeId();
                               }) > 1;
        mOutput.line(name + ": unit " + std::to_string(unit->nodeId()) +
                     (idRepeats ? " on can" + std::to_string(unit->cuaId()) : "") +
                     (command.kind == CommandKind::UnitFail ? " fails until the node restarts it" : " works again"));
        return;
    }
    case CommandKind::ControllerAck:
    case CommandKind::ControllerLevel:
    case CommandKind::ControllerLength:
    {
        if (mControllers.empty())
        {
            mOutput.line("error: " + name + ": no simulated controller runs");
            return;
        }
        static const char* const ackNames[] = {"ok", "notok", "late", "silent"};
        for (auto& c : mControllers)
        {
            if (command.kind == CommandKind::ControllerAck)
                c->setAckMode(command.ackMode);
            else if (command.kind == CommandKind::ControllerLevel)
                c->setSaveHoleLevel(command.value);
            else
                c->setDrillingLength(command.value);
        }
        mOutput.line(command.kind == CommandKind::ControllerAck
                         ? name + ": the controller acknowledges " + ackNames[static_cast<int>(command.ackMode)]
                         : name + ": " + format("%g", command.value));
        return;
    }
    case CommandKind::ResetValues:
        if (mDevicesOnly)
        {
            mOutput.line("error: " + name + ": a devices-only rig runs no nodes");
            return;
        }
        if (mProtocolNodes.empty())
        {
            mOutput.line("error: " + name + ": the tree has no protocol node");
            return;
        }
        withTree([&](CoreUnit::CoreBase*) { mProtocolNodes.front().node->ResetValues(); });
        mOutput.line(name + ": every protocol value restarted");
        return;
    case CommandKind::Help:
    case CommandKind::Quit:
    case CommandKind::Status:
        return; // the input loop answers these itself
    default:
        runProtocolCommand(command);
    }
}

void Rig::runProtocolCommand(const Command& command)
{
    const std::string name = commandName(command.kind);
    if (mDevicesOnly)
    {
        mOutput.line("error: " + name + ": a devices-only rig runs no nodes");
        return;
    }
    if (mProtocolNodes.empty())
    {
        mOutput.line("error: " + name + ": the tree has no protocol node");
        return;
    }
    CoreUnit::QuiloCommProtocolNode* drill = mProtocolNodes.front().node;
    QuiloProtocol::QUILOCommand code = QuiloProtocol::START_DRILL;
    switch (command.kind)
    {
    case CommandKind::StartDrill: code = QuiloProtocol::START_DRILL; break;
    case CommandKind::TargetUpdate: code = QuiloProtocol::TARGET_UPDATE; break;
    case CommandKind::Calibrate: code = QuiloProtocol::CALIBRATE_DEPTH; break;
    case CommandKind::HoleFinished: code = QuiloProtocol::HOLE_FINISHED; break;
    case CommandKind::DisableKorvex: code = QuiloProtocol::DISABLE_DRILLING_KORVEX; break;
    case CommandKind::DisableKdr: code = QuiloProtocol::DISABLE_DRILLING_KDR; break;
    case CommandKind::SaveHoleLevel: code = QuiloProtocol::REQUEST_SAVEHOLE_LEVEL; break;
    default: return;
    }
    const bool twoStages = code == QuiloProtocol::START_DRILL || code == QuiloProtocol::TARGET_UPDATE;
    if (twoStages)
        withTree([&](CoreUnit::CoreBase*) {
            drill->updateValuesSetPlannedHole(0, command.yaw, command.angleY, 0, 0, 0, command.length, 0, 0);
        });

    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const auto elapsed = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()) +
               " ms";
    };
    int last = 1000; // no result yet
    QuiloProtocol::ReturnValue r = QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED;
    double level = 0.0;
    while (!stopRequested())
    {
        withTree([&](CoreUnit::CoreBase*) {
            r = drill->SendCommand(code);
            level = drill->GetSaveHoleLevel();
        });
        if (r != last)
        {
            last = r;
            std::string progress = name + ": " + returnValueName(r) + " after " + elapsed();
            if (isFinal(r, twoStages))
            {
                if (r == QuiloProtocol::ANSWER_RECEIVED_OK)
                    progress += ", save-hole level " + format("%g", level);
                progress += " (done)";
            }
            mOutput.line(progress);
        }
        if (isFinal(r, twoStages))
        {
            std::lock_guard<std::mutex> lock(mCommandMutex);
            mLastCommand = name + " " + returnValueName(r);
            return;
        }
        if (Clock::now() - begin > kCommandLimit)
        {
            mOutput.line(name + ": given up after " + elapsed() + ", still " + returnValueName(r));
            std::lock_guard<std::mutex> lock(mCommandMutex);
            mLastCommand = name + " given up";
            return;
        }
        std::unique_lock<std::mutex> lock(mCommandMutex);
        mCommandWake.wait_for(lock, kCommandCycle, [this] { return mStopping; });
    }
}

} // namespace SensorRig
