/*
 * Builds and parses the 8-byte Quilo messages and wraps them in extended CAN frames. Byte 0 is the
 * kind, byte 1 the number, byte 2 the acknowledgement result, byte 3 the flags with the type code
 * in bits 3 to 6, and bytes 4 to 7 the payload, lowest byte first. EncodePayload writes values,
 * and ParseMessage reads them through a temporary QuiloValue, so parsing and stored records share
 * one decoder.
 */
#include "zysensors/QuiloMessage.h"

#include "zysensors/QuiloValue.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace QuiloProtocol {
namespace {

void putLittleEndian(std::uint32_t raw, unsigned char length, unsigned char* payload)
{
    for (unsigned char i = 0; i < length; ++i)
        payload[i] = static_cast<unsigned char>(raw >> (8 * i));
}

} // namespace

// Casting a finite double beyond the float range is undefined in C++, so that range is rounded by
// hand. 3.5e38 lies past the halfway point and becomes infinity, while a value just above FLT_MAX
// becomes FLT_MAX. NaN and infinities go through the plain cast.
float nearestFloat(double value)
{
    // Halfway between FLT_MAX and the next power of two: from here on, infinity.
    constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX))
    {
        const float magnitude = std::fabs(value) >= overflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return value < 0.0 ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
}

// An unknown type returns false with length 0 and a zeroed payload. Unused payload bytes are zero
// for the known types too.
bool EncodePayload(double value, unsigned short typeCode, unsigned char payload[4], unsigned char& length)
{
    std::memset(payload, 0, 4);
    length = static_cast<unsigned char>(QuiloPayloadLength(typeCode));
    std::uint32_t raw = 0;
    switch (typeCode)
    {
    case QUILO_TYPE_UINT8:
    case QUILO_TYPE_INT8:
        // The value goes through a wider signed type and the mask keeps the low byte, so an
        // integer result of 300 leaves as 44 and -1 as 0xFF.
        raw = static_cast<std::uint16_t>(saturatingTruncate<std::int16_t>(value)) & 0xFFu;
        break;
    case QUILO_TYPE_UINT16:
        raw = static_cast<std::uint32_t>(saturatingTruncate<std::int32_t>(value)) & 0xFFFFu;
        break;
    case QUILO_TYPE_INT16:
        raw = static_cast<std::uint16_t>(saturatingTruncate<std::int16_t>(value));
        break;
    case QUILO_TYPE_UINT32:
        raw = static_cast<std::uint32_t>(static_cast<std::uint64_t>(saturatingTruncate<std::int64_t>(value)));
        break;
    case QUILO_TYPE_INT32:
        raw = static_cast<std::uint32_t>(saturatingTruncate<std::int32_t>(value));
        break;
    case QUILO_TYPE_FLOAT32:
    {
        const float f = nearestFloat(value);
        // Copies the bit pattern of the float; a cast would convert its value to an integer.
        std::memcpy(&raw, &f, sizeof raw);
        break;
    }
    default:
        return false;
    }
    putLittleEndian(raw, length, payload);
    return true;
}

// Reads up to 8 bytes, so a non-null message must be that long. Null leaves parsed untouched,
// while an unknown kind returns false with kind, number and flags already filled in. True does not
// promise a value: an unsupported type code still returns true with hasValue false, which callers
// must check.
bool ParseMessage(const unsigned char* message, QuiloMessage& parsed)
{
    if (message == nullptr)
        return false;
    parsed = QuiloMessage();
    parsed.kind = message[0];
    parsed.number = message[1];
    parsed.flags = message[3];
    switch (parsed.kind)
    {
    case QUILO_KIND_ACK:
        // Acknowledgements return here, so their type code and value keep the defaults of a new
        // QuiloMessage.
        parsed.ackOk = message[2] == 1;
        return true;
    case QUILO_KIND_HEARTBEAT:
    case QUILO_KIND_VALUE:
        break;
    default:
        return false;
    }
    // A heartbeat is never a request, whatever its flag byte says (an all-zero one has bit 1 clear).
    parsed.isRequest = parsed.kind != QUILO_KIND_HEARTBEAT && (parsed.flags & QUILO_FLAG_NOT_REQUEST) == 0;
    parsed.expectsAck = (parsed.flags & QUILO_FLAG_EXPECTS_ACK) != 0;
    parsed.typeCode = static_cast<unsigned short>((parsed.flags >> 3) & 0x0F);
    parsed.payloadLength = static_cast<unsigned char>(QuiloPayloadLength(parsed.typeCode));
    QuiloValue decoder(parsed.typeCode, parsed.number, QUILO_INTERVAL_NONE, QUILO_LIFETIME_UNLIMITED);
    parsed.hasValue = decoder.SetValueFromArray(message + 4, parsed.payloadLength);
    parsed.value = decoder.GetValue();
    return true;
}

// Number 0 is reserved for the heartbeat, and other numbers make a value message. An unknown type
// code still yields a message, with a zero payload. Type code 5 is stored in the flags as 0x28,
// and ParseMessage shifts it back to 5.
void BuildValueMessage(unsigned char number, unsigned short typeCode, double value,
                       unsigned char message[QUILO_MESSAGE_SIZE])
{
    std::memset(message, 0, QUILO_MESSAGE_SIZE);
    unsigned char length = 0;
    EncodePayload(value, typeCode, message + 4, length);
    const bool heartbeat = number == 0;
    message[0] = heartbeat ? QUILO_KIND_HEARTBEAT : QUILO_KIND_VALUE;
    message[1] = number;
    const unsigned char lowBits = heartbeat ? QUILO_FLAG_NOT_REQUEST : QUILO_FLAG_NOT_HEARTBEAT | QUILO_FLAG_NOT_REQUEST;
    message[3] = static_cast<unsigned char>(lowBits | ((typeCode & 0x0F) << 3));
}

void BuildAckMessage(unsigned char number, bool ok, unsigned char message[QUILO_MESSAGE_SIZE])
{
    std::memset(message, 0, QUILO_MESSAGE_SIZE);
    message[0] = QUILO_KIND_ACK;
    message[1] = number;
    message[2] = ok ? 1 : 0;
}

_TGENERIC_CAN_FRAME MakeFrame(std::uint32_t directionBase, unsigned char deviceId,
                              const unsigned char message[QUILO_MESSAGE_SIZE])
{
    _TGENERIC_CAN_FRAME frame;
    // The device id fills the low byte of the identifier, so directionBase must have that byte
    // clear for IsProtocolFrame to split the two again.
    frame.identifier = directionBase + deviceId;
    frame.extendedId = 1;
    frame.remoteRequest = 0;
    frame.dataLength = QUILO_MESSAGE_SIZE;
    std::memcpy(frame.data, message, QUILO_MESSAGE_SIZE);
    return frame;
}

// Does not look at the data length, so a caller must check it before reading the message bytes.
bool IsProtocolFrame(const _TGENERIC_CAN_FRAME& frame, std::uint32_t directionBase, unsigned char& deviceId)
{
    if (frame.extendedId != 1 || (frame.identifier & ~0xFFu) != directionBase)
        return false;
    deviceId = static_cast<unsigned char>(frame.identifier & 0xFFu);
    return true;
}

} // namespace QuiloProtocol
