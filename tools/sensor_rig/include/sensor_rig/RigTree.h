#pragma once

#include "Replay.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace CoreUnit {
class CoreBoot;
class LKS70SensorNode;
class QuiloCommProtocolNode;
} // namespace CoreUnit

namespace SensorRig {

// A distance node's devices as the tree names them: an LKS-70 pair or one RVQ4000 unit.
struct DistanceDevices
{
    std::string name;
    int cuaId;
    int masterId;
    int slaveId;
    int sensorId;
    bool rvq4000;
};

// The controller a protocol node talks to.
struct ControllerDevice
{
    std::string name; // the protocol node's
    int cuaId;
    int id;
};

struct DistanceNode : DistanceDevices
{
    CoreUnit::LKS70SensorNode* node;
};

struct ProtocolNode : ControllerDevice
{
    CoreUnit::QuiloCommProtocolNode* node;
};

// A booted tree's distance and protocol nodes and the devices they name.
struct RigTree
{
    RigTree();
    ~RigTree();
    RigTree(RigTree&&) noexcept;
    RigTree& operator=(RigTree&&) noexcept;

    std::unique_ptr<CoreUnit::CoreBoot> boot;
    std::vector<DistanceNode> distanceNodes;
    std::vector<ProtocolNode> protocolNodes;
    TreeDevices devices;

    std::vector<DistanceDevices> distanceDevices() const;
    std::vector<ControllerDevice> controllerDevices() const;
    // Ends the tree; what it named stays.
    void dropNodes();
};

// Boots the tree and finds its distance and protocol nodes and their adapters.
// A pair's unit ids must be CANopen node ids (1 to 127); the library takes unit
// frames only from the units found here. False with a one-line error.
bool readTree(const std::string& treeFile, bool updaterThread, RigTree& tree, std::string& error);

} // namespace SensorRig
