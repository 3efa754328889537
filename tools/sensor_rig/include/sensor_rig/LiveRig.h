#pragma once

#include "RigCommands.h"

#include "zysensors/CanBus.h"

#include <memory>
#include <set>
#include <string>

namespace SensorRig {

// What main() runs on the real clock: the rig with the tree's nodes (Rig) or
// the one that serves only the tree's devices to another rig (DeviceRig).
class LiveRig
{
public:
    virtual ~LiveRig() = default;

    // Boots the tree and reads its devices; false with a one-line error.
    virtual bool boot(const std::string& treeFile, std::string& error) = 0;
    // Adapters whose devices are on a remote bus, reached through a bridge: no
    // simulated peer is started there. Before start().
    virtual void setBridgedAdapters(std::set<int> adapters) = 0;
    // The adapters the tree uses; after boot().
    virtual std::set<int> adapters() const = 0;
    virtual void start() = 0;
    // Idempotent.
    virtual void stop() = 0;
    virtual std::shared_ptr<Sensors::CanBus> bus(int cuaId) const = 0;

    // Ten times a second: the application's reading of the positions, where
    // there are nodes, and the report of devices that are no unit of the tree.
    virtual void pollPositions() = 0;
    // One status line; see each rig for its parts.
    virtual std::string statusLine(double elapsedSeconds) = 0;
    // Queues a command; false (and a line) when the queue is full.
    virtual bool submit(const Command& command) = 0;
    // True once the rig has played everything it was given: its replay ended.
    virtual bool finished() const { return false; }
};

} // namespace SensorRig
