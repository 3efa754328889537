/*
 * Holds the latest measurements of LKS-70 devices: one distance range for a component, two for the
 * full sensor, each with its quality. setReading replaces a whole measurement and getDistance
 * hands it back with a status. Neither class locks anything or judges the age of a reading, so
 * callers must see to both.
 */
#include "zysensors/LKS70Sensor.h"

namespace Sensors {

// A warning still counts as working. SensorManager uses this result to set the data-valid flag
// when a heartbeat arrives.
bool isLKS70ComponentWorking(int componentStatus)
{
    return componentStatus == LKS70_COMPONENT_OPERATIONAL || componentStatus == LKS70_COMPONENT_OPERATIONAL_WARNING;
}

LKS70SensorComponent::LKS70SensorComponent(SensorManager* manager, int sensorId, int cuaId)
    : Sensor(manager, sensorId, cuaId, SENSOR_TYPE_LKS70_COMPONENT)
{
}

// The outputs are filled even when the unit is not found, so callers must check the returned
// status before using the numbers. The stored status shows through only while the unit is found.
ELKS70STATUS LKS70SensorComponent::getDistance(double& min, double& max, unsigned char& quality) const
{
    min = mMin;
    max = mMax;
    quality = mQuality;
    return getIsFound() ? mStatus : ELKS70STATUS::LKS70_NOT_FOUND;
}

// Stores the values as given, without checking that min is below max or that the status fits them.
void LKS70SensorComponent::setReading(double min, double max, unsigned char quality, ELKS70STATUS status)
{
    mMin = min;
    mMax = max;
    mQuality = quality;
    mStatus = status;
}

LKS70Sensor::LKS70Sensor(SensorManager* manager, int sensorId, int cuaId)
    : Sensor(manager, sensorId, cuaId, SENSOR_TYPE_LKS70)
{
}

// Index 0 of the arrays backs the first range and index 1 the second. One status covers both
// ranges, and as in the component, a sensor that is not found reports LKS70_NOT_FOUND while still
// returning the stored numbers.
ELKS70STATUS LKS70Sensor::getDistance(double& min1, double& max1, unsigned char& quality1,
                                      double& min2, double& max2, unsigned char& quality2) const
{
    min1 = mMin[0];
    max1 = mMax[0];
    quality1 = mQuality[0];
    min2 = mMin[1];
    max2 = mMax[1];
    quality2 = mQuality[1];
    return getIsFound() ? mStatus : ELKS70STATUS::LKS70_NOT_FOUND;
}

void LKS70Sensor::setReading(double min1, double max1, unsigned char quality1,
                             double min2, double max2, unsigned char quality2, ELKS70STATUS status)
{
    mMin[0] = min1;
    mMax[0] = max1;
    mQuality[0] = quality1;
    mMin[1] = min2;
    mMax[1] = max2;
    mQuality[1] = quality2;
    mStatus = status;
}

wxString LKS70Sensor::getLKS70Status(ELKS70STATUS const& status)
{
    // There is no default case, so a compiler can warn about an enumerator without a text. A
    // number outside the enumeration, which a status byte from a frame can hold, falls through to
    // the formatted text below.
    switch (status)
    {
    case ELKS70STATUS::LKS70_NONE: return "No status";
    case ELKS70STATUS::LKS70_OK: return "OK";
    case ELKS70STATUS::LKS70_NOT_FOUND: return "Sensor not found";
    case ELKS70STATUS::LKS70_NO_MEASUREMENT: return "No measurement received";
    case ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT: return "Measurement too old";
    case ELKS70STATUS::LKS70_MEASUREMENT_ERROR: return "Measuring error";
    case ELKS70STATUS::LKS70_QUALITY_TOO_LOW: return "Quality below minimum";
    case ELKS70STATUS::LKS70_OUT_OF_RANGE: return "Distance out of measuring range";
    case ELKS70STATUS::LKS70_STATUS_NOT_OK: return "Sensor status not OK";
    case ELKS70STATUS::LKS70_MASTER_VALUE_OUT_OF_TOLERANCE: return "Master min/max out of tolerance";
    case ELKS70STATUS::LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE: return "Slave min/max out of tolerance";
    case ELKS70STATUS::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE: return "Master/slave difference out of tolerance";
    }
    return wxString::Format("Unknown LKS-70 status %d", static_cast<int>(status));
}

} // namespace Sensors
