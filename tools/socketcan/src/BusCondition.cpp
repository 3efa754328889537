#include "socketcan/BusCondition.h"

#include <linux/can/error.h>

namespace SocketCan {

const char* controllerStateName(ControllerState state)
{
    switch (state)
    {
    case ControllerState::ErrorActive: return "error-active";
    case ControllerState::ErrorWarning: return "error-warning";
    case ControllerState::ErrorPassive: return "error-passive";
    case ControllerState::BusOff: return "bus-off";
    case ControllerState::Unknown: break;
    }
    return "unknown";
}

ControllerLosses controllerLosses(const can_frame& errorFrame)
{
    ControllerLosses losses;
    if ((errorFrame.can_id & CAN_ERR_CRTL) && errorFrame.can_dlc >= 2)
    {
        losses.rx = (errorFrame.data[1] & CAN_ERR_CRTL_RX_OVERFLOW) != 0;
        losses.tx = (errorFrame.data[1] & CAN_ERR_CRTL_TX_OVERFLOW) != 0;
    }
    return losses;
}

std::string BusConditionTracker::onErrorFrame(const can_frame& frame)
{
    BusCondition next = mCondition;
    const canid_t what = frame.can_id;
    const char* why = nullptr;
    if (what & CAN_ERR_RESTARTED)
    {
        next = BusCondition{};
        why = "controller restarted";
    }
    // The kernel reports every state change below bus-off with the bits of the new
    // state, so the bits set the state, down as well as up.
    if ((what & CAN_ERR_CRTL) && frame.can_dlc >= 2)
    {
        const __u8 controller = frame.data[1];
        if (controller & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
            next.state = ControllerState::ErrorPassive;
        else if (controller & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
            next.state = ControllerState::ErrorWarning;
        else if (controller & CAN_ERR_CRTL_ACTIVE)
        {
            // The error counters fell, so frames are being acknowledged again.
            next.state = ControllerState::ErrorActive;
            next.noAck = false;
        }
    }
    if (what & CAN_ERR_BUSOFF)
        next.state = ControllerState::BusOff;
    // Many controllers report a missing acknowledgement only as a bus error located
    // in the ACK slot, without CAN_ERR_ACK.
    const bool ackSlot = (what & CAN_ERR_PROT) && (what & CAN_ERR_BUSERROR) && frame.can_dlc >= 4 &&
                         frame.data[3] == CAN_ERR_PROT_LOC_ACK;
    if ((what & CAN_ERR_ACK) || ackSlot)
        next.noAck = true;
    if ((what & CAN_ERR_CNT) && frame.can_dlc >= 8)
        mCounters = ErrorCounters{true, frame.data[6], frame.data[7]};
    else if (next.state != mCondition.state)
        // A change reported without the counters leaves the old ones wrong.
        mCounters = ErrorCounters{};
    return change(next, why);
}

std::string BusConditionTracker::onPeerFrame()
{
    BusCondition next = mCondition;
    next.noAck = false;
    return change(next, nullptr);
}

std::string BusConditionTracker::onKernelState(ControllerState state, const ErrorCounters& counters, const char* why)
{
    mCounters = counters;
    BusCondition next = mCondition;
    next.state = state;
    if (state == ControllerState::ErrorActive)
        next.noAck = false;
    return change(next, why);
}

std::string BusConditionTracker::change(const BusCondition& next, const char* why)
{
    if (next == mCondition)
        return "";
    mCondition = next;
    std::string text = controllerStateName(next.state);
    if (next.noAck)
        text += ", no acknowledgement (no other node on the bus, or a wrong bitrate)";
    if (why != nullptr)
        text += std::string(" (") + why + ")";
    return text;
}

} // namespace SocketCan
