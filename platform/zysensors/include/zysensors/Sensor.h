#pragma once

#include <wx/string.h>

#include <cstdint>
#include <iosfwd>

namespace Sensors {

class SensorManager;

// Device type codes (8 bits on the wire).
enum SensorDeviceType : unsigned char
{
    SENSOR_TYPE_UNKNOWN = 0,
    SENSOR_TYPE_LKS70 = 1,           // RVQ4000 single unit with two channels
    SENSOR_TYPE_LKS70_COMPONENT = 2, // one measuring unit of an LKS-70 pair
    SENSOR_TYPE_QUILO_PROTOCOL = 3,  // drilling-controller protocol endpoint
};

// Prints the name in googletest's messages (found by argument-dependent lookup).
void PrintTo(SensorDeviceType type, std::ostream* os);

// Base of every device object of the library. Nodes hold copies by value, so
// the class is an ordinary copyable value; the state is what the library (or a
// simulated device) last reported for the device.
class Sensor
{
public:
    // manager: the owning manager (may be null); sensorId: the device number;
    // cuaId: the CAN adapter the device sits on.
    Sensor(SensorManager* manager = nullptr, int sensorId = 0, int cuaId = 0,
           SensorDeviceType type = SENSOR_TYPE_UNKNOWN);
    virtual ~Sensor() = default;
    Sensor(const Sensor&) = default;
    Sensor& operator=(const Sensor&) = default;

    // Health: true when the device currently delivers valid data.
    virtual bool getIsDataValid() const;
    virtual unsigned int GetErrorCount() const;
    // Milliseconds since the last message from the device; saturates at the
    // 32-bit maximum, which is also the answer for a device never heard from.
    virtual std::uint32_t getElapsedTimeFromLastMessage() const;
    virtual wxString getStatus() const;

    unsigned char GetSensorType() const { return static_cast<unsigned char>(mType); }
    int GetCUAID() const { return mCuaId; }
    int GetSensorID() const { return mSensorId; }
    SensorManager* getManager() const { return mManager; }
    // False for the default object that the manager hands out for an unknown id.
    bool getIsFound() const { return mFound; }

    static void getSensorTypeString(SensorDeviceType type, wxString& text);

    // Device state, as the library or a simulated device reports it.
    void setFound(bool found) { mFound = found; }
    // Forces the health answer; it wins over what a device derives from its
    // traffic until clearDataValid().
    void setDataValid(bool valid)
    {
        mDataValid = valid;
        mDataValidForced = true;
    }
    void clearDataValid()
    {
        mDataValid = false;
        mDataValidForced = false;
    }
    bool getIsDataValidForced() const { return mDataValidForced; }
    void setErrorCount(unsigned int count) { mErrorCount = count; }
    void setLastMessageTick(std::uint64_t tick) { mLastMessageTick = tick; }
    std::uint64_t getLastMessageTick() const { return mLastMessageTick; }
    void setStatusText(const wxString& text) { mStatus = text; }
    void setCUAID(int cuaId) { mCuaId = cuaId; }
    void setManager(SensorManager* manager) { mManager = manager; }

private:
    SensorManager* mManager;
    int mSensorId;
    int mCuaId;
    SensorDeviceType mType;
    bool mFound = false;
    bool mDataValid = false;
    bool mDataValidForced = false;
    unsigned int mErrorCount = 0;
    std::uint64_t mLastMessageTick = 0; // 0: never heard from
    wxString mStatus;
};

} // namespace Sensors
