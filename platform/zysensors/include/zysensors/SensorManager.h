#pragma once

#include "zysensors/CanBus.h"
#include "zysensors/CanFrame.h"
#include "zysensors/LKS70Sensor.h"
#include "zysensors/QuiloCommProtocol.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Sensors {

// The library's single manager: the device table and the CAN adapters.
//
// Nodes fetch copies of device objects (get...) and send frames. Tests and
// simulated devices feed the table (put.../update...) and work on the buses
// (openBus). Everything is thread-safe.
//
// Locking rule: the device table and the buses have separate locks, and no lock of
// the library is held while an observer runs. Device edits (update...) run under
// the table lock and must only change the object they are given; calling back into
// the manager from an edit is a programming error (std::logic_error).
class SensorManager
{
public:
    // Lazily created on first use, never destroyed (threads may outlive main).
    static SensorManager* getInstance();

    // The platform's one millisecond clock; needs no instance.
    static std::uint64_t getTickCount();

    SensorManager(const SensorManager&) = delete;
    SensorManager& operator=(const SensorManager&) = delete;

    // Copies of the library's current object for device `id`. `cuaId` -1 accepts
    // the device on any adapter; another number only on that adapter. An unknown
    // device (or one on another adapter) gives a default object with that id,
    // adapter -1 and getIsFound() false.
    //
    // LKS-70 units are kept per adapter: CANopen node ids are per bus, so the
    // same id may name one unit on each adapter. With `cuaId` -1 such an id
    // names no unit (not found): a node must not read a unit of another bus.
    //
    // An LKS-70 unit that the library came to know from its frames (see
    // LKS70Frames.h) reports its reading timed out when the last one is older than
    // kLks70ReadingTimeoutMs, and itself offline when it has not been heard from
    // for kLks70HeartbeatTimeoutMs.
    LKS70Sensor getLKS70Sensor(unsigned char id, int cuaId);
    LKS70SensorComponent getLKS70SensorComponent(unsigned char id, int cuaId);
    QuiloCommProtocol getQuiloCommProtocol(unsigned char id, int cuaId);

    // Sends one frame as the library (kCanEndpointHost) on that adapter's bus. A
    // frame for an adapter that nobody serves is counted and dropped (NoAdapter).
    // The flag is accepted and ignored.
    CanSendResult sendGenCanMsg(int cuaId, _TGENERIC_CAN_FRAME* frame, bool flag);
    CanSendResult sendFrame(int cuaId, const _TGENERIC_CAN_FRAME& frame);

    // ---- Feeding the device table (tests, simulated devices) ----

    // Adds the device or replaces the object of its id (0 to 255, else
    // std::invalid_argument); for an LKS-70 unit, of its id on its adapter. The
    // stored object is found, belongs to this manager, and its adapter is opened.
    void putLKS70Sensor(const LKS70Sensor& device);
    void putLKS70SensorComponent(const LKS70SensorComponent& device);
    void putQuiloCommProtocol(const QuiloCommProtocol& device);

    // Changes the stored object in place; false for an unknown id. A unit is
    // named as getLKS70SensorComponent names it (-1: the only unit of that id).
    bool updateLKS70Sensor(unsigned char id, const std::function<void(LKS70Sensor&)>& edit);
    bool updateLKS70SensorComponent(unsigned char id, const std::function<void(LKS70SensorComponent&)>& edit);
    bool updateLKS70SensorComponent(unsigned char id, int cuaId,
                                    const std::function<void(LKS70SensorComponent&)>& edit);
    bool updateQuiloCommProtocol(unsigned char id, const std::function<void(QuiloCommProtocol&)>& edit);

    // ---- Frames the library takes from its buses ----
    // Controller messages go to the protocol device of their id on that adapter;
    // one for a device that sits on another adapter is not taken
    // (getUnroutedFrameCount). LKS-70 heartbeats and readings go to the unit of
    // their node id on their adapter: one that the table holds there, or one
    // expected there (expectLKS70Unit), which the first frame adds. A frame from
    // any other node id is foreign: counted per adapter, it never becomes a
    // unit and changes none (any CANopen device on the bus sends such frames).

    // The tree uses LKS-70 unit `id` on adapter `cuaId`: the library takes its
    // frames there.
    void expectLKS70Unit(unsigned char id, int cuaId);
    // Foreign unit frames heard on that adapter, and the node ids that sent them
    // (at most the 127 CANopen ids per adapter).
    std::uint64_t getForeignFrameCount(int cuaId) const;
    std::set<unsigned char> getForeignNodeIds(int cuaId) const;

    // Hands a controller message to protocol device `id` as if it had arrived on
    // the bus at `tick`. False for an unknown device or a malformed message.
    bool receiveQuiloMessage(unsigned char id, const unsigned char* message, std::uint64_t tick);

    // Forgets every device.
    void clearDevices();

    // ---- Buses ----

    // The bus of that adapter, opened (served) on the first call. The library
    // listens on it for controller messages to its protocol devices.
    std::shared_ptr<CanBus> openBus(int cuaId);
    // Null when nobody serves that adapter.
    std::shared_ptr<CanBus> getBus(int cuaId) const;
    std::uint64_t getUnservedFrameCount(int cuaId) const;
    std::uint64_t getUnservedFrameCount() const;
    // Controller frames for a protocol device that the library does not know.
    std::uint64_t getUnroutedFrameCount() const;
    // Closes every bus and forgets the counts; see CanNetwork::closeAll.
    void closeBuses();

    // Between test cases: clearDevices() and closeBuses().
    void reset();

private:
    SensorManager() = default;

    void onHostFrame(int cuaId, const CanBusFrame& frame);

    // LKS-70 units by node id, then adapter, so that the units of one id sit together.
    using UnitKey = std::pair<unsigned char, int>;
    using UnitTable = std::map<UnitKey, LKS70SensorComponent>;

    // With mTableMutex held: the unit that (id, cuaId) names, or end().
    UnitTable::iterator findUnitLocked(unsigned char id, int cuaId);
    // With mTableMutex held: a frame of unit `id` on adapter `cuaId` at `tick`;
    // null for a foreign one.
    LKS70SensorComponent* unitHeardLocked(int cuaId, unsigned char id, std::uint64_t tick);

    template <typename Device>
    void put(std::map<unsigned char, Device>& table, const Device& device);
    template <typename Device>
    bool update(std::map<unsigned char, Device>& table, unsigned char id, const std::function<void(Device&)>& edit);
    template <typename Device>
    Device get(const std::map<unsigned char, Device>& table, unsigned char id, int cuaId);

    mutable std::mutex mTableMutex;
    std::map<unsigned char, LKS70Sensor> mLKS70Sensors;
    UnitTable mLKS70Components;
    std::map<unsigned char, QuiloCommProtocol> mProtocols;
    // Units added by their frames, not by put, and the tick of their last reading.
    std::map<UnitKey, std::uint64_t> mUnitsFromFrames;
    std::set<UnitKey> mExpectedUnits;
    struct ForeignFrames
    {
        std::uint64_t frames = 0;
        std::set<unsigned char> nodeIds;
    };
    std::map<int, ForeignFrames> mForeign; // by adapter
    std::uint64_t mUnroutedFrames = 0;

    std::mutex mBusOpenMutex; // makes "open and start listening" one step
    CanNetwork mNetwork;
    std::vector<CanSubscription> mHostReceivers;
};

} // namespace Sensors
