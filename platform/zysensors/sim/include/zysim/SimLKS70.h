#pragma once

#include "zysensors/zysensors.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>

namespace ZySim {

// How a simulated unit fails until a start sequence brings it back.
enum class UnitFailure
{
    None,
    DropOut,          // gone from the bus: component offline, reading timed out
    BadQuality,       // pre-operational, quality 0
    BadReadingStatus, // pre-operational, measuring error
};

// Prints the name in googletest's messages (found by argument-dependent lookup).
void PrintTo(UnitFailure failure, std::ostream* os);

// One LKS-70 measuring unit (CANopen node `nodeId`) on adapter `cuaId`.
//
// It puts its device object into the driver library's table and keeps it in
// step with what the test scripts. On its bus it obeys the start sequence that
// the distance node sends: an NMT "start remote node" for its node id (or for
// all nodes), then the expedited SDO download to 0x2002 sub-index 0. It answers
// every such download with the CANopen response (0x580 + node id); after an NMT
// start it also clears a scripted failure and becomes operational.
//
// Thread-safe. The bus calls it from the sending thread; it never holds its own
// lock while sending.
class SimLKS70Unit
{
public:
    SimLKS70Unit(unsigned char nodeId, int cuaId);
    ~SimLKS70Unit();
    SimLKS70Unit(const SimLKS70Unit&) = delete;
    SimLKS70Unit& operator=(const SimLKS70Unit&) = delete;

    unsigned char nodeId() const { return mNodeId; }
    int cuaId() const { return mCuaId; }

    void setReading(double min, double max, unsigned char quality,
                    Sensors::ELKS70STATUS status = Sensors::ELKS70STATUS::LKS70_OK);
    void setComponentStatus(int status);
    void setErrorCount(unsigned int count);
    // The last message lies this many ms before now (re-stamped by refresh()).
    void setMessageAge(std::uint32_t milliseconds);
    void setStatusText(const wxString& text);
    // Stamps the last message anew, as a unit that keeps talking does.
    void refresh();

    // Says on its bus what a unit says every kLks70TransmitPeriodMs: its
    // heartbeat and its reading (LKS70Frames.h); a dropped-out unit says nothing.
    // Only needed where the nodes run in another process: in this one, the
    // library's table already holds the unit's state.
    void transmit();

    void fail(UnitFailure failure);
    UnitFailure failure() const;

    // NMT start commands seen for this unit, and completed start sequences
    // (an SDO download to 0x2002/0 after an NMT start).
    unsigned int nmtStartCount() const;
    unsigned int startCount() const;

private:
    void onFrame(const Sensors::CanBusFrame& frame);
    struct Effective
    {
        Sensors::LKS70Reading reading;
        int componentStatus = 0;
    };
    // With mMutex held: the state as the scripted failure makes it.
    Effective effectiveLocked() const;
    // With mMutex held: writes the effective state into the library's table.
    void publishLocked();

    const unsigned char mNodeId;
    const int mCuaId;
    mutable std::mutex mMutex;
    double mMin = 0.0;
    double mMax = 0.0;
    unsigned char mQuality = 0;
    Sensors::ELKS70STATUS mStatus = Sensors::ELKS70STATUS::LKS70_NO_MEASUREMENT;
    int mComponentStatus = Sensors::LKS70_COMPONENT_OPERATIONAL;
    unsigned int mErrorCount = 0;
    std::uint32_t mMessageAge = 0;
    wxString mStatusText;
    UnitFailure mFailure = UnitFailure::None;
    bool mNmtStarted = false;
    unsigned int mNmtStarts = 0;
    unsigned int mStarts = 0;
    std::shared_ptr<Sensors::CanBus> mBus;
    Sensors::CanSubscription mSubscription;
};

// The master and slave units of one LKS-70 sensor, scripted together.
class SimLKS70Pair
{
public:
    SimLKS70Pair(unsigned char masterId, unsigned char slaveId, int cuaId);

    // Both units read `distance` with the given spread (max - min) and quality.
    void setDistance(double distance, double spread = 0.0, unsigned char quality = 90);

    SimLKS70Unit master;
    SimLKS70Unit slave;
};

// A single RVQ4000 unit with two channels (device kind LKS70Sensor). It is
// never started by the node, so it has no bus behaviour.
class SimRVQ4000Unit
{
public:
    SimRVQ4000Unit(unsigned char id, int cuaId);

    void setChannels(double min1, double max1, unsigned char quality1, double min2, double max2,
                     unsigned char quality2, Sensors::ELKS70STATUS status = Sensors::ELKS70STATUS::LKS70_OK);
    void setErrorCount(unsigned int count);
    void setMessageAge(std::uint32_t milliseconds);
    void setStatusText(const wxString& text);

private:
    const unsigned char mId;
};

} // namespace ZySim
