#pragma once

#include "zysensors/CanFrame.h"

#include <cmath>
#include <cstdint>
#include <limits>

// The 8-byte protocol message and how the library frames it on the CAN bus.
//
// Message (both directions):
//   byte 0  kind: QUILO_KIND_HEARTBEAT, QUILO_KIND_VALUE or QUILO_KIND_ACK
//   byte 1  value number
//   byte 2  0; in an acknowledgement 1 = ok, 0 = not ok
//   byte 3  flags: bit 0 not the heartbeat, bit 1 not a request, bit 2 expects an
//           ack, bits 3-4 payload length - 1, bits 5-6 number class (bits 3-6
//           together are the type code), bit 7 0; 0 in an acknowledgement
//   4 to 7  payload, little-endian, unused bytes 0
//
// CAN framing: one frame of 8 data bytes with a 29-bit identifier; the low 8 bits
// of the identifier are the protocol device's id (the protocol node's sensor id).
//   node -> controller:  QUILO_CAN_ID_TO_CONTROLLER + id
//   controller -> node:  QUILO_CAN_ID_FROM_CONTROLLER + id
// Both ranges lie outside the 11-bit identifiers of CANopen devices on the same bus.
namespace QuiloProtocol {

constexpr unsigned QUILO_MESSAGE_SIZE = 8;

constexpr unsigned char QUILO_KIND_HEARTBEAT = 0;
constexpr unsigned char QUILO_KIND_VALUE = 2;
constexpr unsigned char QUILO_KIND_ACK = 3; // controller -> node only

constexpr unsigned char QUILO_FLAG_NOT_HEARTBEAT = 0x01;
constexpr unsigned char QUILO_FLAG_NOT_REQUEST = 0x02;
constexpr unsigned char QUILO_FLAG_EXPECTS_ACK = 0x04;

constexpr std::uint32_t QUILO_CAN_ID_TO_CONTROLLER = 0x1F100000u;
constexpr std::uint32_t QUILO_CAN_ID_FROM_CONTROLLER = 0x1F200000u;

// Truncates toward zero into the integer's range: converting an out-of-range
// double directly would be undefined. NaN gives 0.
template <typename Int>
Int saturatingTruncate(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    // hi as a double may round up past the maximum (64 bits), so compare with >=.
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (value <= lo)
        return std::numeric_limits<Int>::min();
    if (value >= hi)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// The nearest float, as IEEE-754 rounding gives it, without the undefined
// conversion of a double beyond the float range.
float nearestFloat(double value);

// Encodes a value by its type code (no jitter): integer codes truncate toward zero
// through the intermediate integer of their row (values beyond it saturate, NaN is
// 0), code 11 rounds to the nearest float. Writes 4 payload bytes (unused ones 0)
// and the length; false with length 0 for a code without an encoding.
bool EncodePayload(double value, unsigned short typeCode, unsigned char payload[4], unsigned char& length);

// A decoded message.
struct QuiloMessage
{
    unsigned char kind = 0;
    unsigned char number = 0;
    unsigned char flags = 0;
    bool isRequest = false;  // flag bit 1 clear (never for the heartbeat)
    bool expectsAck = false; // flag bit 2
    bool ackOk = false;      // acknowledgements: byte 2
    unsigned short typeCode = 0;
    unsigned char payloadLength = 0;
    bool hasValue = false;   // the payload decoded by the type code
    double value = 0.0;
};

// False for a null pointer or an unknown kind. A value message whose type code has
// no encoding parses with hasValue false.
bool ParseMessage(const unsigned char* message, QuiloMessage& parsed);

// The messages a drilling controller sends.
void BuildValueMessage(unsigned char number, unsigned short typeCode, double value,
                       unsigned char message[QUILO_MESSAGE_SIZE]);
void BuildAckMessage(unsigned char number, bool ok, unsigned char message[QUILO_MESSAGE_SIZE]);

// A message as a CAN frame of protocol device `deviceId`, in either direction.
_TGENERIC_CAN_FRAME MakeFrame(std::uint32_t directionBase, unsigned char deviceId,
                              const unsigned char message[QUILO_MESSAGE_SIZE]);
// True when the frame is a protocol frame of that direction; gives the device id.
bool IsProtocolFrame(const _TGENERIC_CAN_FRAME& frame, std::uint32_t directionBase, unsigned char& deviceId);

} // namespace QuiloProtocol
