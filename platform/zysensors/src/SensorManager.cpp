/*
 * Holds the sensor devices by id and feeds them from the CAN buses. Storing a device opens its bus
 * and subscribes onHostFrame, which sorts incoming frames into the tables; callers then read
 * copies or edit an entry in place. mTableMutex guards the tables and the frame counts,
 * mBusOpenMutex the opening and closing of buses, and the functions here take them one after the
 * other, never nested. A flag for each thread turns a call from inside an edit into an exception
 * where it is checked.
 */
#include "zysensors/SensorManager.h"

#include "zysensors/LKS70Frames.h"
#include "zysensors/QuiloMessage.h"

#include "zyclock/TickClock.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Sensors {
namespace {

// Set while a device edit runs on this thread: the table lock is held.
thread_local bool tInsideEdit = false;

// The table mutex is not recursive, so locking it again on the same thread would be undefined, in
// practice a deadlock. The exception names the operation instead.
void requireNotInsideEdit(const char* operation)
{
    if (tInsideEdit)
        throw std::logic_error(std::string("SensorManager::") + operation +
                               " called from inside a device edit (the table lock is held)");
}

// Runs a caller's edit of a device with the tables locked; the edit must not
// call back into the manager, which the flag lets the other calls check.
template <typename Device>
void editInside(Device& device, const std::function<void(Device&)>& edit)
{
    // The destructor clears the flag even when the edit throws; otherwise this thread would be
    // refused by the manager from then on. A plain bool is enough, as update refuses to start an
    // edit within an edit.
    struct EditScope
    {
        EditScope() { tInsideEdit = true; }
        ~EditScope() { tInsideEdit = false; }
    } scope;
    edit(device);
}

} // namespace

SensorManager* SensorManager::getInstance()
{
    // Never destroyed: updater threads may still send while statics are torn down.
    static SensorManager* const instance = new SensorManager();
    return instance;
}

std::uint64_t SensorManager::getTickCount()
{
    return ZyClock::TickClock::now();
}

// ----------------------------------------------------------------- device table

template <typename Device>
Device SensorManager::get(const std::map<unsigned char, Device>& table, unsigned char id, int cuaId)
{
    requireNotInsideEdit("get");
    {
        std::lock_guard<std::mutex> lock(mTableMutex);
        const auto found = table.find(id);
        // The table is keyed by id alone, so the adapter is only a filter here; -1 accepts
        // whichever one the device is on. The result is a copy, and changes to it reach the table
        // only through put.
        if (found != table.end() && (cuaId == -1 || found->second.GetCUAID() == cuaId))
            return found->second;
    }
    // A placeholder rather than an error: it carries the id asked for and adapter -1, and has not
    // been marked as found the way put marks a stored device.
    return Device(this, id, -1);
}

template <typename Device>
void SensorManager::put(std::map<unsigned char, Device>& table, const Device& device)
{
    requireNotInsideEdit("put");
    // Checked before the cast to the key type, where 256 would wrap to 0 and replace device 0.
    if (device.GetSensorID() < 0 || device.GetSensorID() > 255)
        throw std::invalid_argument("SensorManager::put: device id outside 0..255");
    Device stored = device;
    stored.setManager(this);
    stored.setFound(true);
    // Done before the table lock is taken, so the two locks do not nest. If opening throws, the
    // table is unchanged. A frame that arrives before the entry is stored is handled as one for an
    // unknown device.
    openBus(stored.GetCUAID());
    std::lock_guard<std::mutex> lock(mTableMutex);
    // Replaces a device already stored under this id, even one on another adapter.
    table[static_cast<unsigned char>(stored.GetSensorID())] = std::move(stored);
}

template <typename Device>
bool SensorManager::update(std::map<unsigned char, Device>& table, unsigned char id,
                           const std::function<void(Device&)>& edit)
{
    requireNotInsideEdit("update");
    std::lock_guard<std::mutex> lock(mTableMutex);
    const auto found = table.find(id);
    if (found == table.end())
        return false;
    // The edit works on the entry itself with the lock held, so it should be short: received
    // frames for the tables wait until it returns.
    editInside(found->second, edit);
    return true;
}

LKS70Sensor SensorManager::getLKS70Sensor(unsigned char id, int cuaId)
{
    return get(mLKS70Sensors, id, cuaId);
}

// Units are keyed by id and adapter, so one id can exist on several buses. Adapter -1 finds the
// unit only when the id is there once. With keys {5,0}, {5,2} and {6,0}, id 6 gives {6,0}, while
// id 5 gives end(). The caller must hold the table lock for as long as it uses the iterator.
SensorManager::UnitTable::iterator SensorManager::findUnitLocked(unsigned char id, int cuaId)
{
    if (cuaId != -1)
        return mLKS70Components.find({id, cuaId});
    // Keys sort by id and then by adapter, so the lowest possible adapter number lands on the
    // first entry of this id, or on a later id when there is none.
    const auto first = mLKS70Components.lower_bound({id, INT_MIN});
    if (first == mLKS70Components.end() || first->first.first != id)
        return mLKS70Components.end();
    const auto second = std::next(first);
    if (second != mLKS70Components.end() && second->first.first == id)
        return mLKS70Components.end(); // on several adapters: which one is not said
    return first;
}

LKS70SensorComponent SensorManager::getLKS70SensorComponent(unsigned char id, int cuaId)
{
    requireNotInsideEdit("get");
    std::uint64_t readingTick = 0;
    LKS70SensorComponent unit(this, id, -1);
    {
        std::lock_guard<std::mutex> lock(mTableMutex);
        const auto found = findUnitLocked(id, cuaId);
        if (found == mLKS70Components.end())
            return unit;
        unit = found->second;
        const auto fromFrames = mUnitsFromFrames.find(found->first);
        // A unit that a caller put is returned as stored; the time limits below are only for units
        // created from received frames.
        if (fromFrames == mUnitsFromFrames.end())
            return unit;
        // Copied so that the ages can be judged without the lock. Only the returned copy is
        // changed below: the stored unit keeps its last state, and the next frame brings it back
        // with nothing to undo.
        readingTick = fromFrames->second;
    }
    // What a unit on another process's bus can no longer tell: that it stopped.
    const std::uint64_t now = getTickCount();
    double min = 0.0, max = 0.0;
    unsigned char quality = 0;
    unit.getDistance(min, max, quality);
    // Zero means no reading has come yet. The order check protects the unsigned subtraction: with
    // a reading at 100 and now at 90, the age would wrap to a huge number and look expired.
    if (readingTick != 0 && now > readingTick && now - readingTick > kLks70ReadingTimeoutMs)
        unit.setReading(min, max, quality, ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT);
    // Heartbeats and readings both renew this time, so the unit goes offline only when both have
    // stopped. Heartbeats alone keep it online, with its reading marked as timed out by the check
    // above.
    if (unit.getElapsedTimeFromLastMessage() > kLks70HeartbeatTimeoutMs)
    {
        // The last distances and quality stay visible; only the status tells that they are old.
        unit.setReading(min, max, quality, ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT);
        unit.setComponentStatus(LKS70_COMPONENT_OFFLINE);
        unit.setDataValid(false);
    }
    return unit;
}

QuiloCommProtocol SensorManager::getQuiloCommProtocol(unsigned char id, int cuaId)
{
    return get(mProtocols, id, cuaId);
}

void SensorManager::putLKS70Sensor(const LKS70Sensor& device)
{
    put(mLKS70Sensors, device);
}

void SensorManager::putLKS70SensorComponent(const LKS70SensorComponent& device)
{
    requireNotInsideEdit("put");
    if (device.GetSensorID() < 0 || device.GetSensorID() > 255)
        throw std::invalid_argument("SensorManager::put: device id outside 0..255");
    LKS70SensorComponent stored = device;
    stored.setManager(this);
    stored.setFound(true);
    openBus(stored.GetCUAID());
    // Unlike put, the key includes the adapter, so the same id on another bus stays a separate
    // unit.
    const UnitKey key{static_cast<unsigned char>(stored.GetSensorID()), stored.GetCUAID()};
    std::lock_guard<std::mutex> lock(mTableMutex);
    mLKS70Components[key] = std::move(stored);
    // From here on the caller answers for this unit's state, so getLKS70SensorComponent no longer
    // applies the frame time limits to it.
    mUnitsFromFrames.erase(key);
}

void SensorManager::putQuiloCommProtocol(const QuiloCommProtocol& device)
{
    put(mProtocols, device);
}

bool SensorManager::updateLKS70Sensor(unsigned char id, const std::function<void(LKS70Sensor&)>& edit)
{
    return update(mLKS70Sensors, id, edit);
}

bool SensorManager::updateLKS70SensorComponent(unsigned char id,
                                               const std::function<void(LKS70SensorComponent&)>& edit)
{
    // With no adapter given, an id present on several adapters is not edited and the result is
    // false.
    return updateLKS70SensorComponent(id, -1, edit);
}

bool SensorManager::updateLKS70SensorComponent(unsigned char id, int cuaId,
                                               const std::function<void(LKS70SensorComponent&)>& edit)
{
    requireNotInsideEdit("update");
    std::lock_guard<std::mutex> lock(mTableMutex);
    const auto found = findUnitLocked(id, cuaId);
    if (found == mLKS70Components.end())
        return false;
    editInside(found->second, edit);
    return true;
}

bool SensorManager::updateQuiloCommProtocol(unsigned char id, const std::function<void(QuiloCommProtocol&)>& edit)
{
    return update(mProtocols, id, edit);
}

bool SensorManager::receiveQuiloMessage(unsigned char id, const unsigned char* message, std::uint64_t tick)
{
    requireNotInsideEdit("receiveQuiloMessage");
    std::lock_guard<std::mutex> lock(mTableMutex);
    const auto found = mProtocols.find(id);
    // Matches by id alone, whichever adapter the device is on, while onHostFrame also compares the
    // adapter. An unknown id gives false and is not added to the unrouted count.
    return found != mProtocols.end() && found->second.ReceiveMessage(message, tick);
}

// Buses stay open, so frames that come in afterwards start the counts again. Expected units are
// forgotten too and must be announced anew.
void SensorManager::clearDevices()
{
    requireNotInsideEdit("clearDevices");
    std::lock_guard<std::mutex> lock(mTableMutex);
    mLKS70Sensors.clear();
    mLKS70Components.clear();
    mProtocols.clear();
    mUnitsFromFrames.clear();
    mExpectedUnits.clear();
    mForeign.clear();
    mUnroutedFrames = 0;
}

void SensorManager::expectLKS70Unit(unsigned char id, int cuaId)
{
    requireNotInsideEdit("expectLKS70Unit");
    std::lock_guard<std::mutex> lock(mTableMutex);
    // Neither opens the bus nor creates a unit; the first frame from this id on exactly this
    // adapter does the latter, in unitHeardLocked. Announcing a unit twice changes nothing.
    mExpectedUnits.insert({id, cuaId});
}

std::uint64_t SensorManager::getForeignFrameCount(int cuaId) const
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    const auto found = mForeign.find(cuaId);
    // An adapter without foreign frames has no entry, which reads as 0.
    return found == mForeign.end() ? 0 : found->second.frames;
}

std::set<unsigned char> SensorManager::getForeignNodeIds(int cuaId) const
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    const auto found = mForeign.find(cuaId);
    return found == mForeign.end() ? std::set<unsigned char>() : found->second.nodeIds;
}

// ------------------------------------------------------------------------ buses

CanSendResult SensorManager::sendGenCanMsg(int cuaId, _TGENERIC_CAN_FRAME* frame, bool)
{
    if (frame == nullptr)
        return CanSendResult::InvalidFrame;
    return sendFrame(cuaId, *frame);
}

CanSendResult SensorManager::sendFrame(int cuaId, const _TGENERIC_CAN_FRAME& frame)
{
    requireNotInsideEdit("sendFrame");
    // Sent as the host endpoint, the same one that openBus subscribes with. The table lock is not
    // held here, so a receiver that runs during the send can take it.
    return mNetwork.send(cuaId, frame, kCanEndpointHost);
}

std::shared_ptr<CanBus> SensorManager::openBus(int cuaId)
{
    std::lock_guard<std::mutex> lock(mBusOpenMutex);
    // Looking up and opening happen under one lock. Two threads asking for the same new bus would
    // otherwise both subscribe, and each frame would be handled twice.
    if (auto bus = mNetwork.find(cuaId))
        return bus;
    auto bus = mNetwork.open(cuaId);
    // The subscription is kept in mHostReceivers, as reception lasts only as long as it does;
    // closeBuses ends it by destroying it.
    mHostReceivers.push_back(
        bus->subscribe(kCanEndpointHost, [this, cuaId](const CanBusFrame& frame) { onHostFrame(cuaId, frame); }));
    return bus;
}

std::shared_ptr<CanBus> SensorManager::getBus(int cuaId) const
{
    return mNetwork.find(cuaId);
}

std::uint64_t SensorManager::getUnservedFrameCount(int cuaId) const
{
    return mNetwork.getUnservedFrameCount(cuaId);
}

std::uint64_t SensorManager::getUnservedFrameCount() const
{
    return mNetwork.getUnservedFrameCount();
}

std::uint64_t SensorManager::getUnroutedFrameCount() const
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    return mUnroutedFrames;
}

// Finds the unit that sent a frame and renews its last message time, creating it if it was
// expected. The pointer leads into the table, so it must not outlive the caller's table lock.
LKS70SensorComponent* SensorManager::unitHeardLocked(int cuaId, unsigned char id, std::uint64_t tick)
{
    const UnitKey key{id, cuaId};
    auto found = mLKS70Components.find(key);
    if (found == mLKS70Components.end())
    {
        // A node that was neither put nor expected is counted for its adapter and creates no unit,
        // so strangers on a bus cannot fill the table.
        if (mExpectedUnits.count(key) == 0)
        {
            ForeignFrames& foreign = mForeign[cuaId];
            ++foreign.frames;
            foreign.nodeIds.insert(id);
            return nullptr;
        }
        LKS70SensorComponent unit(this, id, cuaId);
        unit.setFound(true);
        found = mLKS70Components.emplace(key, unit).first;
        // Marks the unit as made from frames, with 0 for "no reading yet"; a heartbeat leaves it
        // so.
        mUnitsFromFrames[key] = 0;
    }
    // Tick 0 means "never heard from".
    found->second.setLastMessageTick(tick != 0 ? tick : 1);
    return &found->second;
}

void SensorManager::onHostFrame(int cuaId, const CanBusFrame& frame)
{
    unsigned char id = 0;
    int state = 0;
    LKS70Reading reading;
    // Parsing needs no lock, so frames of other kinds pass without waiting for the tables. A
    // heartbeat with an unknown state byte is not accepted here and falls through to the next
    // checks.
    if (parseLKS70Heartbeat(frame.frame, id, state))
    {
        requireNotInsideEdit("onHostFrame");
        std::lock_guard<std::mutex> lock(mTableMutex);
        if (LKS70SensorComponent* unit = unitHeardLocked(cuaId, id, frame.tick))
        {
            unit->setComponentStatus(state);
            // Validity follows the heartbeat state alone; a reading does not change it.
            unit->setDataValid(isLKS70ComponentWorking(state));
        }
        return;
    }
    if (parseLKS70Reading(frame.frame, id, reading))
    {
        requireNotInsideEdit("onHostFrame");
        std::lock_guard<std::mutex> lock(mTableMutex);
        if (LKS70SensorComponent* unit = unitHeardLocked(cuaId, id, frame.tick))
        {
            unit->setReading(reading.min, reading.max, reading.quality, reading.status);
            const auto fromFrames = mUnitsFromFrames.find({id, cuaId});
            // Only units made from frames have an entry. The tick is read back from the unit
            // because unitHeardLocked turns 0 into 1, and a 0 here would mean that no reading ever
            // came.
            if (fromFrames != mUnitsFromFrames.end())
                fromFrames->second = unit->getLastMessageTick();
        }
        return;
    }
    if (!QuiloProtocol::IsProtocolFrame(frame.frame, QuiloProtocol::QUILO_CAN_ID_FROM_CONTROLLER, id))
        return;
    requireNotInsideEdit("onHostFrame");
    std::lock_guard<std::mutex> lock(mTableMutex);
    const auto found = mProtocols.find(id);
    // Protocol devices are keyed by id alone, so a frame with a known id from another adapter
    // counts as unrouted too.
    if (found == mProtocols.end() || found->second.GetCUAID() != cuaId)
    {
        ++mUnroutedFrames;
        return;
    }
    if (frame.frame.dataLength != QuiloProtocol::QUILO_MESSAGE_SIZE)
    {
        // Counted by the device as rejected: a short frame is not a message.
        found->second.ReceiveMessage(nullptr, frame.tick);
        return;
    }
    found->second.ReceiveMessage(frame.frame.data, frame.tick);
}

void SensorManager::closeBuses()
{
    std::vector<CanSubscription> receivers;
    {
        std::lock_guard<std::mutex> lock(mBusOpenMutex);
        // The subscriptions are moved out under the lock and destroyed after it is released, so an
        // openBus call on another thread is not held up by a receiver that is still running.
        receivers.swap(mHostReceivers);
        mNetwork.closeAll();
    }
    // Unsubscribing waits for a receiver call in progress, so no lock of ours here.
    receivers.clear();
}

void SensorManager::reset()
{
    // Buses go first: once the receivers are gone, a late frame can no longer add units or counts
    // to the tables just cleared.
    closeBuses();
    clearDevices();
}

} // namespace Sensors
