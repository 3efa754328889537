#pragma once

#include <linux/can.h>

#include <string>

namespace SocketCan {

// The CAN controller's fault confinement state, as its error frames and the
// kernel's netlink report it; Unknown where neither can be read.
enum class ControllerState
{
    ErrorActive,
    ErrorWarning,
    ErrorPassive,
    BusOff,
    Unknown,
};

// "error-active", "error-warning", "error-passive", "bus-off", "unknown"
const char* controllerStateName(ControllerState state);

// The controller's transmit and receive error counters, where it reports them.
struct ErrorCounters
{
    bool known = false;
    unsigned tx = 0;
    unsigned rx = 0;
};

struct BusCondition
{
    ControllerState state = ControllerState::ErrorActive;
    // Our frames went unacknowledged: no other node on the bus, or a wrong bitrate.
    bool noAck = false;

    bool operator==(const BusCondition& other) const { return state == other.state && noAck == other.noAck; }
    bool operator!=(const BusCondition& other) const { return !(*this == other); }
};

// Frames the controller itself lost, from a controller error frame's data[1].
struct ControllerLosses
{
    bool rx = false; // CAN_ERR_CRTL_RX_OVERFLOW
    bool tx = false; // CAN_ERR_CRTL_TX_OVERFLOW
};
ControllerLosses controllerLosses(const can_frame& errorFrame);

// The bus condition from the controller's error frames (linux/can/error.h), without
// a socket. Each call returns the text of the record for a change ("" for none):
// the new condition, as "error-passive, no acknowledgement (...)". The error
// counters change with no record.
class BusConditionTracker
{
public:
    std::string onErrorFrame(const can_frame& frame);
    // A frame from another node: somebody on the bus acknowledges.
    std::string onPeerFrame();
    // The state the kernel keeps for the controller, read when the bus state cannot
    // be followed by error frames (bus-off, a restarted controller). A record when
    // it differs, naming `why`.
    std::string onKernelState(ControllerState state, const ErrorCounters& counters, const char* why);
    // A controller that was stopped (interface down, reopened) starts again in the
    // given state; no record.
    void reset(ControllerState state = ControllerState::ErrorActive, const ErrorCounters& counters = {})
    {
        mCondition = BusCondition{state, false};
        mCounters = counters;
    }
    BusCondition condition() const { return mCondition; }
    ErrorCounters counters() const { return mCounters; }

private:
    std::string change(const BusCondition& next, const char* why);

    BusCondition mCondition;
    ErrorCounters mCounters;
};

} // namespace SocketCan
