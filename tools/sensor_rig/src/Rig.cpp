/*
 * Boots a sensor tree, gives it simulated devices and, when a log is loaded, its replay, and
 * carries out the commands that reach the nodes or the devices. The calls build on each other:
 * boot() fills mTree, loadReplay() may already sort frames against it, start() sets everything
 * running, and stop() takes it down in a fixed order. Calls on nodes run inside withTree(), while
 * printing and waiting happen outside it. In virtual time neither the command thread nor the
 * replay player is started, and the caller drives both.
 */
#include "Rig.h"

#include "LKS70SensorNode.h"
#include "QuiloCommProtocolNode.h"

#include "core/Core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace SensorRig {

namespace {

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

template <typename Fn>
void withTree(Fn fn)
{
    // The write lock is held until `fn` returns, so `fn` should not wait or print. Without a root
    // `fn` is not called and nothing is reported, so results captured by reference need a usable
    // value beforehand, like `begun = false` in runProtocolCommand().
    CoreUnit::CoreLocker locker(__LINE__, __FILE__, "sensor_rig");
    if (CoreUnit::CoreBase* root = locker.Write())
        fn(root);
}

// The pattern must take exactly one double. Text beyond 63 characters is cut off; "%6.1f s" with
// 12.34 gives "  12.3 s".
std::string format(const char* pattern, double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, v);
    return buffer;
}

} // namespace

// The command callback keeps `this`, so the rig has to stay at one address for as long as commands
// can run.
Rig::Rig(RigOutput& output)
    : mOutput(output), mDevices(output), mCommands(output, [this](const Command& command) { execute(command); })
{
}

Rig::~Rig()
{
    // Leaving the teardown to the members' destructors would run it in reverse order of
    // declaration instead of the order stop() needs.
    stop();
}

bool Rig::boot(const std::string& treeFile, std::string& error)
{
    // Reading into a local leaves the rig's own tree as it was when the read fails. The
    // virtual-time choice is used here, so it has to be made before boot().
    RigTree tree;
    if (!readTree(treeFile, !mVirtualTime, tree, error))
        return false;
    // As the application would: the distance node refreshes every 10 ms.
    withTree([&](CoreUnit::CoreBase*) {
        for (const auto& d : tree.distanceNodes)
            d.node->registerAutoUpdater(0.01);
    });
    // The device lists below are taken from mTree, so the move must come first.
    mTree = std::move(tree);
    mDevices.setDevices(mTree.distanceDevices(), mTree.controllerDevices());
    return true;
}

// In virtual time the log is streamed and surveyed here without being kept, which needs a booted
// tree. Otherwise it is loaded whole, and start() surveys it. A failure returns before mReplaying
// is set.
bool Rig::loadReplay(const std::string& path, std::string& error, const InterfaceMap& map, ReplayOptions options)
{
    SkippedFrames skipped;
    mSurvey = LogSurvey();
    mSurvey.timing = ReplayTimer(options.steps);
    if (mVirtualTime)
    {
        // survey() asks which adapters have a bus, so the buses have to be opened before the first
        // frame is read.
        mDevices.openBuses();
        CandumpReader reader;
        if (!reader.open(path, error, map, options.steps))
            return false;
        LoggedFrame f;
        // The loop ends at the end of the log as well as on a read failure; only the error text
        // tells the two apart.
        while (reader.next(f, error))
            survey(f);
        if (!error.empty())
            return false;
        skipped = reader.skipped();
    }
    else if (!loadCandumpLog(path, mReplayFrames, error, map, &skipped, options.steps))
        return false;
    if (const std::string line = describeSkipped(skipped); !line.empty())
        mOutput.line("replay: " + line);
    mReplayPath = path;
    mReplayMap = map;
    mReplayOptions = options;
    mReplaying = true;
    return true;
}

// Opens the log again with the path, interface map and clock-step choice that loadReplay() stored,
// so the frames come as they were surveyed. The playsFrame() filter is not applied here.
bool Rig::openReplay(CandumpReader& reader, std::string& error) const
{
    return reader.open(mReplayPath, error, mReplayMap, mReplayOptions.steps);
}

// Changes no counter, so it may be asked again about a frame that survey() has already counted.
bool Rig::playsFrame(const LoggedFrame& f) const
{
    // Only the tree's adapters have buses: a frame for another would go nowhere.
    return mDevices.hasBus(f.cuaId) && !isLiveFrame(mTree.devices, f);
}

// Counts a frame and tells whether it is to be played. Counts and timing add up over the calls, so
// each frame must be passed once, in log order. Three frames on can3, when the tree has no such
// adapter, leave noAdapter[3] at 3.
bool Rig::survey(const LoggedFrame& f)
{
    if (!playsFrame(f))
    {
        // playsFrame() gives no reason, so the bus is asked for again; a missing adapter is
        // counted ahead of a live device.
        if (!mDevices.hasBus(f.cuaId))
            ++mSurvey.noAdapter[f.cuaId];
        else
            ++mSurvey.liveFrames;
        return false;
    }
    // The old count is compared, so only the first frame to play sees 0 and sets the start time.
    if (mSurvey.toPlay++ == 0)
        mSurvey.firstMicros = f.micros;
    // Skipped frames have returned by now, so they neither affect the timing nor make a device
    // count as present in the log.
    mSurvey.timing.add(f);
    mSurvey.devices.add(mTree.devices, f);
    return true;
}

void Rig::start()
{
    mDevices.openBuses();
    // In virtual time loadReplay() has done the survey already, and a second one would double the
    // counts. Here remove_if applies the predicate exactly once to each frame, which the counters
    // in survey() depend on.
    if (!mVirtualTime)
    {
        // The log is filtered in place, as it may hold millions of frames.
        mReplayFrames.erase(std::remove_if(mReplayFrames.begin(), mReplayFrames.end(),
                                           [&](const LoggedFrame& f) { return !survey(f); }),
                            mReplayFrames.end());
        // Erasing keeps the capacity; this asks for the memory of the dropped frames back.
        mReplayFrames.shrink_to_fit();
    }
    mDevices.startRates();

    // The library routes controller frames only to a device it knows.
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    for (const auto& p : mTree.protocolNodes)
    {
        // The manager is asked with an 8-bit id, so the node's id has to lie between 0 and 255.
        const auto deviceId = static_cast<unsigned char>(p.id);
        // An entry that exists is kept, so nodes with the same id and adapter share one.
        if (!manager->getQuiloCommProtocol(deviceId, p.cuaId).getIsFound())
            manager->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, deviceId, p.cuaId));
    }
    // The devices found in the log are handed over here, so the survey has to be complete by this
    // point.
    mDevices.start(mReplaying ? &mSurvey.devices : nullptr, !mVirtualTime);

    // The protocol node registers itself and becomes active on its first update;
    // a fixed position stands in for the application's GNSS receiver.
    withTree([&](CoreUnit::CoreBase*) {
        for (const auto& p : mTree.protocolNodes)
        {
            p.node->Update();
            p.node->updateValuesGPSinfo(kYawDegrees, kLongitude, kLatitude, kAltitude, kSatellites, kDilution);
        }
    });

    // Commands start after the nodes' first update, so that none of them meets a node that is not
    // active yet.
    if (!mVirtualTime)
        mCommands.start();

    if (mReplaying)
    {
        for (const auto& [cua, count] : mSurvey.noAdapter)
            mOutput.line("replay: " + std::to_string(count) + " frames on can" + std::to_string(cua) +
                         ", an adapter the tree does not have, are not played");
        // With 120 frames to play and 30 live ones this prints "replay: 120 frames to play, 30 of
        // the live nodes and units left to them".
        mOutput.line("replay: " + std::to_string(mSurvey.toPlay) + " frames to play" +
                     (mSurvey.liveFrames ? ", " + std::to_string(mSurvey.liveFrames) +
                                               " of the live nodes and units left to them"
                                         : ""));
        const ReplayTiming& timing = mSurvey.timing.timing();
        const bool segments = mReplayOptions.steps == ClockSteps::Segment;
        if (timing.backwards > 0)
            mOutput.line("replay: " + std::to_string(timing.backwards) +
                         " frames are stamped earlier than the frame before them, the first on line " +
                         std::to_string(timing.firstBackwardsLine) +
                         (segments ? "; each starts a new segment that keeps its spacing" : "; they play without a wait"));
        if (timing.moved > 0)
            mOutput.line("replay: " + std::to_string(timing.moved) + " frames play " +
                         (segments ? "later than their stamps say, after a step back"
                                   : "earlier than their stamps say, at the latest stamp before them "
                                     "(--clock-steps segment keeps their spacing)"));
        // The reports above apply to virtual time too; only the player is left out, as the caller
        // plays the frames.
        if (mVirtualTime)
            return;
        // The frames move into the player, so mReplayFrames no longer holds the log after this.
        mReplay = std::make_unique<ReplayPlayer>(
            std::move(mReplayFrames), [this](int cua) { return bus(cua); },
            [this](std::uint64_t sent, std::uint64_t refused) {
                mOutput.line("replay: done, " + std::to_string(sent) + " frames played, " + std::to_string(refused) +
                             " refused");
                mReplayDone = true;
            },
            mReplayOptions);
        mReplay->start();
    }
}

bool Rig::executeAtOnce(const Command& command)
{
    // These kinds finish without waiting. A protocol command would wait in runProtocolCommand() on
    // the real clock, so it is turned down, as are the input loop's own commands.
    if (!SimulatedDevices::isDeviceCommand(command.kind) && command.kind != CommandKind::ResetValues)
        return false;
    execute(command);
    return true;
}

// The pointers are borrowed, in tree order. They must not be used after stop(), which drops the
// tree.
std::vector<CoreUnit::LKS70SensorNode*> Rig::distanceNodes() const
{
    std::vector<CoreUnit::LKS70SensorNode*> nodes;
    for (const auto& d : mTree.distanceNodes)
        nodes.push_back(d.node);
    return nodes;
}

std::vector<CoreUnit::QuiloCommProtocolNode*> Rig::protocolNodes() const
{
    std::vector<CoreUnit::QuiloCommProtocolNode*> nodes;
    for (const auto& p : mTree.protocolNodes)
        nodes.push_back(p.node);
    return nodes;
}

void Rig::stop()
{
    // A running protocol command still steps a node of mTree, so the command thread has to end
    // before the tree goes.
    mCommands.stop();
    if (mReplay)
        mReplay->stop();
    // The tree first: its updater must not run into peers that are gone.
    mTree = RigTree();
    mDevices.stop();
    // Clearing the pointer lets a second stop() skip the player.
    mReplay.reset();
}

void Rig::pollPositions()
{
    // Done before the tree lock is taken, so that reporting does not hold up the tree.
    mDevices.reportForeignUnits();
    withTree([&](CoreUnit::CoreBase*) {
        for (const auto& d : mTree.distanceNodes)
            d.node->hasPosition(ValueKey(0));
    });
}

// Copies the node values under the tree lock and builds the text afterwards, so formatting does
// not prolong the lock.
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
    withTree([&](CoreUnit::CoreBase*) {
        // Whether the application gets a position: the pair's distance-ok flag alone
        // would say "--" for an RVQ4000 unit, which sets no such flag.
        for (const auto& d : mTree.distanceNodes)
            distances.push_back({d.name, d.node->hasPosition(ValueKey(0)), d.node->getPosition(ValueKey(0)).GetY(),
                                 text(Sensors::LKS70Sensor::getLKS70Status(d.node->GetLastStatus()))});
        for (const auto& p : mTree.protocolNodes)
            protocols.push_back({p.name, p.node->getIsSensorOk(),
                                 p.node->GetIsKorvexLengthValid() ? format("%g m", p.node->GetKorvexLength()) : "--"});
    });
    // Read outside withTree(), so the tree lock and mLastCommandMutex are not held together.
    const std::string last = lastCommand();

    std::ostringstream out;
    out << format("%6.1f s", elapsedSeconds);
    for (const auto& d : distances)
        out << " | " << d.name << " " << (d.ok ? "ok " + format("%.4f m", d.y) : "--") << " (" << d.status << ")";
    // One last command is kept for the whole rig, so each protocol node shows the same one.
    for (const auto& p : protocols)
        out << " | " << p.name << " " << (p.healthy ? "healthy" : "no controller") << ", length " << p.length
            << ", last " << last;
    out << " |" << mDevices.ratesPart();
    if (mReplay)
    {
        // Played, total and time left come from a single progress() call, so they belong together.
        const ReplayPlayer::Progress p = mReplay->progress();
        // Rounding up shows 0.2 s as 1, so 0 appears only when no time is left.
        out << " | replay " << p.played << "/" << p.total << " frames, " << format("%.0f", std::ceil(p.secondsLeft))
            << " s left";
        // Finished passes are counted, so the first pass, with a count of 0, is shown as 1.
        if (mReplayOptions.loop)
            out << ", pass " << p.passes + 1;
    }
    return out.str();
}

std::string Rig::lastCommand()
{
    // The command thread writes this string, so a copy is returned and no reference leaves the
    // lock.
    std::lock_guard<std::mutex> lock(mLastCommandMutex);
    return mLastCommand.empty() ? "none" : mLastCommand;
}

// Sorts each device by whether the log carries it, so the survey must be done first. Names look
// like "can0:unit5", are appended in tree order, and whatever the lists already hold stays.
void Rig::sortDevices(std::vector<std::string>& played, std::vector<std::string>& simulated) const
{
    // Nodes that share a unit name it once.
    const auto sort = [&](bool logged, const std::string& name) {
        std::vector<std::string>& list = logged ? played : simulated;
        if (std::find(list.begin(), list.end(), name) == list.end())
            list.push_back(name);
    };
    for (const TreeDevices::Unit& u : mTree.devices.units)
        sort(mSurvey.devices.carries(u), "can" + std::to_string(u.cuaId) + ":unit" + std::to_string(u.nodeId));
    for (const TreeDevices::Controller& c : mTree.devices.controllers)
        sort(mSurvey.devices.carries(c), "can" + std::to_string(c.cuaId) + ":controller" + std::to_string(c.deviceId));
}

void Rig::execute(const Command& command)
{
    const std::string name = commandName(command.kind);
    if (SimulatedDevices::isDeviceCommand(command.kind))
    {
        mDevices.execute(command);
        return;
    }
    switch (command.kind)
    {
    case CommandKind::ResetValues:
        // front() on an empty list is undefined, hence this test. Only the first protocol node is
        // reset.
        if (mTree.protocolNodes.empty())
        {
            mOutput.line("error: " + name + ": the tree has no protocol node");
            return;
        }
        withTree([&](CoreUnit::CoreBase*) { mTree.protocolNodes.front().node->ResetValues(); });
        mOutput.line(name + ": every protocol value restarted");
        return;
    default:
        if (!isLoopCommand(command.kind)) // the input loop answers those itself
            runProtocolCommand(command);
    }
}

// Drives one command to its end in steps. Each step takes the tree lock briefly, and the wait
// between steps holds no lock, so the tree's updater can go on. A stop request ends the loop
// without recording a last command.
void Rig::runProtocolCommand(const Command& command)
{
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const auto nowMs = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
    };
    ProtocolCommandRun run(ProtocolCommandRun::treeNode(
        mTree.protocolNodes.empty() ? nullptr : mTree.protocolNodes.front().node));
    std::string error;
    bool begun = false;
    withTree([&](CoreUnit::CoreBase*) { begun = run.begin(command, 0, error); });
    if (!begun)
    {
        mOutput.line(error);
        return;
    }
    const std::string name = run.name();
    while (!mCommands.stopRequested())
    {
        ProtocolCommandRun::Step step;
        withTree([&](CoreUnit::CoreBase*) { step = run.step(nowMs()); });
        const std::string after = " after " + std::to_string(run.elapsedMs()) + " ms";
        if (step.changed)
        {
            std::string progress = name + ": " + returnValueName(run.result()) + after;
            // A run that was given up gets its own line below, so it is not marked as done here.
            if (!run.running() && !run.givenUp())
            {
                if (run.result() == QuiloProtocol::ANSWER_RECEIVED_OK)
                    progress += ", save-hole level " + format("%g", run.saveHoleLevel());
                progress += " (done)";
            }
            mOutput.line(progress);
        }
        if (!run.running())
        {
            if (run.givenUp())
                mOutput.line(name + ": given up" + after + ", still " + returnValueName(run.result()));
            // A run that was given up is recorded as well, so the status shows how it ended.
            std::lock_guard<std::mutex> lock(mLastCommandMutex);
            mLastCommand = run.state();
            return;
        }
        // The due time counts from `begin`, not from now: if the next step is due at 250 ms and
        // this one ended at 30 ms, the wait lasts 220 ms. A stop cuts it short.
        mCommands.waitForStop(begin + std::chrono::milliseconds(run.nextDueMs()));
    }
}

} // namespace SensorRig
