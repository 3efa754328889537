/*
 * Translates LKS70 heartbeats and distance readings to CAN frames and back. The node id travels in
 * the identifier as an offset from a base, and distances travel as signed 24-bit counts, low byte
 * first. The builders and parsers mirror each other, so a change to the layout on one side needs
 * the same change on the other. Nothing is kept between calls, and a parser answers false for a
 * frame that is not its own, so a caller can try one after the other.
 */
#include "zysensors/LKS70Frames.h"

#include <algorithm>
#include <cmath>

namespace Sensors {
namespace {

constexpr unsigned char kNodeIdMask = 0x7F;

// Rounds to the nearest count and holds the result within the count limits, so a distance too
// large to send arrives as the limit.
std::int32_t toCounts(double metres)
{
    // Clamping does not remove a NaN, and converting one to an integer is undefined, so it is sent
    // as 0.
    if (std::isnan(metres))
        return 0;
    const double counts = std::round(metres * kLks70CountsPerMetre);
    // Clamped while still a double: converting an out-of-range double, such as infinity, to an
    // integer is undefined.
    return static_cast<std::int32_t>(std::clamp(counts, double(kLks70DistanceCountMin),
                                                double(kLks70DistanceCountMax)));
}

// Keeps the low 24 bits in two's complement: -2 becomes FE FF FF. The top byte is dropped, so the
// value must fit in 24 signed bits.
void putInt24(std::uint8_t* out, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(bits);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
    out[2] = static_cast<std::uint8_t>(bits >> 16);
}

double getInt24(const std::uint8_t* in)
{
    // Undoes putInt24: FE FF FF gives 16777214, bit 23 is set, and subtracting 16777216 gives -2.
    std::int32_t value = in[0] | (in[1] << 8) | (in[2] << 16);
    if (value & 0x800000)
        value -= 0x1000000;
    // A division gives the double nearest to the metres that were sent.
    return value / kLks70CountsPerMetre;
}

// The node id of a standard data frame at base + id, id 1 to 127.
bool unitOf(const _TGENERIC_CAN_FRAME& frame, std::uint32_t base, std::uint16_t length, unsigned char& nodeId)
{
    // Leaves out the base itself, which would be node 0. A frame longer than needed passes, and
    // its further bytes are ignored.
    if (frame.extendedId || frame.remoteRequest || frame.dataLength < length || frame.identifier <= base ||
        frame.identifier > base + kNodeIdMask)
        return false;
    nodeId = static_cast<unsigned char>(frame.identifier - base);
    return true;
}

} // namespace

// OPERATIONAL_WARNING shares a state with OPERATIONAL, so the warning is lost on the way through a
// heartbeat. OFFLINE has no state to send: the result is false and `state` stays as it was.
bool lks70NmtStateOf(int componentStatus, std::uint8_t& state)
{
    switch (componentStatus)
    {
    case LKS70_COMPONENT_OPERATIONAL:
    case LKS70_COMPONENT_OPERATIONAL_WARNING: state = kLks70NmtOperational; return true;
    case LKS70_COMPONENT_PRE_OPERATIONAL: state = kLks70NmtPreOperational; return true;
    case LKS70_COMPONENT_STOPPED: state = kLks70NmtStopped; return true;
    case LKS70_COMPONENT_BOOTING: state = kLks70NmtBootUp; return true;
    }
    return false;
}

bool lks70ComponentStatusOf(std::uint8_t state, int& componentStatus)
{
    switch (state)
    {
    case kLks70NmtOperational: componentStatus = LKS70_COMPONENT_OPERATIONAL; return true;
    case kLks70NmtPreOperational: componentStatus = LKS70_COMPONENT_PRE_OPERATIONAL; return true;
    case kLks70NmtStopped: componentStatus = LKS70_COMPONENT_STOPPED; return true;
    case kLks70NmtBootUp: componentStatus = LKS70_COMPONENT_BOOTING; return true;
    }
    return false;
}

_TGENERIC_CAN_FRAME makeLKS70Heartbeat(unsigned char nodeId, std::uint8_t nmtState)
{
    // The mask keeps the identifier within the node range: id 200 is sent as 72. Id 0 gives a
    // frame that unitOf refuses.
    return makeCanFrame(kLks70HeartbeatBase + (nodeId & kNodeIdMask), false, {nmtState});
}

_TGENERIC_CAN_FRAME makeLKS70Reading(unsigned char nodeId, const LKS70Reading& reading)
{
    _TGENERIC_CAN_FRAME frame;
    frame.identifier = kLks70ReadingBase + (nodeId & kNodeIdMask);
    frame.dataLength = 8;
    putInt24(frame.data, toCounts(reading.min));
    putInt24(frame.data + 3, toCounts(reading.max));
    frame.data[6] = reading.quality;
    frame.data[7] = static_cast<std::uint8_t>(reading.status);
    return frame;
}

bool parseLKS70Heartbeat(const _TGENERIC_CAN_FRAME& frame, unsigned char& nodeId, int& componentStatus)
{
    // Parsed into locals first, so the caller's variables stay unchanged when the id is good but
    // the state byte is unknown.
    unsigned char id = 0;
    int status = 0;
    // unitOf must come first, as it makes sure that there is a data byte to read.
    if (!unitOf(frame, kLks70HeartbeatBase, 1, id) || !lks70ComponentStatusOf(frame.data[0], status))
        return false;
    nodeId = id;
    componentStatus = status;
    return true;
}

bool parseLKS70Reading(const _TGENERIC_CAN_FRAME& frame, unsigned char& nodeId, LKS70Reading& reading)
{
    if (!unitOf(frame, kLks70ReadingBase, 8, nodeId))
        return false;
    reading.min = getInt24(frame.data);
    reading.max = getInt24(frame.data + 3);
    reading.quality = frame.data[6];
    // Taken as it comes, so a byte that matches no enumerator is passed on; code that switches on
    // the status must expect that.
    reading.status = static_cast<ELKS70STATUS>(frame.data[7]);
    return true;
}

} // namespace Sensors
