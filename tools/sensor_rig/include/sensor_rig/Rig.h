#pragma once

#include "CommandQueue.h"
#include "LiveRig.h"
#include "ProtocolCommandRun.h"
#include "Replay.h"
#include "RigCommands.h"
#include "RigOutput.h"
#include "RigTree.h"
#include "SimulatedDevices.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace CoreUnit {
class LKS70SensorNode;
class QuiloCommProtocolNode;
} // namespace CoreUnit

namespace SensorRig {

// The plug-in's real nodes on a booted tree, the real updater on the real
// clock, simulated peers for the devices the tree names, and what drives them:
// commands, replay, and the status. Node access always goes through the tree's
// write lock; nothing here blocks while holding it.
class Rig final : public LiveRig
{
public:
    explicit Rig(RigOutput& output);
    ~Rig() override;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Boots the tree and finds its distance and protocol nodes and their adapters
    // (see readTree), and registers the distance nodes for their updates.
    bool boot(const std::string& treeFile, std::string& error) override;
    // What start() says of the log and the devices it plays, gathered frame by frame.
    struct LogSurvey
    {
        std::map<int, std::uint64_t> noAdapter; // frames by adapter the tree does not have
        std::size_t liveFrames = 0;             // of the tree's live senders (isLiveFrame)
        std::size_t toPlay = 0;
        std::uint64_t firstMicros = 0; // the stamp of the first frame to play
        ReplayTimer timing; // of the frames to play
        LogDevices devices;
    };

    // Loads the log that start() plays; before start(). In virtual time, after
    // boot(): the log is only read through once here, and played from the file
    // again (openReplay), so that its length costs no memory.
    bool loadReplay(const std::string& path, std::string& error, const InterfaceMap& map = {},
                    ReplayOptions options = {});
    void setBridgedAdapters(std::set<int> adapters) override { mDevices.setBridgedAdapters(std::move(adapters)); }
    // The adapters the tree's nodes use; after boot().
    std::set<int> adapters() const override { return mDevices.adapters(); }
    // Opens a bus for every adapter of the tree; idempotent, and start() does it too.
    void openBuses() { mDevices.openBuses(); }
    // Opens the buses, starts the simulated peers that no replay plays and the replay.
    void start() override;
    // Ends commands and replay, then the tree, then the peers. Idempotent.
    void stop() override;

    // The application's side: reads every distance node's position. Also reports
    // devices on the buses that are no unit of the tree.
    void pollPositions() override;
    // One status line: positions, the protocol node's health and last command,
    // frames per second per bus over the last full second ("-" before one has
    // passed), the replay's progress.
    std::string statusLine(double elapsedSeconds) override;

    bool submit(const Command& command) override { return mCommands.submit(command); }
    // After "replay: done"; never with --replay-loop.
    bool finished() const override { return mReplayDone; }

    const TreeDevices& devices() const { return mTree.devices; }
    std::shared_ptr<Sensors::CanBus> bus(int cuaId) const override { return mDevices.bus(cuaId); }

    // Before boot(): whoever runs the clock by hand also runs everything else.
    // The tree gets no updater thread, start() starts no command and no replay
    // thread, and the simulated controllers answer only in stepDevices(). The
    // log is then read again from its file by the caller (openReplay), which
    // plays the frames that playsFrame() lets through.
    void useVirtualTime() { mVirtualTime = true; }
    bool replaying() const { return mReplaying; }
    bool openReplay(CandumpReader& reader, std::string& error) const;
    // Not a frame for an adapter the tree lacks, nor one of the tree's live senders.
    bool playsFrame(const LoggedFrame& frame) const;
    const LogSurvey& logSurvey() const { return mSurvey; }
    // The tree's devices that the log plays and those simulated, as "can1:unit5"
    // and "can2:controller91" in the tree's order; after start().
    void sortDevices(std::vector<std::string>& played, std::vector<std::string>& simulated) const;
    // The last protocol command and its final state, "none" before any.
    std::string lastCommand();
    ClockSteps clockSteps() const { return mReplayOptions.steps; }
    void stepDevices() { mDevices.step(); }
    // Says once for each device on a bus that is no unit of the tree.
    void reportForeignUnits() { mDevices.reportForeignUnits(); }
    // A command to the simulated devices or `reset`, done at once; false for
    // a protocol command, which the caller steps itself.
    bool executeAtOnce(const Command& command);
    std::vector<CoreUnit::LKS70SensorNode*> distanceNodes() const;
    std::vector<CoreUnit::QuiloCommProtocolNode*> protocolNodes() const;

private:
    void execute(const Command& command);
    void runProtocolCommand(const Command& command);
    // Counts the frame in the survey; true when it plays.
    bool survey(const LoggedFrame& frame);

    RigOutput& mOutput;
    RigTree mTree;
    SimulatedDevices mDevices;
    std::vector<LoggedFrame> mReplayFrames; // real time only
    std::string mReplayPath;
    InterfaceMap mReplayMap;
    LogSurvey mSurvey;
    ReplayOptions mReplayOptions;
    bool mReplaying = false;
    bool mVirtualTime = false;
    std::unique_ptr<ReplayPlayer> mReplay;
    std::atomic<bool> mReplayDone{false};

    CommandQueue mCommands;
    std::mutex mLastCommandMutex;
    std::string mLastCommand; // "start COMMAND_SENT_OK_FINISHED"
};

} // namespace SensorRig
