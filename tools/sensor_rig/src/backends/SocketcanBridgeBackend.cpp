// "--bus N=socketcan:IFACE": the adapter's bus on a Linux CAN interface.
#include "BusBackend.h"

#include "socketcan/SocketcanBridge.h"

namespace SensorRig {
namespace {

// Joins one adapter's bus to a Linux CAN interface, leaving the traffic to SocketcanBridge. The
// bridge is created in start(), so the start line, the status, the retry and the summary can be
// asked for only after that.
class SocketcanBridgeBackend : public BusBackend
{
public:
    SocketcanBridgeBackend(int cuaId, std::string interfaceName) : mCuaId(cuaId), mInterface(std::move(interfaceName)) {}

    Role role() const override { return Role::Bridge; }
    int adapter() const override { return mCuaId; }
    bool start(const BusLookup& busFor, std::string& error) override
    {
        // The bus is looked up here because the lookup comes with start(). The bridge is kept even
        // when its start fails, with the reason in error.
        mBridge = std::make_unique<SocketCan::SocketcanBridge>(busFor(mCuaId), mInterface);
        return mBridge->start(error);
    }
    void stop() override
    {
        // There is no bridge yet if the rig gives up before this backend was started.
        if (mBridge)
            mBridge->stop();
    }
    std::string startLine() const override
    {
        return "bus: can" + std::to_string(mCuaId) + " is " + mBridge->describe();
    }
    std::string status() const override { return mBridge->status() + nextTryPart(mBridge->nextReopen()); }
    bool retryNow() override
    {
        // The largest time point means that no reopen is planned, so there is nothing to bring
        // forward and the caller is told so.
        if (mBridge->nextReopen() == std::chrono::steady_clock::time_point::max())
            return false;
        mBridge->retryNow();
        return true;
    }
    std::string summary() const override
    {
        // Taken once, so that all figures in the line come from the same call.
        const auto c = mBridge->counters();
        return "bus: " + mBridge->describe() + ": " + std::to_string(c.framesToInterface) + " frames sent, " +
               std::to_string(c.framesFromInterface) + " received, " + std::to_string(c.txRetries) +
               " retried on a full interface queue, " + std::to_string(c.writeErrors) + " write errors, " +
               std::to_string(c.errorFrames) + " error frames, " + std::to_string(c.malformedReads) +
               " malformed reads, " + std::to_string(c.receiveOverflow) + " dropped by the kernel, " +
               std::to_string(c.sendQueueDropped) + " dropped on the way out, " + std::to_string(c.refusedByBus) +
               " refused by the bus, " + std::to_string(c.badIdentifiers) + " with an identifier too wide, " +
               std::to_string(c.controllerRxOverflow) + " received and " + std::to_string(c.controllerTxOverflow) +
               " sent lost in the controller, " + std::to_string(c.downs) + " times down, " +
               std::to_string(c.busOffs) + " times bus-off, " + std::to_string(c.reopens) + " reopens";
    }

private:
    int mCuaId;
    std::string mInterface;
    std::unique_ptr<SocketCan::SocketcanBridge> mBridge;
};

// Only reads the URL; the interface is not touched until start(). A URL that does not parse gives
// null, with the parser's reason in error. This kind of bus uses none of the settings.
std::unique_ptr<BusBackend> makeSocketcanBridge(int cuaId, const std::string& url, const BusSettings&, std::string& error)
{
    std::string interfaceName;
    if (!SocketCan::parseSocketcanUrl(url, interfaceName, error))
        return nullptr;
    return std::make_unique<SocketcanBridgeBackend>(cuaId, interfaceName);
}

} // namespace

SENSOR_RIG_BUS_BACKEND(socketcanBridge, "socketcan:", "socketcan:IFACE",
                       "put adapter N on the Linux CAN interface IFACE (can0, vcan0) instead", &makeSocketcanBridge);

} // namespace SensorRig
