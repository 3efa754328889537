#include "zysensors/LKS70Frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Sensors;

namespace {

struct DistanceCase
{
    double sent;
    double received;
};

} // namespace

TEST(LKS70Frames, ReadingCarriesDistancesQualityAndStatus)
{
    const LKS70Reading sent{0.5, 0.52, 90, ELKS70STATUS::LKS70_OUT_OF_RANGE};
    const _TGENERIC_CAN_FRAME frame = makeLKS70Reading(5, sent);
    EXPECT_EQ(frame.identifier, 0x185u);
    EXPECT_EQ(frame.extendedId, 0);
    EXPECT_EQ(frame.dataLength, 8);
    // 5000 and 5200 counts of 0.1 mm, little-endian.
    const std::vector<std::uint8_t> data(frame.data, frame.data + 8);
    // Minimum takes bytes 0 to 2 and maximum bytes 3 to 5, followed by one byte each for quality
    // and status.
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0x88, 0x13, 0x00, 0x50, 0x14, 0x00, 90, 7}));

    unsigned char id = 0;
    LKS70Reading got;
    ASSERT_TRUE(parseLKS70Reading(frame, id, got));
    EXPECT_EQ(id, 5);
    EXPECT_EQ(got.min, 0.5);
    EXPECT_EQ(got.max, 0.52);
    EXPECT_EQ(got.quality, 90);
    EXPECT_EQ(got.status, ELKS70STATUS::LKS70_OUT_OF_RANGE);
}

TEST(LKS70Frames, DistancesRoundToTheFieldAndStopAtItsEnds)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The field is a signed 24-bit count, so it ends at 8388607 and -8388608 counts. 1.23456 is
    // 12345.6 counts, which rounds to 12346 and reads back as 1.2346. Values past an end stop
    // there instead of wrapping to the other sign, and NaN is sent as 0.
    const DistanceCase cases[] = {
        {0.0, 0.0},
        {1.23456, 1.2346},   // to 0.1 mm
        {-0.25, -0.25},      // signed
        {838.8607, 838.8607}, // largest
        {1e6, 838.8607},
        {-838.8608, -838.8608},
        {-1e6, -838.8608},
        {nan, 0.0},
    };
    for (const DistanceCase& c : cases)
    {
        unsigned char id = 0;
        LKS70Reading got;
        // Node id 127 gives identifier 0x1FF, the last one that still counts as a reading.
        ASSERT_TRUE(parseLKS70Reading(makeLKS70Reading(127, {c.sent, c.sent, 0, ELKS70STATUS::LKS70_OK}), id, got));
        EXPECT_EQ(got.min, c.received) << c.sent;
        EXPECT_EQ(got.max, c.received) << c.sent;
    }
}

TEST(LKS70Frames, HeartbeatStatesMapBothWays)
{
    const struct
    {
        int component;
        std::uint8_t state;
        int back;
    } cases[] = {
        {LKS70_COMPONENT_OPERATIONAL, kLks70NmtOperational, LKS70_COMPONENT_OPERATIONAL},
        {LKS70_COMPONENT_OPERATIONAL_WARNING, kLks70NmtOperational, LKS70_COMPONENT_OPERATIONAL},
        {LKS70_COMPONENT_PRE_OPERATIONAL, kLks70NmtPreOperational, LKS70_COMPONENT_PRE_OPERATIONAL},
        {LKS70_COMPONENT_STOPPED, kLks70NmtStopped, LKS70_COMPONENT_STOPPED},
        {LKS70_COMPONENT_BOOTING, kLks70NmtBootUp, LKS70_COMPONENT_BOOTING},
    };
    for (const auto& c : cases)
    {
        std::uint8_t state = 0xEE;
        ASSERT_TRUE(lks70NmtStateOf(c.component, state)) << c.component;
        EXPECT_EQ(state, c.state);
        const _TGENERIC_CAN_FRAME frame = makeLKS70Heartbeat(6, state);
        EXPECT_EQ(frame.identifier, 0x706u);
        EXPECT_EQ(frame.dataLength, 1);
        unsigned char id = 0;
        int component = -1;
        ASSERT_TRUE(parseLKS70Heartbeat(frame, id, component));
        EXPECT_EQ(id, 6);
        EXPECT_EQ(component, c.back);
    }
    // An offline unit has no state to send; a byte that is no state means nothing.
    std::uint8_t state = 0;
    EXPECT_FALSE(lks70NmtStateOf(LKS70_COMPONENT_OFFLINE, state));
    unsigned char id = 0;
    int component = -1;
    EXPECT_FALSE(parseLKS70Heartbeat(makeLKS70Heartbeat(6, 0x06), id, component));
    EXPECT_EQ(component, -1);
}

TEST(LKS70Frames, OtherFramesAreNoUnitFrames)
{
    const _TGENERIC_CAN_FRAME reading = makeLKS70Reading(5, {});
    _TGENERIC_CAN_FRAME shortReading = reading;
    shortReading.dataLength = 7;
    _TGENERIC_CAN_FRAME extended = reading;
    extended.extendedId = 1;
    _TGENERIC_CAN_FRAME remote = reading;
    remote.remoteRequest = 1;
    _TGENERIC_CAN_FRAME noUnit = reading;
    noUnit.identifier = 0x180; // node id 0
    _TGENERIC_CAN_FRAME pastUnits = reading;
    pastUnits.identifier = 0x200; // node id 128 would be TPDO2 of unit 0
    _TGENERIC_CAN_FRAME emptyHeartbeat = makeLKS70Heartbeat(5, kLks70NmtOperational);
    emptyHeartbeat.dataLength = 0;

    for (const _TGENERIC_CAN_FRAME& f : {shortReading, extended, remote, noUnit, pastUnits, emptyHeartbeat})
    {
        unsigned char id = 0;
        LKS70Reading r;
        int component = 0;
        EXPECT_FALSE(parseLKS70Reading(f, id, r)) << std::hex << f.identifier;
        EXPECT_FALSE(parseLKS70Heartbeat(f, id, component)) << std::hex << f.identifier;
    }
}
