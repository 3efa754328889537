#pragma once

#include "BusBackend.h"
#include "RigOptions.h"
#include "RigOutput.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace SensorRig {

// "--socketcand [HOST:]PORT": serves every bus to CAN tools.
std::unique_ptr<BusBackend> makeSocketcandServer(const std::string& address, bool allowRemote, std::size_t maxClients,
                                                 std::string& error);

// Every backend of a run: made from the options before anything runs, so that a
// bad URL ends the run at once; bridges started before the nodes, servers after
// them, and stopped in the reverse order.
class BusBackends
{
public:
    explicit BusBackends(RigOutput& output) : mOutput(output) {}
    // Stops what still runs, without the summaries (a run that could not start).
    ~BusBackends();
    BusBackends(const BusBackends&) = delete;
    BusBackends& operator=(const BusBackends&) = delete;

    // False with the line that ends the run.
    bool make(const RigOptions& options, std::string& error);
    // Connects the bridges on the kernel's or a bench's buses, so that a bench that
    // cannot be reached ends the run before the devices stay silent. `bridged`: their adapters.
    bool startBridges(const std::set<int>& treeAdapters, std::set<int>& bridged, std::string& error);
    // After the nodes, so that a client sees the buses as they run.
    bool startServers(const BusLookup& busFor, std::string& error);
    // Each backend's part of the status line, each starting with " | ".
    std::string statusParts() const;
    // Every bridge that waits to try its bus again tries at once; one line a bridge,
    // or one line saying that none waits.
    std::vector<std::string> retryNow();
    // At the end of a run: servers first, so that no client drives a bus whose
    // bridge is gone; each prints its summary. Idempotent.
    void stop();
    // From another thread during startBridges() or startServers(): see BusBackend::interruptStart().
    void interruptStart();

private:
    bool startRole(BusBackend::Role role, const BusLookup& busFor, const std::set<int>* treeAdapters,
                   std::set<int>* bridged, std::string& error);

    RigOutput& mOutput;
    std::vector<std::unique_ptr<BusBackend>> mBackends;
};

} // namespace SensorRig
