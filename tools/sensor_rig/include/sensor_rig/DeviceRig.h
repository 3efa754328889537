#pragma once

#include "CommandQueue.h"
#include "LiveRig.h"
#include "RigOutput.h"
#include "RigTree.h"
#include "SimulatedDevices.h"

#include <set>
#include <string>
#include <thread>

namespace SensorRig {

// The simulated devices a tree names and no node: the tree is read for its
// devices and ended again, and the devices are served to the nodes of another
// rig. Commands for the devices work; those for nodes say there are none.
class DeviceRig final : public LiveRig
{
public:
    explicit DeviceRig(RigOutput& output);
    ~DeviceRig() override;
    DeviceRig(const DeviceRig&) = delete;
    DeviceRig& operator=(const DeviceRig&) = delete;

    // The tree's nodes are gone again before boot() returns.
    bool boot(const std::string& treeFile, std::string& error) override;
    void setBridgedAdapters(std::set<int> adapters) override { mDevices.setBridgedAdapters(std::move(adapters)); }
    std::set<int> adapters() const override { return mDevices.adapters(); }
    // Opens the buses and starts the devices.
    void start() override;
    void stop() override;
    std::shared_ptr<Sensors::CanBus> bus(int cuaId) const override { return mDevices.bus(cuaId); }

    // Reports devices on the buses that are no unit of the tree; there is no
    // position to read.
    void pollPositions() override { mDevices.reportForeignUnits(); }
    // One status line: each unit's and controller's state, what the other rig's
    // nodes should see, and the frames per second per bus.
    std::string statusLine(double elapsedSeconds) override;
    bool submit(const Command& command) override { return mCommands.submit(command); }

private:
    void execute(const Command& command);
    // The units say on their buses what they would on a bench.
    void runUnits();

    RigOutput& mOutput;
    RigTree mTree;
    SimulatedDevices mDevices;
    CommandQueue mCommands; // also the stop that ends runUnits
    std::thread mUnitThread;
};

} // namespace SensorRig
