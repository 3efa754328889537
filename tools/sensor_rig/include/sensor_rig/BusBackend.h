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

    enum class Role
    {
        // Brings one adapter's devices in from elsewhere, so that no simulated peer
        // runs there; starts before the nodes.
        Bridge,
        // Lets others onto every bus; starts after the nodes and stops first.
        Server,
    };
    virtual Role role() const = 0;
    // A bridge's adapter; -1 for a server.
    virtual int adapter() const { return -1; }
    // False with a one-line reason.
    virtual bool start(const BusLookup& busFor, std::string& error) = 0;
    virtual void stop() = 0; // idempotent
    // The line printed once it started.
    virtual std::string startLine() const = 0;
    // Its part of the status line.
    virtual std::string status() const = 0;
    // Its counters, one line at the end of the run; after stop().
    virtual std::string summary() const = 0;
    // A bridge that lost its bus and waits for its next try makes it at once; false
    // when it is not waiting (it is up, or trying already).
    virtual bool retryNow() { return false; }
    // From another thread while start() may be running (Ctrl-C): a start that waits
    // for its peer ends, and a later one fails at once.
    virtual void interruptStart() {}
};

// ", next try in N s" for a try due at `due`, whole seconds rounded up; "" for max().
std::string nextTryPart(std::chrono::steady_clock::time_point due);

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

// A kind's file registers it: SENSOR_RIG_BUS_BACKEND(name, scheme, form, help, make).
// busBackendKinds() then lists it with one line, SENSOR_RIG_BUS_BACKEND_KIND(name).
#define SENSOR_RIG_BUS_BACKEND(name, scheme, form, help, make) \
    extern const BusBackendKind name = {scheme, form, help, make}
#define SENSOR_RIG_BUS_BACKEND_KIND(name) \
    [] {                                   \
        extern const BusBackendKind name;  \
        return name;                       \
    }()

// The kinds "--bus" knows, in the order of the usage.
const std::vector<BusBackendKind>& busBackendKinds();
// The backend for "--bus N=URL", or null with a one-line reason (an unknown kind, a bad URL).
std::unique_ptr<BusBackend> makeBusBackend(int cuaId, const std::string& url, const BusSettings& settings,
                                           std::string& error);

} // namespace SensorRig
