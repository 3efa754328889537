// Enumerator names for googletest's messages. Each switch lists every enumerator
// and has no default, so -Wswitch reports one that was added without its name.

#include "zysensors/CanFaults.h"
#include "zysensors/CanFrame.h"
#include "zysensors/LKS70Sensor.h"
#include "zysensors/PrintEnumerator.h"
#include "zysensors/QuiloValue.h"
#include "zysensors/Sensor.h"

namespace Sensors {

namespace {

// Depends on the exact enumerator, so a status that matches none of the cases leaves the switch
// and gives nullptr instead of a name.
const char* nameOf(ELKS70STATUS status)
{
    switch (status)
    {
    case ELKS70STATUS::LKS70_NONE: return "LKS70_NONE";
    case ELKS70STATUS::LKS70_OK: return "LKS70_OK";
    case ELKS70STATUS::LKS70_NOT_FOUND: return "LKS70_NOT_FOUND";
    case ELKS70STATUS::LKS70_NO_MEASUREMENT: return "LKS70_NO_MEASUREMENT";
    case ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT: return "LKS70_MEASUREMENT_TIMEOUT";
    case ELKS70STATUS::LKS70_MEASUREMENT_ERROR: return "LKS70_MEASUREMENT_ERROR";
    case ELKS70STATUS::LKS70_QUALITY_TOO_LOW: return "LKS70_QUALITY_TOO_LOW";
    case ELKS70STATUS::LKS70_OUT_OF_RANGE: return "LKS70_OUT_OF_RANGE";
    case ELKS70STATUS::LKS70_STATUS_NOT_OK: return "LKS70_STATUS_NOT_OK";
    case ELKS70STATUS::LKS70_MASTER_VALUE_OUT_OF_TOLERANCE: return "LKS70_MASTER_VALUE_OUT_OF_TOLERANCE";
    case ELKS70STATUS::LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE: return "LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE";
    case ELKS70STATUS::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE:
        return "LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE";
    }
    // An enumeration can hold a number that has no enumerator. parseLKS70Reading, for one, casts
    // byte 7 of a frame to ELKS70STATUS unchecked, so a test that prints a received reading can
    // get here.
    return nullptr;
}

// The enumerators are unscoped, so their names share the enclosing namespace; the switch still
// works on the parameter's type, and the overload is picked by that type.
const char* nameOf(LKS70ComponentState state)
{
    switch (state)
    {
    case LKS70_COMPONENT_OFFLINE: return "LKS70_COMPONENT_OFFLINE";
    case LKS70_COMPONENT_OPERATIONAL: return "LKS70_COMPONENT_OPERATIONAL";
    case LKS70_COMPONENT_PRE_OPERATIONAL: return "LKS70_COMPONENT_PRE_OPERATIONAL";
    case LKS70_COMPONENT_STOPPED: return "LKS70_COMPONENT_STOPPED";
    case LKS70_COMPONENT_BOOTING: return "LKS70_COMPONENT_BOOTING";
    case LKS70_COMPONENT_OPERATIONAL_WARNING: return "LKS70_COMPONENT_OPERATIONAL_WARNING";
    }
    return nullptr;
}

const char* nameOf(SensorDeviceType type)
{
    switch (type)
    {
    case SENSOR_TYPE_UNKNOWN: return "SENSOR_TYPE_UNKNOWN";
    case SENSOR_TYPE_LKS70: return "SENSOR_TYPE_LKS70";
    case SENSOR_TYPE_LKS70_COMPONENT: return "SENSOR_TYPE_LKS70_COMPONENT";
    case SENSOR_TYPE_QUILO_PROTOCOL: return "SENSOR_TYPE_QUILO_PROTOCOL";
    }
    // Same rule as for the other overloads: nullptr stands for "no enumerator has this value", and
    // a caller must not treat the result as a string without checking it.
    return nullptr;
}

const char* nameOf(CanSendResult result)
{
    switch (result)
    {
    case CanSendResult::Sent: return "Sent";
    case CanSendResult::NoAdapter: return "NoAdapter";
    case CanSendResult::Failed: return "Failed";
    case CanSendResult::InvalidFrame: return "InvalidFrame";
    case CanSendResult::QueueFull: return "QueueFull";
    }
    return nullptr;
}

const char* nameOf(CanFaultAction action)
{
    switch (action)
    {
    case CanFaultAction::None: return "None";
    case CanFaultAction::Drop: return "Drop";
    case CanFaultAction::Fail: return "Fail";
    }
    return nullptr;
}

} // namespace

// googletest finds PrintTo through argument-dependent lookup, so each overload has to stand in the
// namespace of the enumeration it prints. Moved elsewhere, it would be passed over without an
// error and messages would show the value in googletest's default form.
void PrintTo(ELKS70STATUS status, std::ostream* os)
{
    // The number goes along with the name because nameOf can give nullptr, and then only the
    // number tells which value it was.
    printEnumerator(os, "ELKS70STATUS", nameOf(status), static_cast<long long>(status));
}

void PrintTo(LKS70ComponentState state, std::ostream* os)
{
    // No cast is written here: an unscoped enumeration converts to an integer implicitly, which a
    // scoped one does not.
    printEnumerator(os, "LKS70ComponentState", nameOf(state), state);
}

void PrintTo(SensorDeviceType type, std::ostream* os)
{
    printEnumerator(os, "SensorDeviceType", nameOf(type), type);
}

void PrintTo(CanSendResult result, std::ostream* os)
{
    printEnumerator(os, "CanSendResult", nameOf(result), static_cast<long long>(result));
}

void PrintTo(CanFaultAction action, std::ostream* os)
{
    printEnumerator(os, "CanFaultAction", nameOf(action), static_cast<long long>(action));
}

} // namespace Sensors

namespace QuiloProtocol {

// Stands outside the unnamed namespace, unlike the other nameOf overloads, so it has external
// linkage and can be called from other source files that declare it. Renaming it or making it
// local can therefore break code elsewhere. Gives nullptr for a value that is no enumerator.
const char* nameOf(ReturnValue result)
{
    switch (result)
    {
    case ANSWER_RECEIVED_OK: return "ANSWER_RECEIVED_OK";
    case COMMAND_SENT_ACK_OK: return "COMMAND_SENT_ACK_OK";
    case COMMAND_SENT_OK_WAITING_FOR_ACK: return "COMMAND_SENT_OK_WAITING_FOR_ACK";
    case COMMAND_SENT_OK_FINISHED: return "COMMAND_SENT_OK_FINISHED";
    case COMMAND_SENT_OK_NOT_FINISHED: return "COMMAND_SENT_OK_NOT_FINISHED";
    case COMMAND_SENT_FAILED: return "COMMAND_SENT_FAILED";
    case COMMAND_SENT_FATAL_ERROR: return "COMMAND_SENT_FATAL_ERROR";
    case COMMAND_SENT_ACK_TIMEOUT: return "COMMAND_SENT_ACK_TIMEOUT";
    }
    return nullptr;
}

namespace {

// A separate overload set from the one in Sensors: the unqualified nameOf calls in the PrintTo
// functions below are resolved within QuiloProtocol, by the type of the argument.
const char* nameOf(QUILOCommand command)
{
    switch (command)
    {
    case START_DRILL: return "START_DRILL";
    case CALIBRATE_DEPTH: return "CALIBRATE_DEPTH";
    case DISABLE_DRILLING_KORVEX: return "DISABLE_DRILLING_KORVEX";
    case DISABLE_DRILLING_KDR: return "DISABLE_DRILLING_KDR";
    case HOLE_FINISHED: return "HOLE_FINISHED";
    case REQUEST_SAVEHOLE_LEVEL: return "REQUEST_SAVEHOLE_LEVEL";
    case TARGET_UPDATE: return "TARGET_UPDATE";
    }
    return nullptr;
}

const char* nameOf(CommandState state)
{
    switch (state)
    {
    case COMMAND_STATE_RESET: return "COMMAND_STATE_RESET";
    case COMMAND_STATE_FIRST: return "COMMAND_STATE_FIRST";
    case COMMAND_STATE_SECOND: return "COMMAND_STATE_SECOND";
    }
    return nullptr;
}

} // namespace

void PrintTo(ReturnValue result, std::ostream* os)
{
    // printEnumerator needs its namespace spelled out, since this code is in QuiloProtocol, not in
    // Sensors. PrintTo itself has to stay here, beside its enumeration, for googletest to find it.
    Sensors::printEnumerator(os, "ReturnValue", nameOf(result), result);
}

void PrintTo(QUILOCommand command, std::ostream* os)
{
    Sensors::printEnumerator(os, "QUILOCommand", nameOf(command), command);
}

void PrintTo(CommandState state, std::ostream* os)
{
    Sensors::printEnumerator(os, "CommandState", nameOf(state), state);
}

} // namespace QuiloProtocol
