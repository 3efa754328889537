/*
 * Builds the backends that the options ask for, then starts, shows and stops them as one list.
 * make() fills the list before any start; startBridges() and startServers() each pick their role
 * from it through startRole(), which also collects the adapters whose bridges started. stop() ends
 * servers before bridges, prints the summaries and empties the list. A call that returns false
 * leaves its reason in error.
 */
#include "BusBackends.h"

#include "zysensors/SensorManager.h"

namespace SensorRig {

BusBackends::~BusBackends()
{
    // After stop() the list is empty and this does nothing; otherwise it ends the backends without
    // printing their summaries.
    for (const auto& backend : mBackends)
        backend->stop();
}

bool BusBackends::make(const RigOptions& options, std::string& error)
{
    for (const auto& [cua, url] : options.buses)
    {
        std::unique_ptr<BusBackend> bridge = makeBusBackend(cua, url, options.busSettings, error);
        if (!bridge)
        {
            error = "--bus " + std::to_string(cua) + ": " + error;
            return false;
        }
        mBackends.push_back(std::move(bridge));
    }
    if (!options.socketcandAddress.empty())
    {
        std::unique_ptr<BusBackend> server =
            makeSocketcandServer(options.socketcandAddress, options.allowRemote, options.maxClients, error);
        if (!server)
            return false;
        mBackends.push_back(std::move(server));
    }
    return true;
}

bool BusBackends::startBridges(const std::set<int>& treeAdapters, std::set<int>& bridged, std::string& error)
{
    const BusLookup openBus = [](int cua) { return Sensors::SensorManager::getInstance()->openBus(cua); };
    return startRole(BusBackend::Role::Bridge, openBus, &treeAdapters, &bridged, error);
}

bool BusBackends::startServers(const BusLookup& busFor, std::string& error)
{
    return startRole(BusBackend::Role::Server, busFor, nullptr, nullptr, error);
}

// Starts the backends of one role in list order and gives up at the first failure. Those started
// before it stay started until stop() or the destructor. A bridge needs treeAdapters to be set;
// servers pass null for both sets.
bool BusBackends::startRole(BusBackend::Role role, const BusLookup& busFor, const std::set<int>* treeAdapters,
                            std::set<int>* bridged, std::string& error)
{
    for (const auto& backend : mBackends)
    {
        if (backend->role() != role)
            continue;
        const std::string cua = std::to_string(backend->adapter());
        if (role == BusBackend::Role::Bridge && !treeAdapters->count(backend->adapter()))
        {
            error = "--bus " + cua + ": the tree has no node on adapter " + cua;
            return false;
        }
        if (!backend->start(busFor, error))
        {
            if (role == BusBackend::Role::Bridge)
                error = "--bus " + cua + ": " + error;
            return false;
        }
        // Entered only after a successful start, so an adapter whose bridge failed is not counted
        // as bridged.
        if (bridged)
            bridged->insert(backend->adapter());
        mOutput.line(backend->startLine());
    }
    return true;
}

std::string BusBackends::statusParts() const
{
    std::string parts;
    for (const auto& backend : mBackends)
    {
        const std::string part = backend->status();
        if (!part.empty())
            parts += " | " + part;
    }
    return parts;
}

std::vector<std::string> BusBackends::retryNow()
{
    std::vector<std::string> lines;
    for (const auto& backend : mBackends)
        if (backend->retryNow())
            lines.push_back("reconnect: can" + std::to_string(backend->adapter()) + " tries again now");
    if (lines.empty())
        lines.push_back("reconnect: no bridge is waiting to try again");
    return lines;
}

void BusBackends::interruptStart()
{
    // The list is complete before any start, so reading it here races with nothing.
    for (const auto& backend : mBackends)
        backend->interruptStart();
}

void BusBackends::stop()
{
    // Servers go first, while the bridges behind the buses they serve are still up.
    for (const BusBackend::Role role : {BusBackend::Role::Server, BusBackend::Role::Bridge})
        for (const auto& backend : mBackends)
            if (backend->role() == role)
            {
                backend->stop();
                mOutput.line(backend->summary());
            }
    // With the list empty, a second stop() has nothing to end or print.
    mBackends.clear();
}

} // namespace SensorRig
