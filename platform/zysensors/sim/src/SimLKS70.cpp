/*
 * Simulates measuring units by writing their state into the driver library's device table. An
 * LKS-70 unit keeps its scripted values itself: each change runs through effectiveLocked, which
 * lays the current failure over them, and publishLocked, which replaces the whole table object.
 * Its onFrame follows the start sequence on the bus and ends a failure when an NMT start is
 * followed by the SDO download. The RVQ4000 unit keeps only its id and edits the stored object in
 * place.
 */
#include "zysim/SimLKS70.h"

namespace ZySim {
namespace {

Sensors::SensorManager* manager()
{
    return Sensors::SensorManager::getInstance();
}

} // namespace

SimLKS70Unit::SimLKS70Unit(unsigned char nodeId, int cuaId) : mNodeId(nodeId), mCuaId(cuaId)
{
    {
        // The unit is in the table before it listens, so a start sequence finds it published.
        std::lock_guard<std::mutex> lock(mMutex);
        publishLocked();
    }
    mBus = manager()->openBus(cuaId);
    mSubscription = mBus->subscribe([this](const Sensors::CanBusFrame& frame) { onFrame(frame); });
}

SimLKS70Unit::~SimLKS70Unit()
{
    mSubscription.reset();
}

SimLKS70Unit::Effective SimLKS70Unit::effectiveLocked() const
{
    // Starts from the scripted values and overrides only what the failure affects. The script
    // itself stays untouched, so its values show again once the failure ends.
    Effective e{{mMin, mMax, mQuality, mStatus}, mComponentStatus};
    switch (mFailure)
    {
    case UnitFailure::None:
        break;
    case UnitFailure::DropOut:
        e.componentStatus = Sensors::LKS70_COMPONENT_OFFLINE;
        e.reading.status = Sensors::ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT;
        break;
    case UnitFailure::BadQuality:
        e.componentStatus = Sensors::LKS70_COMPONENT_PRE_OPERATIONAL;
        e.reading.quality = 0;
        break;
    case UnitFailure::BadReadingStatus:
        e.componentStatus = Sensors::LKS70_COMPONENT_PRE_OPERATIONAL;
        e.reading.status = Sensors::ELKS70STATUS::LKS70_MEASUREMENT_ERROR;
        break;
    }
    return e;
}

// Builds a new object each time, so a property not set here falls back to its default on the next
// publish. The manager takes its table lock while mMutex is held.
void SimLKS70Unit::publishLocked()
{
    Sensors::LKS70SensorComponent unit(nullptr, mNodeId, mCuaId);
    const Effective e = effectiveLocked();
    unit.setReading(e.reading.min, e.reading.max, e.reading.quality, e.reading.status);
    unit.setComponentStatus(e.componentStatus);
    unit.setErrorCount(mErrorCount);
    unit.setDataValid(Sensors::isLKS70ComponentWorking(e.componentStatus));
    // At tick 5000 an age of 300 gives 4700; an age not below the current tick gives 1, which
    // avoids unsigned wrap-around. For a dropped-out unit the stored tick is read back, so further
    // publishing does not make it look alive.
    const std::uint64_t now = Sensors::SensorManager::getTickCount();
    // A dropped-out unit is silent: its last message ages from the failure on.
    if (mFailure != UnitFailure::DropOut)
        unit.setLastMessageTick(now > mMessageAge ? now - mMessageAge : 1);
    else
        unit.setLastMessageTick(manager()->getLKS70SensorComponent(mNodeId, mCuaId).getLastMessageTick());
    unit.setStatusText(mStatusText);
    manager()->putLKS70SensorComponent(unit);
}

// A value hidden by the current failure is stored all the same: quality 90 set during BadQuality
// is published as 0 until the failure ends.
void SimLKS70Unit::setReading(double min, double max, unsigned char quality, Sensors::ELKS70STATUS status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMin = min;
    mMax = max;
    mQuality = quality;
    mStatus = status;
    publishLocked();
}

// Each failure hides this status. fail(None) brings it out again, while a start sequence
// overwrites it with operational.
void SimLKS70Unit::setComponentStatus(int status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mComponentStatus = status;
    publishLocked();
}

void SimLKS70Unit::setErrorCount(unsigned int count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mErrorCount = count;
    publishLocked();
}

// The age persists: later changes to the unit stamp the message this far before their own time.
void SimLKS70Unit::setMessageAge(std::uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMessageAge = milliseconds;
    publishLocked();
}

void SimLKS70Unit::setStatusText(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStatusText = text;
    publishLocked();
}

void SimLKS70Unit::refresh()
{
    std::lock_guard<std::mutex> lock(mMutex);
    publishLocked();
}

void SimLKS70Unit::transmit()
{
    // The state is copied under the lock and sent without it, because a bus delivery may enter
    // onFrame, which locks mMutex.
    Effective e;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        e = effectiveLocked();
    }
    std::uint8_t state = 0;
    if (!Sensors::lks70NmtStateOf(e.componentStatus, state))
        return; // offline: silent
    mBus->send(Sensors::makeLKS70Heartbeat(mNodeId, state), mSubscription.endpoint());
    mBus->send(Sensors::makeLKS70Reading(mNodeId, e.reading), mSubscription.endpoint());
}

void SimLKS70Unit::fail(UnitFailure failure)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailure = failure;
    // An NMT start seen before the failure must not count towards recovery; both steps have to
    // follow it. fail(None) ends a failure without counting a start.
    mNmtStarted = false;
    publishLocked();
}

UnitFailure SimLKS70Unit::failure() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
}

// Repeated NMT commands each count here, while startCount() rises once per completed sequence: two
// commands and one download give 2 and 1.
unsigned int SimLKS70Unit::nmtStartCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNmtStarts;
}

unsigned int SimLKS70Unit::startCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarts;
}

void SimLKS70Unit::onFrame(const Sensors::CanBusFrame& busFrame)
{
    const _TGENERIC_CAN_FRAME& f = busFrame.frame;
    if (f.extendedId || f.remoteRequest)
        return;
    // Node id 0 addresses all nodes. The command alone changes no published state; it only arms
    // the download below.
    if (f.identifier == Sensors::kLks70NmtIdentifier && f.dataLength >= 2 &&
        f.data[0] == Sensors::kLks70NmtStartRemoteNode && (f.data[1] == mNodeId || f.data[1] == 0))
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNmtStarted = true;
        ++mNmtStarts;
        return;
    }
    const std::uint32_t sdoId = Sensors::kLks70SdoRequestBase + (mNodeId & 0x7Fu);
    // The object index comes low byte first: 0x02, 0x20 reads as 0x2002. The downloaded value
    // itself is not examined.
    if (f.identifier != sdoId || f.dataLength < 4 || f.data[0] != Sensors::kLks70SdoDownloadOneByte ||
        (f.data[1] | (f.data[2] << 8)) != Sensors::kLks70StartObject || f.data[3] != 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Without a preceding NMT start the download is still answered but changes nothing.
        // Clearing the flag makes each recovery need a new NMT start. The table is updated before
        // the response leaves, so its receiver finds the unit operational there.
        if (mNmtStarted)
        {
            mNmtStarted = false;
            mFailure = UnitFailure::None;
            mComponentStatus = Sensors::LKS70_COMPONENT_OPERATIONAL;
            ++mStarts;
            publishLocked();
        }
    }
    _TGENERIC_CAN_FRAME response;
    response.identifier = Sensors::kLks70SdoResponseBase + (mNodeId & 0x7Fu);
    response.dataLength = 8;
    response.data[0] = Sensors::kLks70SdoDownloadResponse;
    // Index and sub-index are echoed so that the sender can match the response to its download.
    response.data[1] = f.data[1];
    response.data[2] = f.data[2];
    response.data[3] = f.data[3];
    mBus->send(response, mSubscription.endpoint());
}

SimLKS70Pair::SimLKS70Pair(unsigned char masterId, unsigned char slaveId, int cuaId)
    : master(masterId, cuaId), slave(slaveId, cuaId)
{
}

void SimLKS70Pair::setDistance(double distance, double spread, unsigned char quality)
{
    // Distance 10 with spread 0.4 gives 9.8 to 10.2. The status defaults to ok, replacing a
    // scripted error status. The units are published one after the other, so a reader may briefly
    // see the new master beside the old slave.
    master.setReading(distance - spread / 2, distance + spread / 2, quality);
    slave.setReading(distance - spread / 2, distance + spread / 2, quality);
}

SimRVQ4000Unit::SimRVQ4000Unit(unsigned char id, int cuaId) : mId(id)
{
    Sensors::LKS70Sensor unit(nullptr, id, cuaId);
    unit.setDataValid(true);
    unit.setLastMessageTick(Sensors::SensorManager::getTickCount());
    manager()->putLKS70Sensor(unit);
}

void SimRVQ4000Unit::setChannels(double min1, double max1, unsigned char quality1, double min2, double max2,
                                 unsigned char quality2, Sensors::ELKS70STATUS status)
{
    // Reading and stamp change in one edit under the table lock, so no reader gets one without the
    // other. If the device has been cleared from the table, this does nothing.
    manager()->updateLKS70Sensor(mId, [&](Sensors::LKS70Sensor& unit) {
        unit.setReading(min1, max1, quality1, min2, max2, quality2, status);
        unit.setLastMessageTick(Sensors::SensorManager::getTickCount());
    });
}

void SimRVQ4000Unit::setErrorCount(unsigned int count)
{
    manager()->updateLKS70Sensor(mId, [&](Sensors::LKS70Sensor& unit) { unit.setErrorCount(count); });
}

// Applied once and not remembered: the next setChannels() stamps the message with the current tick
// again.
void SimRVQ4000Unit::setMessageAge(std::uint32_t milliseconds)
{
    const std::uint64_t now = Sensors::SensorManager::getTickCount();
    manager()->updateLKS70Sensor(mId, [&](Sensors::LKS70Sensor& unit) {
        unit.setLastMessageTick(now > milliseconds ? now - milliseconds : 1);
    });
}

void SimRVQ4000Unit::setStatusText(const wxString& text)
{
    manager()->updateLKS70Sensor(mId, [&](Sensors::LKS70Sensor& unit) { unit.setStatusText(text); });
}

} // namespace ZySim
