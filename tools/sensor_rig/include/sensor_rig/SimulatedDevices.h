#pragma once

#include "Replay.h"
#include "RigCommands.h"
#include "RigOutput.h"
#include "RigTree.h"

#include "zysensors/zysensors.h"
#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace SensorRig {

// The simulated peers of the devices a tree names, on the buses of its
// adapters, and the commands that drive them. Shared by the rig with nodes and
// the devices-only rig. Its peers are made in start() and gone in stop(); the
// rig's threads use them only in between.
class SimulatedDevices
{
public:
    explicit SimulatedDevices(RigOutput& output) : mOutput(output) {}

    // The tree's devices; before openBuses().
    void setDevices(std::vector<DistanceDevices> distance, std::vector<ControllerDevice> controllers);
    // Adapters whose devices are on a remote bus: no simulated peer there.
    void setBridgedAdapters(std::set<int> adapters) { mBridged = std::move(adapters); }
    // The adapters the tree's devices use.
    std::set<int> adapters() const;

    // Opens a bus for every adapter of the tree.
    void openBuses();
    std::shared_ptr<Sensors::CanBus> bus(int cuaId) const;
    bool hasBus(int cuaId) const { return mBuses.count(cuaId) > 0; }
    // Starts the first rate window from what the buses carried so far.
    void startRates();
    // Starts a peer for every device outside the bridged adapters, except
    // those the log plays. Threaded controllers
    // answer by themselves; the others only in step().
    void start(const LogDevices* replay, bool threadedControllers);
    // Ends every peer. The buses stay.
    void stop();

    void step();
    bool hasUnits() const { return !mUnits.empty(); }
    // The LKS-70 units say once what they would on a bench.
    void transmitUnits();

    // Whether the command is one for the devices.
    static bool isDeviceCommand(CommandKind kind);
    // Does a device command and prints its line (an error line when it cannot run).
    void execute(const Command& command);

    // The devices' own state, each part starting with " | ".
    std::string statePart() const;
    // Frames per second per bus over the last full window ("-" before one has
    // passed), each part starting with " ".
    std::string ratesPart();
    // One line for each node id that is first heard on an adapter where the tree has no such unit.
    void reportForeignUnits();

private:
    struct BusRate
    {
        std::shared_ptr<Sensors::CanBus> bus;
        std::uint64_t lastSent = 0;
        double perSecond = -1; // over the last window of a second or more; -1 before the first
    };

    ZySim::SimLKS70Unit* unitFor(const std::string& unit, std::string& error);

    RigOutput& mOutput;
    std::vector<DistanceDevices> mDistance;
    std::vector<ControllerDevice> mControllerDevices;
    std::set<int> mBridged;
    std::map<int, BusRate> mBuses;
    std::chrono::steady_clock::time_point mLastRateTime;
    // By adapter, then node id: ids are per bus.
    std::map<std::pair<int, unsigned char>, std::unique_ptr<ZySim::SimLKS70Unit>> mUnits;
    std::set<std::pair<int, unsigned char>> mReportedForeign; // adapter, node id
    std::vector<std::unique_ptr<ZySim::SimRVQ4000Unit>> mRvqUnits;
    std::vector<std::unique_ptr<ZySim::SimDrillingController>> mControllers;
};

} // namespace SensorRig
