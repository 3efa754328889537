#pragma once

#include "OutputRecord.h"
#include "ProtocolCommandRun.h"
#include "Replay.h"
#include "RigCommands.h"
#include "RigOptions.h"
#include "RigOutput.h"

#include "zyclock/TickClock.h"
#include "zysensors/CanBus.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace SensorRig {

class Rig;

// An application command at a time in ms from the start.
struct ScriptedCommand
{
    std::uint64_t ms = 0;
    Command command;
};

// The rig on the clock's manual mode: the booted tree, the simulated devices and
// the frame sources, stepped one millisecond tick at a time by the caller. At
// each tick, in this order: the frames due (the log's by ReplayClock, then the
// added ones), the simulated devices' answers, the updates due, the
// application's commands that are due, and every 10 ms (and at each record
// interval) its reads of the nodes. Everything runs in the calling thread and
// nothing calls back into it, so the same tree and inputs give the same outputs
// on every run, however busy the machine.
//
// start() runs the tick at 0 ms, step(n) the next n ticks. Whatever the caller
// does between two steps happens after the tick now() and is seen from the next.
class VirtualRig
{
public:
    // The application's side reads the nodes this often: the distance node's refresh period.
    static constexpr std::uint64_t kReadPeriodMs = 10;

    // The clock goes manual here: the nodes take their first tick when boot() builds them.
    explicit VirtualRig(RigOutput& output);
    ~VirtualRig();
    VirtualRig(const VirtualRig&) = delete;
    VirtualRig& operator=(const VirtualRig&) = delete;

    // Before start().
    bool boot(const std::string& treeFile, std::string& error);
    // Adapters whose devices get no simulated peer (someone else plays them).
    void setUnsimulatedAdapters(std::set<int> adapters);
    // The candump log to play, after boot(). The devices it carries are left to it
    // (carriesUnit, carriesController); the frames of the tree's own live senders are
    // not played. It is read through once here and then again as it plays, never held.
    bool loadLog(const std::string& path, std::string& error, const InterfaceMap& map = {},
                 ClockSteps steps = ClockSteps::Collapse);
    // Every node's row comes at each interval, others when a node's outputs change.
    void setRecordInterval(std::uint64_t ms) { mIntervalMs = ms ? ms : kDefaultRecordIntervalMs; }

    // Frames that play as a peer on their buses, each at its `micros` from the start
    // (in the tick of its millisecond; one already past plays in the next tick).
    void addFrames(std::vector<LoggedFrame> frames);
    // One frame sent now on the bus of `cuaId` as a peer; the nodes see it in the next tick.
    Sensors::CanSendResult inject(int cuaId, const _TGENERIC_CAN_FRAME& frame);
    // Application commands at their times, run as the live rig runs them: one
    // protocol command at a time, a device command or `reset` at once.
    void schedule(std::vector<ScriptedCommand> commands);
    // A command from the next tick on, after those scheduled before it.
    void submit(const Command& command);
    // A command to the simulated devices or `reset`, done now; false for a protocol command.
    bool executeAtOnce(const Command& command);

    // Opens the buses, starts the simulated devices and runs the tick at 0 ms.
    void start();
    void step(std::uint64_t ms);
    // The last tick run, in ms from the start.
    std::uint64_t now() const { return mNow; }
    // How long the log plays (ReplayClock), 0 without one.
    std::uint64_t logMs() const { return mLogMs; }

    // The rows the ticks produced since the last call, as --record writes them.
    std::vector<OutputRow> takeRows() { return std::move(mRows); }
    // The frames the nodes sent since the last call (isNodeFrame), at the tick they went out.
    std::vector<FrameRow> takeFrames() { return std::move(mFrames); }
    // Each node's latest row, in the tree's order.
    const std::vector<OutputRow>& latestRows() const { return mLatest; }
    // The protocol command running or last run.
    const ProtocolCommandRun& command() const { return mRun; }
    // The command and its state as the protocol nodes' rows show it ("none" before any).
    const std::string& commandState() const { return mCommandState; }

    // The devices the tree names; after boot().
    const TreeDevices& devices() const;
    // The tree's devices that the log plays and those simulated, as "can1:unit5"
    // and "can2:controller91" in the tree's order; after start().
    const std::vector<std::string>& playedDevices() const { return mPlayedDevices; }
    const std::vector<std::string>& simulatedDevices() const { return mSimulatedDevices; }
    // After boot(); null for an adapter the tree does not use. An observer sees every frame; the
    // virtual time of one is ZyClock::TickClock::now() when it is delivered.
    std::shared_ptr<Sensors::CanBus> bus(int cuaId) const;
    // The adapters the tree's devices use; after boot().
    std::set<int> adapters() const;
    struct Played
    {
        std::uint64_t sent = 0;
        std::uint64_t refused = 0;
    };
    // The frames of the log and the added ones.
    Played played() const { return mPlayed; }

    // Ends the tree and the devices. Idempotent.
    void stop();

private:
    struct Peer
    {
        std::shared_ptr<Sensors::CanBus> bus;
        Sensors::CanEndpointId endpoint{};
    };
    void tick(std::uint64_t t);
    void playFramesDue(std::uint64_t t);
    void readLog();
    void play(const LoggedFrame& frame);
    Peer& peer(int cuaId);
    bool commandDue(std::uint64_t t) const;
    void stepCommands(std::uint64_t t);
    void keep(std::vector<OutputRow> rows);

    RigOutput& mOutput;
    ZyClock::ManualClockScope mClock; // before the rig, which it outlives
    std::unique_ptr<Rig> mRig;
    std::unique_ptr<NodeOutputs> mOutputs;
    std::uint64_t mIntervalMs = kDefaultRecordIntervalMs;
    bool mStarted = false;
    std::uint64_t mStartTick = 0;
    std::uint64_t mNow = 0;

    // The log is read from its file as it plays: the next frame to play waits here.
    CandumpReader mLog;
    LoggedFrame mLogFrame;
    bool mLogHasNext = false;
    ReplayClock mLogClock;
    std::uint64_t mLogNextMs = 0;
    std::uint64_t mLogMs = 0;
    std::multimap<std::uint64_t, LoggedFrame> mAdded; // by ms
    std::map<int, Peer> mPeers;
    Played mPlayed;

    std::vector<ScriptedCommand> mScript;
    std::size_t mScriptNext = 0;
    ProtocolCommandRun mRun{nullptr};
    std::string mCommandState = "none";

    std::vector<OutputRow> mRows;
    std::vector<OutputRow> mLatest;
    std::vector<FrameRow> mFrames;
    std::vector<std::string> mPlayedDevices;
    std::vector<std::string> mSimulatedDevices;
    std::vector<Sensors::CanSubscription> mFrameWatch;
};

} // namespace SensorRig
