#pragma once

#include <linux/can.h>

#include <string>

namespace SocketCan {

// The CAN controller's fault confinement state, as its error frames report it.
enum class ControllerState
{
    ErrorActive,
    ErrorWarning,
    ErrorPassive,
    BusOff,
};

// "error-active", "error-warning", "error-passive", "bus-off"
const char* controllerStateName(ControllerState state);

struct BusCondition
{
    ControllerState state = ControllerState::ErrorActive;
    // Our frames went unacknowledged: no other node on the bus, or a wrong bitrate.
    bool noAck = false;

    bool operator==(const BusCondition& other) const { return state == other.state && noAck == other.noAck; }
    bool operator!=(const BusCondition& other) const { return !(*this == other); }
};

// The bus condition from the controller's error frames (linux/can/error.h), without
// a socket. Each call returns the text of the record for a change ("" for none):
// the new condition, as "error-passive, no acknowledgement (...)".
class BusConditionTracker
{
public:
    std::string onErrorFrame(const can_frame& frame);
    // A frame from another node: somebody on the bus acknowledges.
    std::string onPeerFrame();
    // A controller that was stopped (interface down, reopened) starts error-active; no record.
    void reset() { mCondition = BusCondition{}; }
    BusCondition condition() const { return mCondition; }

private:
    std::string change(const BusCondition& next, const char* why);

    BusCondition mCondition;
};

} // namespace SocketCan
