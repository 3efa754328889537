/*
 * Boots a node tree from a file and collects its distance and protocol nodes, together with the
 * bus ids their devices use. readTree() boots first, then walks the nodes under the core's lock;
 * an accepted node adds an entry to the tree's node list and, unless it is an RVQ4000 unit, its
 * ids to the device list. Problems are gathered during the walk and the first one becomes the
 * error. The boot object moves into the tree as the last step, so on a failure it is destroyed
 * when readTree() returns.
 */
#include "RigTree.h"

#include "LKS70SensorNode.h"
#include "PluginNodeFactory.h"
#include "QuiloCommProtocolNode.h"

#include "core/Core.h"
#include "zylog/Streamer.h"
#include "zysensors/zysensors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace SensorRig {

namespace {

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
    // The lock is held while fn runs. When Write() gives no root, fn is skipped without a word;
    // readTree() then finds both node lists empty and reports that.
    CoreUnit::CoreLocker locker(__LINE__, __FILE__, "sensor_rig");
    if (CoreUnit::CoreBase* root = locker.Write())
        fn(root);
}

} // namespace

RigTree::RigTree() = default;
RigTree::~RigTree() = default;
RigTree::RigTree(RigTree&&) noexcept = default;
RigTree& RigTree::operator=(RigTree&&) noexcept = default;

std::vector<DistanceDevices> RigTree::distanceDevices() const
{
    // Building the result from the iterator range turns each DistanceNode into plain device data,
    // without the node pointer.
    return {distanceNodes.begin(), distanceNodes.end()};
}

std::vector<ControllerDevice> RigTree::controllerDevices() const
{
    return {protocolNodes.begin(), protocolNodes.end()};
}

void RigTree::dropNodes()
{
    // The node pointers are cleared because the boot they came from is gone. The entries
    // themselves stay, so distanceDevices() and controllerDevices() still give the names and ids
    // afterwards.
    boot.reset();
    for (auto& d : distanceNodes)
        d.node = nullptr;
    for (auto& p : protocolNodes)
        p.node = nullptr;
}

namespace {

// Boot says why it failed in one record: that record becomes the one error
// line, so it is kept off standard error meanwhile. No other thread runs yet.
std::unique_ptr<CoreUnit::CoreBoot> bootQuietly(const std::string& treeFile, bool updaterThread,
                                                const ZyLog::ScopedCapture& capture, std::string& error)
{
    CoreUnit::CoreBoot::Options bootOptions;
    bootOptions.updaterThread = updaterThread;
    auto boot = std::make_unique<CoreUnit::CoreBoot>(bootOptions);
    boot->addNodeFactory(new HarnessSupport::PluginNodeFactory);
    // Text still buffered from before the boot belongs on the real standard error, so it goes out
    // before the descriptor is swapped.
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The swap needs both the saved copy and /dev/null. If either failed to open, the boot runs
    // with standard error unchanged, and the same condition below skips the restore.
    if (savedStderr >= 0 && devNull >= 0)
        ::dup2(devNull, STDERR_FILENO);
    const bool booted = boot->Boot("Core", treeFile);
    // Flushed while the descriptor still points to /dev/null; after the restore, buffered boot
    // text would show up on the terminal.
    std::fflush(stderr);
    if (savedStderr >= 0 && devNull >= 0)
        ::dup2(savedStderr, STDERR_FILENO);
    if (savedStderr >= 0)
        ::close(savedStderr);
    if (devNull >= 0)
        ::close(devNull);
    if (booted)
        return boot;
    // Searched from the newest record back, so the last one of level 4 or higher gives the reason.
    // Without such a record the error names just the tree file.
    const auto records = capture.records();
    error = "cannot boot the tree " + treeFile;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->level >= 4)
        {
            error += ": " + it->text;
            break;
        }
    return nullptr;
}

// A pair names both units. An id beyond 127 would share its frames' identifiers
// with another unit, and 0 is no unit at all. Empty when the ids are good.
std::string unitIdProblem(CoreUnit::LKS70SensorNode* d, const std::string& path, const DistanceNode& entry)
{
    // A node that sets neither attribute is accepted with the ids the getters return. As soon as
    // one is set, both have to be there and in range.
    if (!d->hasAttribute(std::string("masterid")) && !d->hasAttribute(std::string("slaveid")))
        return "";
    const std::string range = "a node id from " + std::to_string(kFirstNodeId) + " to " + std::to_string(kLastNodeId);
    for (const auto& [name, id] : {std::pair<const char*, int>{"masterid", entry.masterId}, {"slaveid", entry.slaveId}})
    {
        if (!d->hasAttribute(std::string(name)))
            return path + ": attribute \"" + name + "\" is missing (" + range + ")";
        // Quotes the attribute as written in the tree, not the parsed number, so that text which
        // is no number can be recognised in the message.
        if (id < kFirstNodeId || id > kLastNodeId)
            return path + ": attribute \"" + name + "\" = \"" + text(d->getAttribute(name, "")) + "\" is not " + range;
    }
    return "";
}

// The node and its units into the tree, or its problem.
void readDistanceNode(CoreUnit::LKS70SensorNode* d, const std::string& path, RigTree& tree,
                      std::vector<std::string>& problems)
{
    // The -1 holds the adapter's place until the attribute is read below.
    DistanceNode entry{
        {text(d->getName()), -1, d->getMasterID(), d->getSlaveID(), d->getSensorID(), d->isRVQ4000Unit()}, d};
    // "cuaid" wins over "cua_id"; with neither set the result is -1, which the first check turns
    // into a problem.
    entry.cuaId = d->getIntAttribute("cuaid", d->getIntAttribute("cua_id", -1));
    const std::string badId = unitIdProblem(d, path, entry);
    if (entry.cuaId < 0)
        problems.push_back(path + " names no adapter (attribute cuaid)");
    else if (!badId.empty())
        problems.push_back(badId);
    else if (entry.rvq4000 && (entry.sensorId <= 0 || entry.sensorId > 255))
        problems.push_back(path + " is an RVQ4000 unit without an id from 1 to 255");
    else
    {
        // An RVQ4000 unit is addressed by its sensor id and adds nothing to the unit list, so
        // readTree() does not announce it as an LKS-70 unit.
        if (!entry.rvq4000)
        {
            tree.devices.units.push_back({entry.cuaId, static_cast<unsigned char>(entry.masterId)});
            tree.devices.units.push_back({entry.cuaId, static_cast<unsigned char>(entry.slaveId)});
        }
        tree.distanceNodes.push_back(entry);
    }
}

// The node and its controller into the tree, or its problem.
void readProtocolNode(CoreUnit::QuiloCommProtocolNode* p, const std::string& path, RigTree& tree,
                      std::vector<std::string>& problems)
{
    ProtocolNode entry{{text(p->getName()), p->getCUAID(), p->getSensorID()}, p};
    if (entry.cuaId < 0)
        problems.push_back(path + " names no adapter (attribute cua_id)");
    else if (entry.id <= 0 || entry.id > 255)
        problems.push_back(path + " has no id from 1 to 255");
    else
    {
        // The range check above has to come first: the cast keeps 8 bits, so an id of 256 would
        // become 0.
        tree.devices.controllers.push_back({entry.cuaId, static_cast<unsigned char>(entry.id)});
        tree.protocolNodes.push_back(entry);
    }
}

} // namespace

bool readTree(const std::string& treeFile, bool updaterThread, RigTree& tree, std::string& error)
{
    // The capture must exist before the boot, since bootQuietly() takes the failure reason from
    // its records.
    ZyLog::ScopedCapture capture;
    std::unique_ptr<CoreUnit::CoreBoot> boot = bootQuietly(treeFile, updaterThread, capture, error);
    if (!boot)
        return false;
    std::vector<std::string> problems;
    withTree([&](CoreUnit::CoreBase* root) {
        std::vector<CoreUnit::iNode*> nodes;
        root->collectAllChildren(nodes, true);
        for (CoreUnit::iNode* n : nodes)
        {
            if (auto* d = dynamic_cast<CoreUnit::LKS70SensorNode*>(n))
                readDistanceNode(d, text(n->getFullPath()), tree, problems);
            else if (auto* p = dynamic_cast<CoreUnit::QuiloCommProtocolNode*>(n))
                readProtocolNode(p, text(n->getFullPath()), tree, problems);
        }
    });
    if (!problems.empty())
    {
        // The entries point to nodes of the boot that is destroyed on return, so both lists are
        // emptied before leaving.
        error = "tree " + treeFile + ": " + problems.front();
        tree.distanceNodes.clear();
        tree.protocolNodes.clear();
        return false;
    }
    if (tree.distanceNodes.empty() && tree.protocolNodes.empty())
    {
        error = "tree " + treeFile + " holds no LKS70SensorNode and no QuiloCommProtocolNode";
        return false;
    }
    // Frames from other node ids are foreign to the library.
    for (const auto& unit : tree.devices.units)
        Sensors::SensorManager::getInstance()->expectLKS70Unit(unit.nodeId, unit.cuaId);
    // From here the tree owns the boot, which keeps the collected node pointers usable until
    // dropNodes().
    tree.boot = std::move(boot);
    return true;
}

} // namespace SensorRig
