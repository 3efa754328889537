// "--socketcand [HOST:]PORT": every bus of the rig served to CAN tools.
#include "BusBackends.h"

#include "socketcand/SocketcandServer.h"

namespace SensorRig {
namespace {

// Offers the rig's buses to socketcand clients. Unlike a bridge it belongs to no single adapter,
// so it hands the whole bus lookup to the server. The start line and the summary ask the server
// and so need start() first.
class SocketcandServerBackend : public BusBackend
{
public:
    explicit SocketcandServerBackend(SocketCand::ServerOptions options) : mOptions(std::move(options)) {}

    Role role() const override { return Role::Server; }
    bool start(const BusLookup& busFor, std::string& error) override
    {
        mServer = std::make_unique<SocketCand::SocketcandServer>(busFor, mOptions);
        if (mServer->start(error))
            return true;
        // The option's name goes in front, so that the user sees which argument the failure
        // belongs to.
        error = "--socketcand: " + error;
        return false;
    }
    void stop() override
    {
        if (mServer)
            mServer->stop();
    }
    std::string startLine() const override
    {
        // Only an IPv6 address has a colon in the host, and brackets keep it apart from the port:
        // "::1" with port 3000 shows as "[::1]:3000". The port is the one the server reports, not
        // the one in the options.
        const bool ipv6 = mOptions.host.find(':') != std::string::npos;
        return "socketcand: serving " + (ipv6 ? "[" + mOptions.host + "]" : mOptions.host) + ":" +
               std::to_string(mServer->port());
    }
    std::string status() const override { return ""; }
    std::string summary() const override
    {
        const auto c = mServer->counters();
        return "socketcand: " + std::to_string(c.connections) + " connections, " + std::to_string(c.framesToClients) +
               " frames to clients, " + std::to_string(c.framesFromClients) + " from clients, " +
               std::to_string(c.droppedFrames) + " dropped, " + std::to_string(c.slowClientsClosed) +
               " slow clients closed, " + std::to_string(c.malformedLines) + " malformed lines";
    }

private:
    SocketCand::ServerOptions mOptions;
    std::unique_ptr<SocketCand::SocketcandServer> mServer;
};

} // namespace

std::unique_ptr<BusBackend> makeSocketcandServer(const std::string& address, bool allowRemote, std::size_t maxClients,
                                                 std::string& error)
{
    SocketCand::ServerOptions options;
    // Fills in the host and the port; an address that does not parse gives null, and nothing
    // listens before start().
    if (!SocketCand::parseListenAddress(address, options.host, options.port, error))
    {
        error = "--socketcand: " + error;
        return nullptr;
    }
    options.allowNonLoopback = allowRemote;
    options.maxClients = maxClients;
    return std::make_unique<SocketcandServerBackend>(options);
}

} // namespace SensorRig
