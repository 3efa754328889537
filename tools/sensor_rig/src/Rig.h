#pragma once

#include "Replay.h"
#include "RigCommands.h"
#include "RigOutput.h"

#include "zysensors/zysensors.h"
#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace CoreUnit {
class CoreBoot;
class LKS70SensorNode;
class QuiloCommProtocolNode;
} // namespace CoreUnit

namespace SensorRig {

const char* returnValueName(int result);

// The plug-in's real nodes on a booted tree, the real updater on the real
// clock, simulated peers for the devices the tree names, and what drives them:
// commands, replay, and the status. Node access always goes through the tree's
// write lock; nothing here blocks while holding it.
class Rig
{
public:
    explicit Rig(RigOutput& output);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Boots the tree and finds its distance and protocol nodes and their adapters.
    // A pair's unit ids must be CANopen node ids (1 to 127); the library takes
    // unit frames only from the units found here.
    // With devicesOnly the tree is only read for its devices: its nodes are gone
    // again before boot() returns, and start() starts the simulated devices alone.
    bool boot(const std::string& treeFile, std::string& error, bool devicesOnly = false);
    // Loads the log that start() plays; before start().
    bool loadReplay(const std::string& path, std::string& error, const InterfaceMap& map = {},
                    ReplayOptions options = {});
    // Adapters whose devices are on a remote bus, reached through a bridge: no
    // simulated peer is started there. Before start().
    void setBridgedAdapters(std::set<int> adapters) { mBridged = std::move(adapters); }
    // The adapters the tree's nodes use; after boot().
    std::set<int> adapters() const;
    // Opens the buses, starts the simulated peers that no replay plays and the replay.
    void start();
    // Ends commands and replay, then the tree, then the peers. Idempotent.
    void stop();

    // The application's side: reads every distance node's position. Also reports
    // devices on the buses that are no unit of the tree.
    void pollPositions();
    // One status line: positions, the protocol node's health and last command,
    // frames per second per bus over the last full second ("-" before one has
    // passed), the replay's progress.
    std::string statusLine(double elapsedSeconds);

    // Queues a command for the command thread; false (and a line) when the queue is full.
    bool submit(const Command& command);

    const TreeDevices& devices() const { return mDevices; }
    std::shared_ptr<Sensors::CanBus> bus(int cuaId) const;

    // Before boot(): whoever runs the clock by hand also runs everything else.
    // The tree gets no updater thread, start() starts no command and no replay
    // thread, and the simulated controllers answer only in stepDevices(). The
    // log, filtered by start(), is then taken with takeReplayFrames().
    void useVirtualTime() { mVirtualTime = true; }
    std::vector<LoggedFrame> takeReplayFrames() { return std::move(mReplayFrames); }
    void stepDevices();
    // A command to the simulated devices or `reset`, done at once; false for
    // a protocol command, which the caller steps itself.
    bool executeAtOnce(const Command& command);
    std::vector<CoreUnit::LKS70SensorNode*> distanceNodes() const;
    std::vector<CoreUnit::QuiloCommProtocolNode*> protocolNodes() const;

private:
    struct DistanceNode
    {
        CoreUnit::LKS70SensorNode* node;
        std::string name;
        int cuaId;
        int masterId;
        int slaveId;
        int sensorId;
        bool rvq4000;
    };
    struct ProtocolNode
    {
        CoreUnit::QuiloCommProtocolNode* node;
        std::string name;
        int cuaId;
        int id;
    };
    struct BusRate
    {
        std::shared_ptr<Sensors::CanBus> bus;
        std::uint64_t lastSent = 0;
        double perSecond = -1; // over the last window of a second or more; -1 before the first
    };

    void runCommands();
    bool stopRequested();
    // A devices-only rig: the units say on their buses what they would on a bench.
    void runUnits();
    void execute(const Command& command);
    void runProtocolCommand(const Command& command);
    ZySim::SimLKS70Unit* unitFor(const std::string& unit, std::string& error);
    // One line for each node id that is first heard on an adapter where the tree has no such unit.
    void reportForeignUnits();

    RigOutput& mOutput;
    std::unique_ptr<CoreUnit::CoreBoot> mBoot;
    std::vector<DistanceNode> mDistanceNodes;
    std::vector<ProtocolNode> mProtocolNodes;
    TreeDevices mDevices;
    std::vector<LoggedFrame> mReplayFrames;
    ReplayOptions mReplayOptions;
    bool mReplaying = false;
    bool mDevicesOnly = false;
    bool mVirtualTime = false;
    std::set<int> mBridged;

    std::map<int, BusRate> mBuses;
    std::chrono::steady_clock::time_point mLastRateTime;
    // By adapter, then node id: ids are per bus.
    std::map<std::pair<int, unsigned char>, std::unique_ptr<ZySim::SimLKS70Unit>> mUnits;
    std::set<std::pair<int, unsigned char>> mReportedForeign; // adapter, node id
    std::vector<std::unique_ptr<ZySim::SimRVQ4000Unit>> mRvqUnits;
    std::vector<std::unique_ptr<ZySim::SimDrillingController>> mControllers;
    std::unique_ptr<ReplayPlayer> mReplay;

    static constexpr std::size_t kCommandQueueLimit = 16;
    std::mutex mCommandMutex;
    std::condition_variable mCommandWake;
    std::deque<Command> mCommands;
    std::string mLastCommand; // "start COMMAND_SENT_OK_FINISHED"
    // Set and read only under mCommandMutex, the mutex its waiters check it under:
    // set without it, a waiter between its check and its wait misses the wake-up.
    bool mStopping = false;
    std::thread mCommandThread;
    std::condition_variable mUnitsWake; // with mCommandMutex: only stop ends the wait early
    std::thread mUnitThread;
};

} // namespace SensorRig
