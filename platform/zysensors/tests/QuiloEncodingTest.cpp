/*
 * Pins the byte layout of the Quilo protocol from the inside out. The first two tests cover single
 * payloads: a number is encoded for a type code, then decoded by a QuiloValue set to the same
 * type, and broken input must change nothing. The next one covers whole 8-byte messages, built and
 * parsed, and the last one the CAN frame that carries such a message with its device id. Expected
 * bytes are written out literally, so an error made alike in both directions still shows.
 */
#include "zysensors/QuiloMessage.h"
#include "zysensors/QuiloValue.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

using namespace QuiloProtocol;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes encode(double value, unsigned short type)
{
    // Four bytes hold the largest payload; only the first length bytes are returned, because
    // shorter types need not fill the rest.
    unsigned char payload[4];
    unsigned char length = 0;
    EncodePayload(value, type, payload, length);
    return Bytes(payload, payload + length);
}

} // namespace

TEST(QuiloEncoding, DecodingInvertsEncodingForEveryTypeCodeAtItsLimits)
{
    // The receiving side must give back exactly what the wire carries, signedness and byte order included.
    struct Case
    {
        unsigned short type;
        double value;
        Bytes bytes;
        // Separate from value because encoding can lose information: fractions are cut off, and
        // numbers outside the range come back changed.
        double decoded;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fractions are cut toward zero, so -2.7 becomes -2, sent as 0xFE. Out-of-range input differs
    // by type: -1 as UINT8 wraps to 0xFF and reads back as 255, and 255 as INT8 reads back as -1,
    // while 40000 as INT16 stops at 32767 and -1e12 as INT32 at the lowest value. 90.01 has no
    // exact float, so the expected result is the nearest float and not the double.
    const std::vector<Case> cases = {
        {QUILO_TYPE_UINT8, 0.0, {0x00}, 0.0},
        {QUILO_TYPE_UINT8, 255.0, {0xFF}, 255.0},
        {QUILO_TYPE_UINT8, -1.0, {0xFF}, 255.0},
        {QUILO_TYPE_UINT8, 2.7, {0x02}, 2.0},
        {QUILO_TYPE_UINT8, nan, {0x00}, 0.0},
        {QUILO_TYPE_UINT16, 0.0, {0x00, 0x00}, 0.0},
        {QUILO_TYPE_UINT16, 32767.0, {0xFF, 0x7F}, 32767.0},
        {QUILO_TYPE_UINT16, 65535.0, {0xFF, 0xFF}, 65535.0},
        {QUILO_TYPE_UINT16, -2.0, {0xFE, 0xFF}, 65534.0},
        {QUILO_TYPE_UINT32, 0.0, {0x00, 0x00, 0x00, 0x00}, 0.0},
        {QUILO_TYPE_UINT32, 2147483647.0, {0xFF, 0xFF, 0xFF, 0x7F}, 2147483647.0},
        {QUILO_TYPE_UINT32, 4294967295.0, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
        {QUILO_TYPE_UINT32, 1.9, {0x01, 0x00, 0x00, 0x00}, 1.0},
        {QUILO_TYPE_INT8, 0.0, {0x00}, 0.0},
        {QUILO_TYPE_INT8, 127.0, {0x7F}, 127.0},
        {QUILO_TYPE_INT8, -128.0, {0x80}, -128.0},
        {QUILO_TYPE_INT8, 255.0, {0xFF}, -1.0},
        {QUILO_TYPE_INT8, -2.7, {0xFE}, -2.0},
        {QUILO_TYPE_INT16, 32767.0, {0xFF, 0x7F}, 32767.0},
        {QUILO_TYPE_INT16, -32768.0, {0x00, 0x80}, -32768.0},
        {QUILO_TYPE_INT16, -1.5, {0xFF, 0xFF}, -1.0},
        {QUILO_TYPE_INT16, 40000.0, {0xFF, 0x7F}, 32767.0}, // beyond the range: saturates
        {QUILO_TYPE_INT32, 0.0, {0x00, 0x00, 0x00, 0x00}, 0.0},
        {QUILO_TYPE_INT32, 2147483647.0, {0xFF, 0xFF, 0xFF, 0x7F}, 2147483647.0},
        {QUILO_TYPE_INT32, -2147483648.0, {0x00, 0x00, 0x00, 0x80}, -2147483648.0},
        {QUILO_TYPE_INT32, -2.7, {0xFE, 0xFF, 0xFF, 0xFF}, -2.0},
        {QUILO_TYPE_INT32, 115000000.0, {0xC0, 0xC2, 0xDA, 0x06}, 115000000.0},
        {QUILO_TYPE_INT32, -1e12, {0x00, 0x00, 0x00, 0x80}, -2147483648.0},
        {QUILO_TYPE_FLOAT32, 0.0, {0x00, 0x00, 0x00, 0x00}, 0.0},
        {QUILO_TYPE_FLOAT32, 90.0, {0x00, 0x00, 0xB4, 0x42}, 90.0},
        {QUILO_TYPE_FLOAT32, 90.01, {0x1F, 0x05, 0xB4, 0x42}, static_cast<float>(90.01)},
        {QUILO_TYPE_FLOAT32, 1.23456789, {0x52, 0x06, 0x9E, 0x3F}, static_cast<float>(1.23456789)},
        {QUILO_TYPE_FLOAT32, -2.5, {0x00, 0x00, 0x20, 0xC0}, -2.5},
        {QUILO_TYPE_FLOAT32, FLT_MAX, {0xFF, 0xFF, 0x7F, 0x7F}, FLT_MAX},
        {QUILO_TYPE_FLOAT32, -FLT_MAX, {0xFF, 0xFF, 0x7F, 0xFF}, -FLT_MAX},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
        const Bytes bytes = encode(c.value, c.type);
        EXPECT_EQ(bytes, c.bytes);
        // The receiver checks the length against the type, so encoder and length table must agree
        // before decoding makes sense.
        ASSERT_EQ(bytes.size(), QuiloPayloadLength(c.type));

        QuiloValue decoder;
        // A number that no case decodes to, so a decoder that reports success without storing
        // anything is caught.
        decoder.SetValue(-12345.0);
        decoder.SetValueType(c.type);
        EXPECT_TRUE(decoder.SetValueFromArray(bytes.data(), static_cast<unsigned short>(bytes.size())));
        EXPECT_EQ(decoder.GetValue(), c.decoded);
    }
}

TEST(QuiloEncoding, BadLengthsAndTypeCodesWithoutEncodingLeaveTheValueAlone)
{
    // A broken message must neither read past its bytes nor change the record (ASan watches the reads).
    struct Case
    {
        unsigned short type;
        unsigned short length;
    };
    // The first two rows pair types that have an encoding with a wrong length, both too short and
    // too long. The last row uses type codes without an encoding, which must fail whatever the
    // length.
    const std::vector<Case> cases = {
        {QUILO_TYPE_INT32, 5},   {QUILO_TYPE_INT32, 2},   {QUILO_TYPE_FLOAT32, 3}, {QUILO_TYPE_FLOAT32, 255},
        {QUILO_TYPE_UINT8, 0},   {QUILO_TYPE_UINT8, 2},   {QUILO_TYPE_INT16, 1},   {QUILO_TYPE_UINT32, 65535},
        {2, 3}, {6, 3}, {8, 1}, {9, 2}, {10, 3}, {12, 4}, {15, 4}, {0xFFFF, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.length);
        // Exactly `length` bytes on the heap, so a read beyond them is caught.
        std::vector<unsigned char> bytes(c.length, 0x5A);
        QuiloValue v;
        v.SetValueType(c.type);
        v.SetValue(42.5);
        // Length 0 goes in with a null pointer, so the refusal must come before the first byte is
        // read.
        EXPECT_FALSE(v.SetValueFromArray(bytes.empty() ? nullptr : bytes.data(), c.length));
        EXPECT_EQ(v.GetValue(), 42.5);
        EXPECT_EQ(v.GetValueType(), c.type);
    }
    QuiloValue v(QUILO_TYPE_INT32, 2, -1, -1);
    v.SetValue(7.0);
    // The length is right for INT32 here, so only the null pointer can cause the refusal.
    EXPECT_FALSE(v.SetValueFromArray(nullptr, 4));
    EXPECT_EQ(v.GetValue(), 7.0);

    // Filled with non-zero bytes and an impossible length to show that a failed encode clears
    // both. A caller that goes on to copy the payload sends zeros and not leftovers.
    unsigned char payload[4] = {1, 2, 3, 4};
    unsigned char length = 9;
    EXPECT_FALSE(EncodePayload(1.0, 6, payload, length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Bytes(payload, payload + 4), Bytes(4, 0));
}

TEST(QuiloEncoding, MessagesOfBothSidesBuildAndParse)
{
    // A simulated controller reads the node's messages and writes its own with these helpers.
    unsigned char m[QUILO_MESSAGE_SIZE];

    // Byte 0 is the kind, byte 1 the value number, byte 3 the flags, and the payload starts at
    // byte 4. The type code sits above the low three flag bits: UINT16 is 1, and 1 shifted left by
    // 3 plus 2 gives 0x0A. The heartbeat has kind 0, unlike the value below.
    BuildValueMessage(QUILO_VALUE_wHeartbeatStatus, QUILO_TYPE_UINT16, 0.0, m);
    EXPECT_EQ(Bytes(m, m + 8), (Bytes{0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}));

    // Value number 40 is 0x28. FLOAT32 is type 11, so the flags are 88 plus 3, which is 0x5B.
    BuildValueMessage(QUILO_VALUE_rKorvexLength, QUILO_TYPE_FLOAT32, 90.0, m);
    EXPECT_EQ(Bytes(m, m + 8), (Bytes{0x02, 0x28, 0x00, 0x5B, 0x00, 0x00, 0xB4, 0x42}));

    // An ack repeats the number it answers, here 34 or 0x22, and carries the result in byte 2: 0
    // for refused, 1 for accepted.
    BuildAckMessage(QUILO_VALUE_byDepthCalibration, false, m);
    EXPECT_EQ(Bytes(m, m + 8), (Bytes{0x03, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    struct Case
    {
        const char* name;
        Bytes message;
        bool parses;
        QuiloMessage expected;
    };
    auto msg = [](unsigned char kind, unsigned char number, unsigned char flags, bool request, bool ack,
                  bool ackOk, unsigned short type, unsigned char length, bool hasValue, double value) {
        QuiloMessage q;
        q.kind = kind;
        q.number = number;
        q.flags = flags;
        q.isRequest = request;
        q.expectsAck = ack;
        q.ackOk = ackOk;
        q.typeCode = type;
        q.payloadLength = length;
        q.hasValue = hasValue;
        q.value = value;
        return q;
    };
    // In these cases flag 0x02 marks a message that brings a value, and a message without it is a
    // request: 0x59 is type 11 with 0x02 clear. Kind 0 is exempt, so the all-zero heartbeat is no
    // request. Flag 0x04, set in 0x07, asks for an ack. A type code without encoding still parses,
    // but with length 0 and no value, so its bytes 1 to 4 are ignored.
    const std::vector<Case> cases = {
        {"calibration command expecting an ack", {0x02, 0x22, 0x00, 0x07, 0x01, 0, 0, 0}, true,
         msg(2, 34, 0x07, false, true, false, 0, 1, true, 1.0)},
        {"save-hole-level request", {0x02, 0x29, 0x00, 0x59, 0, 0, 0, 0}, true,
         msg(2, 41, 0x59, true, false, false, 11, 4, true, 0.0)},
        {"heartbeat", {0x00, 0x00, 0x00, 0x0A, 0x05, 0x00, 0, 0}, true,
         msg(0, 0, 0x0A, false, false, false, 1, 2, true, 5.0)},
        {"all-zero heartbeat: never a request", {0, 0, 0, 0, 0, 0, 0, 0}, true,
         msg(0, 0, 0x00, false, false, false, 0, 1, true, 0.0)},
        {"positive ack", {0x03, 0x10, 0x01, 0x00, 0, 0, 0, 0}, true,
         msg(3, 16, 0, false, false, true, 0, 0, false, 0.0)},
        {"type code without encoding", {0x02, 0x07, 0x00, 0x13, 1, 2, 3, 4}, true,
         msg(2, 7, 0x13, false, false, false, 2, 0, false, 0.0)},
        {"unknown kind", {0x05, 0x01, 0, 0, 0, 0, 0, 0}, false, QuiloMessage()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuiloMessage parsed;
        ASSERT_EQ(ParseMessage(c.message.data(), parsed), c.parses);
        // After a refusal only the return value is checked; what the output then holds is left
        // open.
        if (!c.parses)
            continue;
        EXPECT_EQ(parsed.kind, c.expected.kind);
        EXPECT_EQ(parsed.number, c.expected.number);
        EXPECT_EQ(parsed.flags, c.expected.flags);
        EXPECT_EQ(parsed.isRequest, c.expected.isRequest);
        EXPECT_EQ(parsed.expectsAck, c.expected.expectsAck);
        EXPECT_EQ(parsed.ackOk, c.expected.ackOk);
        EXPECT_EQ(parsed.typeCode, c.expected.typeCode);
        EXPECT_EQ(parsed.payloadLength, c.expected.payloadLength);
        EXPECT_EQ(parsed.hasValue, c.expected.hasValue);
        EXPECT_EQ(parsed.value, c.expected.value);
    }
    QuiloMessage parsed;
    EXPECT_FALSE(ParseMessage(nullptr, parsed));
}

TEST(QuiloEncoding, ProtocolFramesCarryTheDeviceIdInAnExtendedIdentifier)
{
    // The identifier scheme keeps the two directions and the devices apart.
    unsigned char m[QUILO_MESSAGE_SIZE];
    BuildAckMessage(16, true, m);
    const _TGENERIC_CAN_FRAME f = MakeFrame(QUILO_CAN_ID_FROM_CONTROLLER, 91, m);
    // The low byte is the device id, 91 being 0x5B, and the bits above it name the direction. The
    // number needs more than the 11 bits of a standard identifier, hence the extended flag.
    EXPECT_EQ(f.identifier, 0x1F20005Bu);
    EXPECT_EQ(f.extendedId, 1u);
    EXPECT_EQ(f.remoteRequest, 0u);
    EXPECT_EQ(f.dataLength, 8u);
    EXPECT_EQ(Bytes(f.data, f.data + 8), Bytes(m, m + 8));

    unsigned char id = 0;
    EXPECT_TRUE(IsProtocolFrame(f, QUILO_CAN_ID_FROM_CONTROLLER, id));
    EXPECT_EQ(id, 91u);
    // Same device, other direction: the id alone must not be enough, or a node would take its own
    // kind of messages for the controller's.
    EXPECT_FALSE(IsProtocolFrame(f, QUILO_CAN_ID_TO_CONTROLLER, id));
    // Only the flag changes while the identifier keeps its value, so the check has to look at the
    // flag itself.
    _TGENERIC_CAN_FRAME standard = f;
    standard.extendedId = 0;
    EXPECT_FALSE(IsProtocolFrame(standard, QUILO_CAN_ID_FROM_CONTROLLER, id));
}
