#pragma once

#include "zysensors/Sensor.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>

// The bool of a value slot: the slot's first byte. It is read as a byte (non-zero
// is true) because after a number was written that byte is rarely 0 or 1, and
// loading it as a bool would be undefined.
struct LKS70SlotFlag
{
    unsigned char byte;

    operator bool() const { return byte != 0; }
    LKS70SlotFlag& operator=(bool value)
    {
        byte = value ? 1 : 0;
        return *this;
    }
};

// One time-stamped reading: a tick and an 8-byte value slot. A bool occupies the
// first byte of the slot.
union LKS70ValueSlot
{
    double number = 0.0;
    LKS70SlotFlag flag;
};

struct LKS70TimedValue
{
    std::uint64_t tick = 0;
    LKS70ValueSlot value;
};

// The time-stamped readings of an LKS-70 pair, shared by the driver (carried by
// Sensors::LKS70Sensor) and the distance node. Zero when default-constructed.
struct LKS70SensorValues
{
    LKS70TimedValue masterValid;    // flag
    LKS70TimedValue masterStatusOk; // flag
    LKS70TimedValue masterMin;      // number
    LKS70TimedValue masterMax;      // number
    LKS70TimedValue masterQuality;  // number
    LKS70TimedValue slaveValid;     // flag
    LKS70TimedValue slaveStatusOk;  // flag
    LKS70TimedValue slaveMin;       // number
    LKS70TimedValue slaveMax;       // number
    LKS70TimedValue slaveQuality;   // number
    double distance = 0.0;
    bool distanceValid = false;
};

static_assert(sizeof(LKS70SlotFlag) == 1, "the flag is one byte");
static_assert(sizeof(LKS70ValueSlot) == 8, "value slot is 8 bytes");
static_assert(sizeof(LKS70TimedValue) == 16 && offsetof(LKS70TimedValue, value) == 8,
              "tick first, then the value slot");
static_assert(offsetof(LKS70SensorValues, distance) == 10 * sizeof(LKS70TimedValue),
              "ten entries, then the distance");

namespace Sensors {

// Status of an LKS-70 reading. Scoped and 32 bits wide; 1 is a good reading.
enum class ELKS70STATUS : std::int32_t
{
    LKS70_NONE = 0,
    LKS70_OK = 1,
    LKS70_NOT_FOUND = 2,           // no such device in the library
    LKS70_NO_MEASUREMENT = 3,      // the device has not delivered a reading yet
    LKS70_MEASUREMENT_TIMEOUT = 4, // the last reading is too old
    LKS70_MEASUREMENT_ERROR = 5,   // the unit reports a measuring error
    LKS70_QUALITY_TOO_LOW = 6,
    LKS70_OUT_OF_RANGE = 7,        // the target is outside the measuring range
    LKS70_STATUS_NOT_OK = 8,       // the unit's own status word is not OK
    LKS70_MASTER_VALUE_OUT_OF_TOLERANCE = 9,
    LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE = 10,
    LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE = 11,
};

// Component status of one measuring unit (getComponentStatus). 1 and 8 mean the
// unit is working.
enum LKS70ComponentState : int
{
    LKS70_COMPONENT_OFFLINE = 0, // never heard from
    LKS70_COMPONENT_OPERATIONAL = 1,
    LKS70_COMPONENT_PRE_OPERATIONAL = 2,
    LKS70_COMPONENT_STOPPED = 3,
    LKS70_COMPONENT_BOOTING = 4,
    LKS70_COMPONENT_OPERATIONAL_WARNING = 8, // measuring, with a warning pending
};

// googletest finds these by argument-dependent lookup and prints the enumerator's
// name, or the type and number for a value that has none.
void PrintTo(ELKS70STATUS status, std::ostream* os);
void PrintTo(LKS70ComponentState state, std::ostream* os);

bool isLKS70ComponentWorking(int componentStatus);

// One measuring unit of an LKS-70 pair (master or slave).
class LKS70SensorComponent : public Sensor
{
public:
    LKS70SensorComponent(SensorManager* manager = nullptr, int sensorId = 0, int cuaId = 0);

    // Fills the unit's current minimum, maximum and quality and returns the reading's
    // status. The outputs are always written (zeros before any reading); a device
    // unknown to the library answers LKS70_NOT_FOUND.
    ELKS70STATUS getDistance(double& min, double& max, unsigned char& quality) const;
    int getComponentStatus() const { return mComponentStatus; }

    // Device state, as the library or a simulated unit reports it.
    void setReading(double min, double max, unsigned char quality,
                    ELKS70STATUS status = ELKS70STATUS::LKS70_OK);
    void setComponentStatus(int status) { mComponentStatus = status; }

private:
    double mMin = 0.0;
    double mMax = 0.0;
    unsigned char mQuality = 0;
    ELKS70STATUS mStatus = ELKS70STATUS::LKS70_NO_MEASUREMENT;
    int mComponentStatus = LKS70_COMPONENT_OFFLINE;
};

// An LKS-70 sensor seen as one device: the RVQ4000 unit with two channels.
class LKS70Sensor : public Sensor
{
public:
    LKS70Sensor(SensorManager* manager = nullptr, int sensorId = 0, int cuaId = 0);

    // Both channels and one status for both; same rules as the component's.
    ELKS70STATUS getDistance(double& min1, double& max1, unsigned char& quality1,
                             double& min2, double& max2, unsigned char& quality2) const;

    // Text for every status code, "Unknown LKS-70 status <n>" for other numbers.
    static wxString getLKS70Status(ELKS70STATUS const& status);

    LKS70SensorValues* getSensorValues() { return &mValues; }
    const LKS70SensorValues* getSensorValues() const { return &mValues; }

    // Device state, as the library or a simulated unit reports it.
    void setReading(double min1, double max1, unsigned char quality1,
                    double min2, double max2, unsigned char quality2,
                    ELKS70STATUS status = ELKS70STATUS::LKS70_OK);
    void setSensorValues(const LKS70SensorValues& values) { mValues = values; }

private:
    double mMin[2] = {0.0, 0.0};
    double mMax[2] = {0.0, 0.0};
    unsigned char mQuality[2] = {0, 0};
    ELKS70STATUS mStatus = ELKS70STATUS::LKS70_NO_MEASUREMENT;
    LKS70SensorValues mValues;
};

} // namespace Sensors
