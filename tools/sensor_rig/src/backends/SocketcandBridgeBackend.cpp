// "--bus N=socketcand://HOST:PORT/canX": the adapter's bus on a remote socketcand server.
#include "BusBackend.h"

#include "socketcand/SocketcandClient.h"

#include <mutex>

namespace SensorRig {
namespace {

// Joins one adapter's bus to a channel of a socketcand server. start() may wait for the server
// while another thread calls interruptStart(), so the two share a mutex and a flag.
class SocketcandBridgeBackend : public BusBackend
{
public:
    SocketcandBridgeBackend(int cuaId, SocketCand::ClientOptions options) : mCuaId(cuaId), mOptions(std::move(options)) {}

    Role role() const override { return Role::Bridge; }
    int adapter() const override { return mCuaId; }
    bool start(const BusLookup& busFor, std::string& error) override
    {
        {
            // Held for the check and the creation but not for the client's start below. Were it
            // held there, interruptStart() would wait for the very start it has to end.
            std::lock_guard<std::mutex> lock(mStartMutex);
            // The interrupt came before there was a client to stop, so no connection is tried.
            if (mInterrupted)
            {
                error = "stopped before it connected";
                return false;
            }
            mClient = std::make_unique<SocketCand::SocketcandClient>(busFor(mCuaId), mOptions);
        }
        return mClient->start(error);
    }
    void interruptStart() override
    {
        std::lock_guard<std::mutex> lock(mStartMutex);
        // Set whether or not a client exists: a start() that comes later sees the flag, and one
        // already waiting is ended through the client. The flag is never cleared, so this backend
        // cannot be started again afterwards.
        mInterrupted = true;
        if (mClient)
            mClient->stop();
    }
    void stop() override
    {
        if (mClient)
            mClient->stop();
    }
    // A bridge to another machine is always named, so that nobody drives a real bench by mistake.
    std::string startLine() const override
    {
        return "bus: can" + std::to_string(mCuaId) + " is " + mClient->describe() +
               (mClient->isLoopback() ? "" : ", a REMOTE machine");
    }
    std::string status() const override
    {
        return mClient->describe() + (mClient->isLoopback() ? "" : " REMOTE") +
               (mClient->isConnected() ? " up" : " DOWN") + nextTryPart(mClient->nextAttempt());
    }
    bool retryNow() override
    {
        // The largest time means that no attempt is planned, and false tells the caller that
        // nothing was hurried.
        if (mClient->nextAttempt() == SocketCand::SessionTime::max())
            return false;
        mClient->retryNow();
        return true;
    }
    std::string summary() const override
    {
        return "bus: " + mClient->summary();
    }

private:
    int mCuaId;
    SocketCand::ClientOptions mOptions;
    std::mutex mStartMutex; // mClient's creation against interruptStart()
    bool mInterrupted = false;
    std::unique_ptr<SocketCand::SocketcandClient> mClient;
};

std::unique_ptr<BusBackend> makeSocketcandBridge(int cuaId, const std::string& url, const BusSettings& settings,
                                                 std::string& error)
{
    SocketCand::ClientOptions options;
    if (!SocketCand::parseBusUrl(url, options, error))
        return nullptr;
    // Set after parsing, so the rig's own time-out holds whatever the parser left in the options.
    // The connection itself waits for start().
    options.session.deadLinkTimeout = settings.deadLink;
    return std::make_unique<SocketcandBridgeBackend>(cuaId, options);
}

} // namespace

SENSOR_RIG_BUS_BACKEND(socketcandBridge, "socketcand://", "socketcand://HOST:PORT/canX",
                       "put adapter N on channel canX of a socketcand server, in place of\n"
                       "simulated devices (repeatable); a non-loopback HOST shows in the status",
                       &makeSocketcandBridge);

} // namespace SensorRig
