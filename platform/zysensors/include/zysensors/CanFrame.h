#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

// One CAN frame as the driver hands it to an adapter. Plain data: nodes fill it
// field by field.
struct _TGENERIC_CAN_FRAME
{
    std::uint32_t identifier = 0;   // 11-bit, or 29-bit when extendedId is 1
    std::uint8_t extendedId = 0;    // flag byte 1: 1 = 29-bit identifier
    std::uint8_t remoteRequest = 0; // flag byte 2: 1 = remote transmission request
    std::uint16_t dataLength = 0;   // number of valid data bytes, 0 to 8
    std::uint8_t data[8] = {};
};

namespace Sensors {

// A frame in one expression. The length is the number of bytes given, so more
// than 8 makes a frame that sending refuses as invalid; only 8 are kept.
inline _TGENERIC_CAN_FRAME makeCanFrame(std::uint32_t identifier, bool extended,
                                        const std::vector<std::uint8_t>& data, bool remote = false)
{
    _TGENERIC_CAN_FRAME frame;
    frame.identifier = identifier;
    frame.extendedId = extended ? 1 : 0;
    frame.remoteRequest = remote ? 1 : 0;
    frame.dataLength = static_cast<std::uint16_t>(data.size());
    std::uint8_t* out = frame.data;
    for (const std::uint8_t byte : data)
        if (out != frame.data + 8)
            *out++ = byte;
    return frame;
}

// Who put a frame on a bus. Observers never get back the frames of their own
// endpoint, which makes a bus a loopback between endpoints.
using CanEndpointId = std::uint32_t;

// The library itself: frames from sendGenCanMsg and QuiloCommProtocol::SendValue,
// and the library's own receiver of controller messages.
constexpr CanEndpointId kCanEndpointHost = 0;

// A frame as it went over a bus.
struct CanBusFrame
{
    std::uint64_t sequence = 0; // 1, 2, 3 ... per bus, in the order of the wire
    std::uint64_t tick = 0;     // SensorManager::getTickCount() when it was sent
    int cuaId = 0;              // adapter number of the bus
    CanEndpointId sender = kCanEndpointHost;
    _TGENERIC_CAN_FRAME frame;
    // Microseconds since the epoch when it was delivered: the frame log's time stamp
    // when a log is open. Set for subscribers only; 0 in the bus's record.
    std::uint64_t wallMicros = 0;
};

enum class CanSendResult : int
{
    Sent = 0,         // on the wire (or silently lost by an injected drop fault)
    NoAdapter = 1,    // nobody serves that adapter number; counted and dropped
    Failed = 2,       // an injected fail fault refused the frame
    InvalidFrame = 3, // null frame or a data length above 8
    QueueFull = 4,    // the bus's transmit queue stayed full; not sent, counted as refused
};

// Prints the name in googletest's messages (found by argument-dependent lookup).
void PrintTo(CanSendResult result, std::ostream* os);

} // namespace Sensors
