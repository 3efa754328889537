#pragma once

#include "zysensors/CanBus.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SensorRig {

using BusLookup = std::function<std::shared_ptr<Sensors::CanBus>(int cuaId)>;

// One way of reaching the rig's buses from outside the process: a bridge that
// puts an adapter's bus onto a remote or kernel bus, or a server that lets CAN
// tools onto every bus. The rig and the nodes never know which one is there;
// main() only starts, shows and stops them through this.
class BusBackend
{
public:
    virtual ~BusBackend() = default;

    // The adapter whose devices this backend brings in from elsewhere, so that no
    // simulated peer runs there; -1 for a backend that serves the buses instead.
    // Bridges start before the nodes, servers after them.
    virtual int adapter() const = 0;
    // False with a one-line reason.
    virtual bool start(const BusLookup& busFor, std::string& error) = 0;
    virtual void stop() = 0; // idempotent
    // The line printed once it started.
    virtual std::string startLine() const = 0;
    // Its part of the status line.
    virtual std::string status() const = 0;
    // Its counters, one line at the end of the run; after stop().
    virtual std::string summary() const = 0;
};

// What the command line sets for every "--bus" bridge; a kind takes what applies to it.
struct BusSettings
{
    // A link to a remote bench that shows no life this long is lost and reconnected;
    // the socketcand client's own default (a test holds them together).
    std::chrono::milliseconds deadLink{5000};
};

// A kind of backend that "--bus N=URL" can name, by the start of the URL.
struct BusBackendKind
{
    const char* scheme; // "socketcan:"
    const char* form;   // "socketcan:IFACE", for messages and the usage
    const char* help;   // its lines in the usage; "\n" continues under the help column
    std::unique_ptr<BusBackend> (*make)(int cuaId, const std::string& url, const BusSettings& settings,
                                        std::string& error);
};

// The kinds "--bus" knows; a new kind is one more line there.
const std::vector<BusBackendKind>& busBackendKinds();
// The backend for "--bus N=URL", or null with a one-line reason (an unknown kind, a bad URL).
std::unique_ptr<BusBackend> makeBusBackend(int cuaId, const std::string& url, const BusSettings& settings,
                                           std::string& error);

// The kinds, one file each.
std::unique_ptr<BusBackend> makeSocketcanBridge(int cuaId, const std::string& url, const BusSettings& settings,
                                                std::string& error);
std::unique_ptr<BusBackend> makeSocketcandBridge(int cuaId, const std::string& url, const BusSettings& settings,
                                                 std::string& error);
// "--socketcand [HOST:]PORT": serves every bus to CAN tools.
std::unique_ptr<BusBackend> makeSocketcandServer(const std::string& address, bool allowRemote, std::size_t maxClients,
                                                 std::string& error);

} // namespace SensorRig
