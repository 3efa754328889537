// Our own tests of the drilling-controller protocol node, on the manual clock and
// the in-process bus, with a simulated controller as the peer where traffic matters.

#include "QuiloCommProtocolNode.h"
#include "../test/test_HelperQuiloCommProtocol.h"
#include "UpdateDuringDeletion.h"

#include "core/AutoUpdater.h"
#include "core/CoreBase.h"
#include "core/CoreBoot.h"
#include "core/CoreLocker.h"
#include "core/iNodeFactory.h"
#include "zyclock/TickClock.h"
#include "zylog/Streamer.h"
#include "zysensors/zysensors.h"
#include "zysim/SimDrillingController.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace QuiloProtocol;
using CoreUnit::String;
using ZyClock::TickClock;
using ZySim::AckMode;
using ZySim::RequestReply;
using ZySim::SimDrillingController;

namespace {

// The number 91 is also the node's default id, the default of configure() and bind(), and part of
// the expected status text, so a new device number needs those changed too. The adapter number 2
// likewise appears in the status report as cua="2".
constexpr unsigned char kDevice = 91;
constexpr int kAdapter = 2;
using Bytes = std::array<unsigned char, 8>;

// The real node with its protected state in reach.
class ProbeNode : public CoreUnit::QuiloCommProtocolNode
{
public:
    using QuiloCommProtocolNode::QuiloCommProtocolNode;

    // The accessors hand out references to the node's live tables and fields, so a test can
    // arrange a state directly. Indexing out() or in() with a number that has no entry inserts
    // one; tests that must prove absence use count() instead.
    QuiloValueMap& out() { return mQuiloValuesOut; }
    QuiloValueMap& in() { return mQuiloValuesIn; }
    std::int32_t& state() { return mStartDrillCmdState; }
    std::int32_t& ackTimeout() { return mAckTimeout; }
    std::int32_t deviceId() const { return mDeviceId; }
    double& autoUpdateInterval() { return mAutoUpdateInterval; }
    Sensors::QuiloCommProtocol& protocol() { return mProtocol; }
    std::string classPath() const { return mClassPath.utf8(); }
};

// Each byte becomes two digits and a blank, so an expected literal must end with a blank too:
// {0x02, 0x29} gives "02 29 ". With the terminating zero that is exactly the four characters of
// the part buffer.
std::string hex(const unsigned char* bytes, std::size_t n)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < n; ++i)
    {
        std::snprintf(part, sizeof part, "%02X ", bytes[i]);
        text += part;
    }
    return text;
}

// Resets the driver library before the members that use it are built.
struct FreshLibrary
{
    // Resetting on both sides keeps devices and received data of one test out of the next, since
    // the driver library is a single instance shared by the whole process.
    FreshLibrary() { Sensors::SensorManager::getInstance()->reset(); }
    ~FreshLibrary() { Sensors::SensorManager::getInstance()->reset(); }
};

// One node on the manual clock; nothing on the bus until a test binds it.
class QuiloNode : public ::testing::Test
{
protected:
    static std::uint64_t now() { return TickClock::now(); }
    static Sensors::SensorManager* library() { return Sensors::SensorManager::getInstance(); }

    // The values go in as attribute texts, not as members; Update() picks up both numbers itself.
    // Without a device_id it returns false, so a test that wants a working node has to call this
    // first.
    void configure(const char* id = "91")
    {
        node.setAttribute("id", id);
        node.setAttribute("device_id", "1");
    }
    // The first update: registers the auto-updater, activates and binds the node.
    bool bind(const char* id = "91")
    {
        // The device must already be in the library if the node is to find it. The result does not
        // tell whether it was found: bind("92") is true for an unknown device, so tests check
        // getIsFound() for that.
        configure(id);
        return node.Update();
    }
    // One auto-update period later, run as the framework's updater would.
    int cycle(std::uint64_t ms = 20)
    {
        // The clock moves first and the due updates run afterwards, all in the calling thread. The
        // return value is the number of updates that ran: with an interval of 50 ms, cycle(49)
        // gives 0 and a following cycle(1) gives 1.
        TickClock::advance(ms);
        return CoreUnit::AutoUpdater::instance().runDueUpdates();
    }
    // The message goes straight to the library with the current tick, past bus and simulated
    // controller. The node sees it only after its next refresh. A failed ASSERT leaves just this
    // helper, so the calling test runs on.
    void receive(const unsigned char* message) { ASSERT_TRUE(library()->receiveQuiloMessage(kDevice, message, now())); }

    // No level filter is given, so records of level 3 and of level 4 are both seen. Records of
    // other methods stay out, which lets a test demand an empty log.
    std::vector<ZyLog::CapturedRecord> commandLog() const { return log.recordsOf("SendCommand"); }

    // Declaration order matters here. The manual clock and the library reset come before the node
    // is built, and because members are destroyed in reverse, the node goes first, while library,
    // log capture and manual clock still exist.
    ZyClock::ManualClockScope clock;
    FreshLibrary fresh;
    ZyLog::ScopedCapture log;
    ProbeNode node{nullptr, "Drill"};
};

// --- catalogue and data in -------------------------------------------------------

TEST_F(QuiloNode, ConstructedNodeHoldsTheCatalogue)
{
    // 31 values; heartbeat 500 ms, position 200 ms, every other value only when triggered.
    EXPECT_EQ(node.getSensorID(), 91);
    EXPECT_EQ(node.ackTimeout(), 500);
    EXPECT_EQ(node.deviceId(), 1);
    EXPECT_DOUBLE_EQ(node.autoUpdateInterval(), 0.02);
    EXPECT_EQ(node.classPath(), "CoreUnit.iNode.SensorNode.QuiloCommProtocol");
    EXPECT_EQ(node.state(), COMMAND_STATE_FIRST);
    EXPECT_TRUE(node.in().empty());

    // The numbers have gaps: 7 to 9, 19, 28 and 29, and 35 to 39 are not registered. Together with
    // the size check of 31, finding each key in this set proves that both sets are the same,
    // because a map holds a key once.
    const std::set<unsigned char> numbers = {0,  1,  2,  3,  4,  5,  6,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                             20, 21, 22, 23, 24, 25, 26, 27, 30, 31, 32, 33, 34, 40, 41};
    const std::set<unsigned char> ackIgnored = {1, 2, 3, 4, 5, 6, 17, 18, 23, 24, 25, 26, 27};
    const std::set<unsigned char> jitter = {1, 2, 3, 4};
    ASSERT_EQ(node.out().size(), 31u);
    for (auto& [number, value] : node.out())
    {
        SCOPED_TRACE(int(number));
        EXPECT_EQ(numbers.count(number), 1u);
        EXPECT_EQ(value.GetValueNo(), number);
        // Value 0 takes the first branch, 1 to 6 the second, and the rest get -1, which means that
        // no interval makes them go out by themselves.
        const int interval = number == 0 ? 500 : number <= 6 ? 200 : -1;
        EXPECT_EQ(value.GetIntervalInMilliseconds(), interval);
        EXPECT_EQ(value.GetIsAckIgnored(), ackIgnored.count(number) == 1);
        EXPECT_EQ(value.GetFlagUseJitterOnValue(), jitter.count(number) == 1);
        EXPECT_EQ(value.GetLifeTimeTickCount(), -1);
    }
    EXPECT_EQ(node.out()[0].GetValueType(), QUILO_TYPE_UINT16);
    EXPECT_EQ(node.out()[1].GetValueType(), QUILO_TYPE_FLOAT32);
    EXPECT_EQ(node.out()[17].GetValueType(), QUILO_TYPE_INT16);
    EXPECT_EQ(node.out()[41].GetValueType(), QUILO_TYPE_FLOAT32);
}

TEST_F(QuiloNode, NameAndTypeLookupsCoverOnlyTheirNumbers)
{
    // Names for the named values only; types for a handful of numbers, -1 elsewhere.
    EXPECT_EQ(node.QuiloValueNoToWXString(27), String("diActualHoleDepthVertical"));
    EXPECT_EQ(node.QuiloValueNoToWXString(0), String("wHeartbeatStatus"));
    EXPECT_EQ(node.QuiloValueNoToWXString(40), String("rKorvexLength"));
    // Value 41 is in the catalogue but has no name, so an empty text does not mean that a number
    // is unregistered.
    for (unsigned char number : {41, 7, 19, 200})
        EXPECT_EQ(node.QuiloValueNoToWXString(number), String()) << int(number);

    EXPECT_EQ(node.GetQuiloTypeByQuiloValueNo(0), 1);
    EXPECT_EQ(node.GetQuiloTypeByQuiloValueNo(16), 7);
    EXPECT_EQ(node.GetQuiloTypeByQuiloValueNo(40), 11);
    for (unsigned char number = 30; number <= 34; ++number)
        EXPECT_EQ(node.GetQuiloTypeByQuiloValueNo(number), 0);
    // Numbers 1, 11 and 41 are registered, yet this lookup gives -1 for them. The record of value
    // 41, for instance, holds the float type. Encoding therefore has to take its type from the
    // record and not from here.
    for (unsigned char number : {1, 11, 41, 200})
        EXPECT_EQ(node.GetQuiloTypeByQuiloValueNo(number), -1) << int(number);
}

TEST_F(QuiloNode, RegisteringAgainEndsAPendingRequestAndKeepsOtherEntries)
{
    // A pending request reads interval ONCE until registration replaces the record.
    node.out()[41].SetRequestThis();
    // The first handshake step is what turns the interval from none to ONCE, so that the cyclic
    // send picks the request up. Setting the request flag alone would not show that registration
    // resets the interval.
    node.HandleHandshake(41);
    ASSERT_EQ(node.out()[41].GetIntervalInMilliseconds(), QUILO_INTERVAL_ONCE);
    // Number 99 lies outside the catalogue. Registration writes its own numbers over the table
    // without emptying it first, so this entry has to survive with its value.
    node.out()[99].SetValue(5.0);
    node.registerQuiloValues();
    EXPECT_EQ(node.out()[41].GetIntervalInMilliseconds(), QUILO_INTERVAL_NONE);
    EXPECT_FALSE(node.out()[41].GetIsRequested());
    EXPECT_EQ(node.out()[99].GetValue(), 5.0);
}

TEST_F(QuiloNode, ResetValuesEndsEveryExchangeOfBothTables)
{
    // Every outgoing exchange and every incoming acknowledgement is cleared.
    node.SendCommand(CALIBRATE_DEPTH);
    node.out()[41].SetRequestThis();
    node.in()[34].SetIsAckReceivedYet(true);
    node.ResetValues();
    EXPECT_FALSE(node.out()[34].GetIsExpectingAck());
    EXPECT_FALSE(node.out()[41].GetIsRequested());
    EXPECT_FALSE(node.in()[34].GetIsAckReceivedYet());
    // With the exchange cleared, value 34 begins again at the first step. Had the old
    // acknowledgement or the old expectation survived, this call would have judged them instead of
    // returning NOT_FINISHED.
    EXPECT_EQ(node.HandleHandshake(34), COMMAND_SENT_OK_NOT_FINISHED);
}

TEST_F(QuiloNode, PositionIsStoredInWireUnits)
{
    // Degrees x 1e7, metres x 1000, dilution x 10, each truncated toward zero.
    node.updateValuesGPSinfo(90.0, 11.5, 60.0, 123.5, 9.0, 1.25);
    EXPECT_EQ(node.out()[1].GetValue(), 90.0);
    EXPECT_EQ(node.out()[2].GetValue(), 115000000.0);
    EXPECT_EQ(node.out()[3].GetValue(), 600000000.0);
    EXPECT_EQ(node.out()[4].GetValue(), 123500.0);
    EXPECT_EQ(node.out()[5].GetValue(), 9.0);
    // 1.25 x 10 is 12.5, and the fraction is cut off, not rounded, which leaves 12.
    EXPECT_EQ(node.out()[6].GetValue(), 12.0);

    node.updateValuesGPSinfo(0.1, -11.12345678, 0.0, -2.7e-3, 300.0, 25.6);
    // The angle passes through a float, so 0.1 comes back as the nearest float widened to double
    // and does not equal the double 0.1.
    EXPECT_EQ(node.out()[1].GetValue(), static_cast<double>(0.1f));
    // -11.12345678 x 1e7 is -111234567.8. Cutting toward zero gives -111234567, where rounding
    // down would give -111234568. In the same way -2.7e-3 m becomes -2.7 and then -2 in the
    // altitude.
    EXPECT_EQ(node.out()[2].GetValue(), -111234567.0);
    EXPECT_EQ(node.out()[4].GetValue(), -2.0);
    EXPECT_EQ(node.out()[5].GetValue(), 44.0);  // low byte of 300
    EXPECT_EQ(node.out()[6].GetValue(), 0.0);   // low byte of 256

    // Values beyond the wire integer saturate instead of wrapping or being undefined.
    node.updateValuesGPSinfo(1e40, 1e10, -1e10, std::nan(""), 1e9, -1e9);
    // 1e40 is beyond the largest float, about 3.4e38, so the narrowing gives infinity. The integer
    // fields clamp to the 32-bit limits instead, and a NaN altitude becomes 0.
    EXPECT_TRUE(std::isinf(node.out()[1].GetValue()));
    EXPECT_EQ(node.out()[2].GetValue(), 2147483647.0);
    EXPECT_EQ(node.out()[3].GetValue(), -2147483648.0);
    EXPECT_EQ(node.out()[4].GetValue(), 0.0);
    // The two byte-sized fields clamp to 16 bits first and keep the low byte afterwards: 1e9
    // becomes 32767, which is 0x7FFF, and leaves 0xFF or 255, while -1e9 becomes -32768, which is
    // 0x8000, and leaves 0.
    EXPECT_EQ(node.out()[5].GetValue(), 255.0); // low byte of 32767
    EXPECT_EQ(node.out()[6].GetValue(), 0.0);   // low byte of -32768
}

TEST_F(QuiloNode, DrillingLengthGetters)
{
    // Value 40 read with insert-on-miss: a missing value reads as zero length.
    EXPECT_EQ(node.GetKorvexLength(), 0.0);
    EXPECT_TRUE(node.GetIsDrillingDepthZeroed());
    // The length counts as zeroed while its magnitude is below DBL_EPSILON. 1e-17 is below it,
    // DBL_EPSILON itself is not, and -0.5 shows that the sign is disregarded, since a plain
    // less-than test would accept it.
    node.in()[40].SetValue(1e-17);
    EXPECT_TRUE(node.GetIsDrillingDepthZeroed());
    node.in()[40].SetValue(DBL_EPSILON);
    EXPECT_FALSE(node.GetIsDrillingDepthZeroed());
    node.in()[40].SetValue(-0.5);
    EXPECT_FALSE(node.GetIsDrillingDepthZeroed());
    EXPECT_EQ(node.GetKorvexLength(), -0.5);
    EXPECT_EQ(node.GetSaveHoleLevel(), 0.0);
}

// --- the 8-byte message -------------------------------------------------------------

struct EncodingRow
{
    // One row describes a record to build and the exact result. The name goes into the trace, so
    // that a failure in the long table can be found.
    const char* name;
    unsigned char number;
    unsigned short type;
    double value;
    bool expectsAck;
    bool requested;
    bool jitter;
    int jitterAsksBefore; // toggles used up before this send
    // The payload length as ValueToBuffer reports it: 1, 2 or 4, and 0 for a type code that has no
    // encoding. It is not the length of the whole message, which stays 8 bytes.
    unsigned char length;
    // Byte 1 is the value number, byte 3 holds the flags and bytes 4 to 7 the payload, low byte
    // first. 115000000 is 0x06DAC2C0 and goes out as C0 C2 DA 06. Unused payload bytes must be 0.
    Bytes message;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The flag byte is the type code shifted left by 3, plus bit 2 for a wanted acknowledgement, bit 1
// for not a request, and bit 0, which only the heartbeat leaves clear. Type 11 as a request gives
// 0x58 + 0x01 = 0x59; with acknowledgement 0x5D; as a plain value 0x5B. Integers clamp in a wider
// type before the low bytes are kept: as one byte, 256 gives 00, but 40000 clamps to 0x7FFF and
// gives FF.
const EncodingRow kEncodingRows[] = {
    {"heartbeat", 0, 1, 0.0, false, false, false, 0, 2, {0x00, 0x00, 0x00, 0x0A, 0, 0, 0, 0}},
    {"heartbeat ignores ack and request", 0, 1, 258.0, true, true, false, 0, 2, {0x00, 0x00, 0x00, 0x0A, 0x02, 0x01, 0, 0}},
    {"calibration with ack", 34, 0, 1.0, true, false, false, 0, 1, {0x02, 0x22, 0x00, 0x07, 0x01, 0, 0, 0}},
    {"save-hole-level request", 41, 11, 0.0, false, true, false, 0, 4, {0x02, 0x29, 0x00, 0x59, 0, 0, 0, 0}},
    {"request with ack", 41, 11, 0.0, true, true, false, 0, 4, {0x02, 0x29, 0x00, 0x5D, 0, 0, 0, 0}},
    {"yaw, toggle false", 1, 11, 90.0, false, false, true, 0, 4, {0x02, 0x01, 0x00, 0x5B, 0x00, 0x00, 0xB4, 0x42}},
    {"yaw, toggle true", 1, 11, 90.0, false, false, true, 1, 4, {0x02, 0x01, 0x00, 0x5B, 0x1F, 0x05, 0xB4, 0x42}},
    {"yaw, toggle false again", 1, 11, 90.0, false, false, true, 2, 4, {0x02, 0x01, 0x00, 0x5B, 0x00, 0x00, 0xB4, 0x42}},
    {"longitude", 2, 7, 115000000.0, false, false, true, 0, 4, {0x02, 0x02, 0x00, 0x3B, 0xC0, 0xC2, 0xDA, 0x06}},
    {"longitude, toggle true", 2, 7, 115000000.0, false, false, true, 1, 4, {0x02, 0x02, 0x00, 0x3B, 0xC0, 0xC2, 0xDA, 0x06}},
    {"latitude offset crosses an integer", 3, 7, 4.999995, false, false, true, 1, 4, {0x02, 0x03, 0x00, 0x3B, 0x05, 0, 0, 0}},
    {"negative altitude", 4, 7, -2.7, false, false, false, 0, 4, {0x02, 0x04, 0x00, 0x3B, 0xFE, 0xFF, 0xFF, 0xFF}},
    // Type code 0: low byte of a 16-bit truncation.
    {"u8 255", 10, 0, 255.0, false, false, false, 0, 1, {0x02, 10, 0, 0x03, 0xFF, 0, 0, 0}},
    {"u8 256 wraps", 10, 0, 256.0, false, false, false, 0, 1, {0x02, 10, 0, 0x03, 0x00, 0, 0, 0}},
    {"u8 -1", 10, 0, -1.0, false, false, false, 0, 1, {0x02, 10, 0, 0x03, 0xFF, 0, 0, 0}},
    {"u8 beyond 16 bits saturates", 10, 0, 40000.0, false, false, false, 0, 1, {0x02, 10, 0, 0x03, 0xFF, 0, 0, 0}},
    {"u8 NaN", 10, 0, kNaN, false, false, false, 0, 1, {0x02, 10, 0, 0x03, 0x00, 0, 0, 0}},
    // Type code 1: low 16 bits of a 32-bit truncation.
    {"u16 65535", 10, 1, 65535.0, false, false, false, 0, 2, {0x02, 10, 0, 0x0B, 0xFF, 0xFF, 0, 0}},
    {"u16 65536 wraps", 10, 1, 65536.0, false, false, false, 0, 2, {0x02, 10, 0, 0x0B, 0x00, 0x00, 0, 0}},
    {"u16 beyond 32 bits saturates", 10, 1, 3e9, false, false, false, 0, 2, {0x02, 10, 0, 0x0B, 0xFF, 0xFF, 0, 0}},
    // Type code 3: low 32 bits of a 64-bit truncation.
    {"u32 max", 10, 3, 4294967295.0, false, false, false, 0, 4, {0x02, 10, 0, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"u32 2^32 wraps", 10, 3, 4294967296.0, false, false, false, 0, 4, {0x02, 10, 0, 0x1B, 0, 0, 0, 0}},
    {"u32 -1", 10, 3, -1.0, false, false, false, 0, 4, {0x02, 10, 0, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"u32 beyond 64 bits saturates", 10, 3, 1e20, false, false, false, 0, 4, {0x02, 10, 0, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF}},
    // Type code 4: like code 0, read back signed.
    {"i8 127", 10, 4, 127.0, false, false, false, 0, 1, {0x02, 10, 0, 0x23, 0x7F, 0, 0, 0}},
    {"i8 -128", 10, 4, -128.0, false, false, false, 0, 1, {0x02, 10, 0, 0x23, 0x80, 0, 0, 0}},
    {"i8 255", 10, 4, 255.0, false, false, false, 0, 1, {0x02, 10, 0, 0x23, 0xFF, 0, 0, 0}},
    // Type code 5: 16-bit truncation.
    {"i16 32767", 10, 5, 32767.0, false, false, false, 0, 2, {0x02, 10, 0, 0x2B, 0xFF, 0x7F, 0, 0}},
    {"i16 -32768", 10, 5, -32768.0, false, false, false, 0, 2, {0x02, 10, 0, 0x2B, 0x00, 0x80, 0, 0}},
    {"i16 32768 saturates", 10, 5, 32768.0, false, false, false, 0, 2, {0x02, 10, 0, 0x2B, 0xFF, 0x7F, 0, 0}},
    {"i16 -1e9 saturates", 10, 5, -1e9, false, false, false, 0, 2, {0x02, 10, 0, 0x2B, 0x00, 0x80, 0, 0}},
    // Type code 7: 32-bit truncation.
    {"i32 max", 10, 7, 2147483647.0, false, false, false, 0, 4, {0x02, 10, 0, 0x3B, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"i32 min", 10, 7, -2147483648.0, false, false, false, 0, 4, {0x02, 10, 0, 0x3B, 0x00, 0x00, 0x00, 0x80}},
    {"i32 3e9 saturates", 10, 7, 3e9, false, false, false, 0, 4, {0x02, 10, 0, 0x3B, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"i32 -3e9 saturates", 10, 7, -3e9, false, false, false, 0, 4, {0x02, 10, 0, 0x3B, 0x00, 0x00, 0x00, 0x80}},
    {"i32 NaN", 10, 7, kNaN, false, false, false, 0, 4, {0x02, 10, 0, 0x3B, 0, 0, 0, 0}},
    // Type code 11: nearest float.
    {"float", 10, 11, 1.23456789, false, false, false, 0, 4, {0x02, 10, 0, 0x5B, 0x52, 0x06, 0x9E, 0x3F}},
    {"float max", 10, 11, 3.4028234663852886e38, false, false, false, 0, 4, {0x02, 10, 0, 0x5B, 0xFF, 0xFF, 0x7F, 0x7F}},
    {"float overflow", 10, 11, 1e39, false, false, false, 0, 4, {0x02, 10, 0, 0x5B, 0x00, 0x00, 0x80, 0x7F}},
    {"float negative overflow", 10, 11, -1e39, false, false, false, 0, 4, {0x02, 10, 0, 0x5B, 0x00, 0x00, 0x80, 0xFF}},
    {"float NaN", 10, 11, kNaN, false, false, false, 0, 4, {0x02, 10, 0, 0x5B, 0x00, 0x00, 0xC0, 0x7F}},
    // Codes without an encoding: no payload; bits 3 to 6 carry the code as it is.
    {"code 2", 10, 2, 7.0, false, false, false, 0, 0, {0x02, 10, 0, 0x13, 0, 0, 0, 0}},
    {"code 10 with ack", 10, 10, 7.0, true, false, false, 0, 0, {0x02, 10, 0, 0x57, 0, 0, 0, 0}},
};

// Adds a known device and its bus to the bound node, without a simulated peer, so that the frames
// recorded on the bus can be compared byte by byte with nothing answering them.
class QuiloEncoding : public QuiloNode
{
protected:
    void SetUp() override
    {
        // The device has to be in the library before bind(), because the node looks it up during
        // that first update. Bound to an unfound device, the node would send no frame and the bus
        // record would stay empty.
        library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
        ASSERT_TRUE(bind());
        bus = library()->getBus(kAdapter);
        ASSERT_NE(bus, nullptr);
    }
    std::shared_ptr<Sensors::CanBus> bus;
};

TEST_F(QuiloEncoding, EveryTypeCodeAndFlagGivesItsExactMessage)
{
    // Each record becomes exactly these 8 bytes on the wire, with this payload length.
    for (const EncodingRow& row : kEncodingRows)
    {
        SCOPED_TRACE(row.name);
        QuiloValue record(row.type, row.number, -1, -1);
        record.SetValue(row.value);
        if (row.jitter)
            record.SetFlagUseJitterOnValue();
        // Each ask flips the toggle, and the first one answers false. One ask beforehand therefore
        // makes the send use true: 90.0 goes out as 90.01, bytes 1F 05 B4 42, and two asks bring
        // back the plain 00 00 B4 42.
        for (int i = 0; i < row.jitterAsksBefore; ++i)
            record.GetJitterToggle();
        if (row.expectsAck)
            record.SetExpectAck();
        if (row.requested)
            record.SetRequestThis();

        // Encoding is tried on a copy, because it may use up a jitter toggle. The record sent over
        // the bus further down must start from the same toggle state, or the two results would
        // differ.
        QuiloValue copy = record;
        // The filler 0xAA makes untouched bytes visible. The rows expect 00 in unused places, so
        // the encoder has to clear all four bytes itself, even when the length is 0.
        unsigned char payload[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        unsigned char length = 0xAA;
        node.ValueToBuffer(payload, &length, copy);
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(hex(payload, 4), hex(&row.message[4], 4));

        bus->clearRecord();
        // The assignment yields the table's own entry, so entry refers to the record inside the
        // node. The checks after the send must look at that one, since the local record never
        // changes.
        QuiloValue& entry = node.out()[row.number] = record;
        node.ConstructDataAndSend(entry);
        const auto frames = bus->getRecord();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(hex(frames[0].frame.data, 8), hex(row.message.data(), 8));
        EXPECT_EQ(frames[0].frame.identifier, QUILO_CAN_ID_TO_CONTROLLER + kDevice);
        // Sending marks the record sent and uses up its request.
        EXPECT_TRUE(entry.GetIsSent());
        // The heartbeat is exempt from this check: its message has no request form, and one row
        // sets the flag on it to show that the wire bytes ignore it.
        EXPECT_FALSE(entry.GetIsRequested() && row.number != 0);
    }
    // The rows have overwritten catalogue entries, number 10 many times with different types, so
    // the catalogue is put back at the end.
    node.registerQuiloValues();
}

TEST_F(QuiloEncoding, SentPayloadDecodesBackByTheTypeCode)
{
    // The controller's parser reads the value and the flags back from the node's message.
    struct Row { unsigned short type; double value; double decoded; };
    // The inputs show where sent and decoded value part: 255 as a signed byte is FF and reads back
    // as -1, and -2.7 loses its fraction and reads back as -2. The other rows lie within the range
    // of their type and come back unchanged.
    const Row rows[] = {{0, 255.0, 255.0}, {1, 32767.0, 32767.0}, {3, 2147483647.0, 2147483647.0},
                        {4, 255.0, -1.0},  {5, -32768.0, -32768.0}, {7, -2.7, -2.0}, {11, 0.5, 0.5}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.type);
        bus->clearRecord();
        QuiloValue& entry = node.out()[10] = QuiloValue(row.type, 10, -1, -1);
        entry.SetValue(row.value);
        entry.SetExpectAck();
        node.ConstructDataAndSend(entry);
        const auto frames = bus->getRecord();
        ASSERT_EQ(frames.size(), 1u);
        QuiloMessage parsed;
        ASSERT_TRUE(ParseMessage(frames[0].frame.data, parsed));
        EXPECT_EQ(parsed.kind, QUILO_KIND_VALUE);
        EXPECT_EQ(parsed.typeCode, row.type);
        EXPECT_TRUE(parsed.expectsAck);
        EXPECT_FALSE(parsed.isRequest);
        ASSERT_TRUE(parsed.hasValue);
        EXPECT_EQ(parsed.value, row.decoded);
    }
}

// --- one handshake step -------------------------------------------------------------

struct HandshakeRow
{
    const char* name;
    // Brings the two records into the state before the step. Times are given relative to now, and
    // the timeout comes by reference, so that a row can replace the default of 500 ms.
    std::function<void(QuiloValue& out, QuiloValue& in, std::uint64_t now, std::int32_t& ackTimeout)> arrange;
    ReturnValue expected;
    // May be null when the return value says everything; the runner tests for that before calling.
    std::function<void(QuiloValue& out, QuiloValue& in, std::uint64_t now)> check;
};

void expectRequest(QuiloValue& out, bool ack = false)
{
    // This is the state a request is in after its first handshake step. Without the expected
    // answer, the next call would be taken for the first step again and no answer or timeout would
    // be examined.
    out.SetRequestThis();
    out.SetExpectAnswer();
    if (ack)
        out.SetExpectAck();
}

// The rows fix two limits. A reply counts only if its tick is later than the trigger, so an equal
// tick is not enough. A wait is overdue only if its age is greater than the timeout: 500 ms is
// still waiting, 501 ms is a timeout.
const HandshakeRow kHandshakeRows[] = {
    {"request, first step, not sent", [](auto& out, auto&, auto, auto&) { out.SetRequestThis(); },
     COMMAND_SENT_OK_NOT_FINISHED,
     [](auto& out, auto&, auto now) {
         EXPECT_TRUE(out.GetIsExpectingAnswer());
         EXPECT_EQ(out.GetTriggerSendTime(), now);
         EXPECT_EQ(out.GetIntervalInMilliseconds(), QUILO_INTERVAL_ONCE);
         EXPECT_FALSE(out.GetIsExpectingAck());
     }},
    {"request, first step, already sent",
     [](auto& out, auto&, auto, auto&) {
         out.SetRequestThis();
         out.SetIsSent(true);
     },
     COMMAND_SENT_OK_NOT_FINISHED,
     [](auto& out, auto&, auto) {
         EXPECT_TRUE(out.GetIsExpectingAnswer());
         // A record already sent is not triggered again. The trigger time stays 0, which keeps the
         // same request from going out twice, while the answer is still awaited.
         EXPECT_EQ(out.GetTriggerSendTime(), 0u);
     }},
    {"request, answer one ms after the trigger",
     [](auto& out, auto& in, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 10);
         in.SetTickCount(now - 9);
     },
     ANSWER_RECEIVED_OK,
     [](auto& out, auto&, auto) { EXPECT_TRUE(out.GetIsExpectingAnswer()); }},
    {"request, incoming tick equal to the trigger is no answer",
     [](auto& out, auto& in, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 10);
         in.SetTickCount(now - 10);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"request, exactly the timeout is not overdue",
     [](auto& out, auto&, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 500);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"request, one ms past the timeout",
     [](auto& out, auto&, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 501);
     },
     COMMAND_SENT_ACK_TIMEOUT, nullptr},
    {"request, trigger ahead of now counts as overdue",
     [](auto& out, auto&, auto now, auto&) {
         expectRequest(out);
         // Ages are computed unsigned, so now - (now + 1) wraps to the largest 64-bit number. That
         // is above any timeout, and the request ends at once instead of waiting for the clock to
         // catch up.
         out.SetTriggerSend(now + 1);
     },
     COMMAND_SENT_ACK_TIMEOUT, nullptr},
    {"request rows come before the ack rows",
     [](auto& out, auto& in, auto now, auto&) {
         expectRequest(out, true);
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetIsAckOK(true);
         // Only the data tick is set here, no acknowledgement tick. This makes the reply an
         // answer, although the acknowledged flags are set as well, and those flags are left
         // untouched for the acknowledgement rows.
         in.SetTickCount(now - 5);
     },
     ANSWER_RECEIVED_OK,
     [](auto& out, auto& in, auto) {
         EXPECT_TRUE(out.GetIsExpectingAck());
         EXPECT_TRUE(in.GetIsAckReceivedYet());
     }},
    {"request acknowledged ok instead of answered",
     [](auto& out, auto& in, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetIsAckOK(true);
         // A fresh acknowledgement tick turns the same situation into an acknowledgement: the
         // result is ACK_OK and not ANSWER_RECEIVED_OK, and the received flag is used up.
         in.SetAckTickCount(now - 9);
         in.SetTickCount(now - 9);
     },
     COMMAND_SENT_ACK_OK, [](auto&, auto& in, auto) { EXPECT_FALSE(in.GetIsAckReceivedYet()); }},
    {"request acknowledged not ok",
     [](auto& out, auto& in, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetAckTickCount(now - 9);
         in.SetTickCount(now - 9);
     },
     COMMAND_SENT_FAILED, nullptr},
    {"request, acknowledgement older than the trigger is no reply",
     [](auto& out, auto& in, auto now, auto&) {
         expectRequest(out);
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetIsAckOK(true);
         // Both ticks equal the trigger, so neither counts as a reply to this request. This keeps
         // an acknowledgement left from an earlier exchange from ending a new one.
         in.SetAckTickCount(now - 10);
         in.SetTickCount(now - 10);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"command, first step", [](auto&, auto&, auto, auto&) {}, COMMAND_SENT_OK_NOT_FINISHED,
     [](auto& out, auto&, auto now) {
         EXPECT_TRUE(out.GetIsExpectingAck());
         EXPECT_EQ(out.GetTriggerSendTime(), now);
         EXPECT_FALSE(out.GetIsExpectingAnswer());
     }},
    {"command, first step, ack ignored", [](auto& out, auto&, auto, auto&) { out.SetIgnoreAck(true); },
     COMMAND_SENT_OK_NOT_FINISHED,
     [](auto& out, auto&, auto now) {
         // With acknowledgement ignored the command is still triggered, but no wait begins, so a
         // caller must not count such a value among those it waits for.
         EXPECT_FALSE(out.GetIsExpectingAck());
         EXPECT_EQ(out.GetTriggerSendTime(), now);
     }},
    {"command, first step, already sent", [](auto& out, auto&, auto, auto&) { out.SetIsSent(true); },
     COMMAND_SENT_OK_NOT_FINISHED,
     [](auto& out, auto&, auto) {
         EXPECT_TRUE(out.GetIsExpectingAck());
         EXPECT_EQ(out.GetTriggerSendTime(), 0u);
     }},
    {"acknowledged ok",
     [](auto& out, auto& in, auto now, auto&) {
         out.SetExpectAck();
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetIsAckOK(true);
         in.SetTickCount(now - 9);
     },
     COMMAND_SENT_ACK_OK,
     [](auto& out, auto& in, auto) {
         // A final acknowledgement ends the wait on the outgoing side and uses up the received
         // flag on the incoming side. The verdict itself stays readable in the incoming record.
         EXPECT_FALSE(out.GetIsExpectingAck());
         EXPECT_FALSE(in.GetIsAckReceivedYet());
         EXPECT_TRUE(in.GetIsAckOK());
     }},
    {"acknowledged not ok",
     [](auto& out, auto& in, auto now, auto&) {
         out.SetExpectAck();
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetTickCount(now - 9);
     },
     COMMAND_SENT_FAILED,
     [](auto& out, auto& in, auto) {
         EXPECT_FALSE(out.GetIsExpectingAck());
         EXPECT_FALSE(in.GetIsAckReceivedYet());
     }},
    {"ack stamped at the trigger tick is not fresh",
     [](auto& out, auto& in, auto now, auto&) {
         out.SetExpectAck();
         out.SetTriggerSend(now - 10);
         in.SetIsAckReceivedYet(true);
         in.SetIsAckOK(true);
         in.SetTickCount(now - 10);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK,
     [](auto& out, auto& in, auto) {
         // A stale acknowledgement changes nothing: the wait goes on and the received flag stays
         // set, so a newer tick can still complete the exchange.
         EXPECT_TRUE(out.GetIsExpectingAck());
         EXPECT_TRUE(in.GetIsAckReceivedYet());
     }},
    {"not stamped by a send: no timeout however old",
     [](auto& out, auto&, auto now, auto&) {
         out.SetExpectAck();
         // The outgoing record has no tick here, and the timeout applies only to a record that
         // carries one. A command nobody has sent yet would thus wait for good, which is why
         // CALIBRATE_DEPTH stamps its record itself.
         out.SetTriggerSend(now - 100000);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"stamped, exactly the timeout",
     [](auto& out, auto&, auto now, auto&) {
         out.SetExpectAck();
         // Any tick other than 0 marks the record as stamped and switches the timeout on. The age
         // is still measured from the trigger time, not from this tick, otherwise 1 would be long
         // overdue.
         out.SetTickCount(1);
         out.SetTriggerSend(now - 500);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"stamped, one ms past the timeout",
     [](auto& out, auto&, auto now, auto&) {
         out.SetExpectAck();
         out.SetTickCount(1);
         // The timeout leaves the expectation standing, unlike an acknowledgement. Clearing it is
         // left to the command that called the handshake, so that it can tell a timed-out value
         // from a fresh one.
         out.SetTriggerSend(now - 501);
     },
     COMMAND_SENT_ACK_TIMEOUT, [](auto& out, auto&, auto) { EXPECT_TRUE(out.GetIsExpectingAck()); }},
    {"stamped, trigger ahead of now",
     [](auto& out, auto&, auto now, auto&) {
         out.SetExpectAck();
         out.SetTickCount(1);
         out.SetTriggerSend(now + 1);
     },
     COMMAND_SENT_ACK_TIMEOUT, nullptr},
    {"a negative timeout reads as unsigned: never overdue",
     [](auto& out, auto&, auto now, auto& timeout) {
         // Converted to unsigned, -1 becomes at least 4294967295 ms, far above the age of 1000000
         // ms used in this row.
         timeout = -1;
         out.SetExpectAck();
         out.SetTickCount(1);
         out.SetTriggerSend(now - 1000000);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"configured timeout of 1000, at the limit",
     [](auto& out, auto&, auto now, auto& timeout) {
         timeout = 1000;
         out.SetExpectAck();
         out.SetTickCount(1);
         out.SetTriggerSend(now - 1000);
     },
     COMMAND_SENT_OK_WAITING_FOR_ACK, nullptr},
    {"configured timeout of 1000, one ms past",
     [](auto& out, auto&, auto now, auto& timeout) {
         timeout = 1000;
         out.SetExpectAck();
         out.SetTickCount(1);
         out.SetTriggerSend(now - 1001);
     },
     COMMAND_SENT_ACK_TIMEOUT, nullptr},
};

TEST(QuiloHandshake, EachRowOfTheStepTable)
{
    // One step per row on a fresh node: result and the flags it leaves.
    ZyClock::ManualClockScope clock;
    for (const HandshakeRow& row : kHandshakeRows)
    {
        SCOPED_TRACE(row.name);
        // A new node for each row, because a step changes flags, interval and trigger, and some
        // rows change the timeout as well.
        ProbeNode node(nullptr, "Drill");
        QuiloValue& out = node.out()[41];
        // Indexing creates the incoming record for 41, which a new node does not have. Arranging
        // and checking use the same references that the handshake works on.
        QuiloValue& in = node.in()[41];
        TickClock::advance(1);
        const std::uint64_t now = TickClock::now();
        row.arrange(out, in, now, node.ackTimeout());
        EXPECT_EQ(node.HandleHandshake(41), row.expected);
        if (row.check)
            row.check(out, in, now);
    }
}

// --- commands against a simulated controller ----------------------------------------

using Results = std::vector<ReturnValue>;

// The results with a run of waiting calls collapsed to one.
Results shape(const Results& results)
{
    // Only the waiting result is merged, and only with a neighbour of its own kind. NOT_FINISHED,
    // waiting, waiting, waiting, TIMEOUT becomes three entries, while a repeated NOT_FINISHED
    // would stay visible, as it would mean that the command had started over.
    Results shaped;
    for (ReturnValue r : results)
        if (shaped.empty() || r != COMMAND_SENT_OK_WAITING_FOR_ACK || shaped.back() != r)
            shaped.push_back(r);
    return shaped;
}

// Puts a simulated controller on the bus of the bound node. Commands are polled: one call starts
// an exchange, the auto-update sends it and later reads the reply, and a further call finds the
// result.
class QuiloCommand : public QuiloNode
{
protected:
    static SimDrillingController::Options stepped()
    {
        // Without a thread and with no answer latency, the controller's replies depend on the
        // manual clock alone, so a test can name the exact call in which a result appears.
        SimDrillingController::Options options;
        options.threaded = false;
        options.answerLatencyMs = 0;
        options.lengthIntervalMs = 0;
        return options;
    }
    // The controller is a member and thus exists before SetUp() runs, so the node binds with its
    // peer already in place.
    void SetUp() override { ASSERT_TRUE(bind()); }

    // Calls the command once per auto-update period until its result is final.
    std::vector<ReturnValue> drive(QUILOCommand command, int maxCalls = 60)
    {
        // The first call comes without moving the clock, so a test that drives two commands in a
        // row puts a cycle() between them. Sixty calls span 1180 ms, enough for the 500 ms
        // timeout. If no final result comes, the list just ends with a waiting one and the
        // comparison fails.
        std::vector<ReturnValue> results;
        for (int i = 0; i < maxCalls; ++i)
        {
            if (i > 0)
                cycle();
            const ReturnValue r = node.SendCommand(command);
            results.push_back(r);
            if (r != COMMAND_SENT_OK_NOT_FINISHED && r != COMMAND_SENT_OK_WAITING_FOR_ACK)
                break;
        }
        return results;
    }
    void expectLog(std::vector<std::pair<int, std::string>> expected)
    {
        // Compares level and text of all SendCommand records since the last log.clear(), in order.
        // An empty list therefore demands that nothing was logged.
        std::vector<std::pair<int, std::string>> actual;
        for (const auto& record : commandLog())
            actual.emplace_back(record.level, record.text);
        EXPECT_EQ(actual, expected);
    }
    std::vector<double> sentValuesOf(unsigned char number) const
    {
        // Reads what the controller received since its records were last cleared, so a value that
        // was triggered but never arrived is missing. A silent or refusing controller still lists
        // the message.
        std::vector<double> values;
        for (const auto& message : controller.received())
            if (message.number == number)
                values.push_back(message.value);
        return values;
    }

    SimDrillingController controller{kDevice, kAdapter, stepped()};
};

// The usual course takes three calls 20 ms apart: the first triggers the value, the update before
// the second sends it, and the refresh before the third brings the acknowledgement in.
const Results kCommandDone = {COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_OK_FINISHED};

TEST_F(QuiloCommand, StartDrillRunsBothStagesAndSendsThePlannedHole)
{
    // Stage 1 sends 11, 12 and 16 with the planned hole, stage 2 sends 30 = 1.
    node.updateValuesSetPlannedHole(9.0, 1.25, -0.5, 1.0, 2.0, 3.0, 2.5, 4.0, 5.0);
    EXPECT_EQ(drive(START_DRILL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_OK}));
    // Stage 1 ends with ACK_OK, not with FINISHED. The caller has to go on calling the same
    // command, and the state kept in the node makes the next call begin stage 2.
    EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
    cycle();
    EXPECT_EQ(drive(START_DRILL), kCommandDone);
    EXPECT_EQ(node.state(), COMMAND_STATE_RESET);

    EXPECT_EQ(sentValuesOf(11), std::vector<double>{1.25});
    EXPECT_EQ(sentValuesOf(12), std::vector<double>{-0.5});
    EXPECT_EQ(sentValuesOf(16), std::vector<double>{25000.0});
    EXPECT_EQ(sentValuesOf(30), std::vector<double>{1.0});
    for (unsigned char unused : {10, 13, 14, 15, 17, 18})
        EXPECT_TRUE(sentValuesOf(unused).empty()) << int(unused);
    expectLog({});

    // The next start restarts all four values and begins a new stage 1.
    cycle();
    // RESET lasts until the next call, which restarts the values and takes the first step of stage
    // 1 in one go, so the state reads FIRST straight away and value 30 waits for nothing.
    EXPECT_EQ(node.SendCommand(START_DRILL), COMMAND_SENT_OK_NOT_FINISHED);
    EXPECT_EQ(node.state(), COMMAND_STATE_FIRST);
    EXPECT_FALSE(node.out()[30].GetIsExpectingAck());
}

TEST_F(QuiloCommand, InitValuesClearsThePlannedHoleAndTheSaveHoleLevel)
{
    // After initValues() a start sends a zero hole, and the save-hole level reads 0 again.
    controller.setSaveHoleLevel(12.5);
    // The level is first made 12.5 by a real answer; otherwise the 0 after initValues() would
    // prove nothing, because a level never received reads as 0 too.
    ASSERT_EQ(drive(REQUEST_SAVEHOLE_LEVEL).back(), ANSWER_RECEIVED_OK);
    ASSERT_EQ(node.GetSaveHoleLevel(), 12.5);
    node.updateValuesSetPlannedHole(9.0, 1.25, -0.5, 1.0, 2.0, 3.0, 2.5, 4.0, 5.0);
    node.initValues();
    EXPECT_EQ(node.GetSaveHoleLevel(), 0.0);
    cycle();
    ASSERT_EQ(drive(START_DRILL).back(), COMMAND_SENT_ACK_OK);
    for (unsigned char number : {11, 12, 16})
        EXPECT_EQ(sentValuesOf(number), std::vector<double>{0.0}) << int(number);
}

TEST_F(QuiloCommand, TargetUpdateSendsStartDrillZero)
{
    // Same two stages; value 30 goes out as 0.
    EXPECT_EQ(drive(TARGET_UPDATE).back(), COMMAND_SENT_ACK_OK);
    cycle();
    EXPECT_EQ(drive(TARGET_UPDATE), kCommandDone);
    EXPECT_EQ(sentValuesOf(30), std::vector<double>{0.0});
}

TEST_F(QuiloCommand, StageOneTimeoutLogsEveryValueAndResets)
{
    // A silent controller: after 500 ms each value logs its timeout and stage 1 resets.
    controller.setAckMode(AckMode::Silent);
    const std::uint64_t start = now();
    const Results results = drive(START_DRILL);
    EXPECT_EQ(shape(results),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_TIMEOUT}));
    // The command is triggered at 0 ms and asked again every 20 ms. At 500 ms the age equals the
    // timeout and is not yet overdue, so 520 ms is the first call that reports it.
    EXPECT_EQ(now() - start, 520u);
    EXPECT_EQ(node.state(), COMMAND_STATE_RESET);
    const std::string text = " ack timeout during Drill start command ( stage 1/2 )";
    expectLog({{3, "Protocol value 11" + text}, {3, "Protocol value 12" + text}, {3, "Protocol value 16" + text}});
}

TEST_F(QuiloCommand, TargetUpdateTimeoutHasItsOwnText)
{
    // The target update's text, trailing blank included.
    controller.setAckMode(AckMode::Silent);
    EXPECT_EQ(drive(TARGET_UPDATE).back(), COMMAND_SENT_ACK_TIMEOUT);
    // Only stage 1 has a text of its own for this command. A failure of value 30 during a target
    // update is logged with the drill start text for stage 2.
    const std::string text = " ack timeout during Target update command ";
    expectLog({{3, "Protocol value 11" + text}, {3, "Protocol value 12" + text}, {3, "Protocol value 16" + text}});
}

TEST_F(QuiloCommand, StageOneRefusalFailsNamingTheLastValue)
{
    // Refused acknowledgements: one record naming value 16, state stays FIRST.
    controller.setAckMode(AckMode::NotOk);
    EXPECT_EQ(drive(START_DRILL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_FAILED}));
    // All three values were refused, but just one record is written. Unlike after a timeout, the
    // state does not go to RESET, so the next call has to start the values again from FIRST.
    EXPECT_EQ(node.state(), COMMAND_STATE_FIRST);
    expectLog({{3, "Protocol value 16 command sent failed during Drill start command ( stage 1/2 )"}});
}

TEST_F(QuiloCommand, StageOneMayTakeAtMostOneSecond)
{
    // Acknowledged at 1000 ms: stage 2 follows; at 1001 ms: failed and reset, without a record.
    for (const std::uint64_t late : {1000u, 1001u})
    {
        SCOPED_TRACE(late);
        // The first pass ends in SECOND. Forcing RESET makes the second pass begin with a new
        // stage 1 and a new second of its own.
        node.state() = COMMAND_STATE_RESET;
        const std::uint64_t start = now();
        ASSERT_EQ(node.SendCommand(START_DRILL), COMMAND_SENT_OK_NOT_FINISHED);
        // With late = 1000 the values go out at 980 ms and are acknowledged at that tick.
        // SendCommand is not called in between, so the 500 ms timeout is never looked at, and by
        // the next call the fresh acknowledgement comes first.
        cycle(late - 20); // sends; the controller acknowledges at once
        cycle();          // the refresh brings the acknowledgements in
        ASSERT_EQ(now() - start, late);
        if (late == 1000)
        {
            EXPECT_EQ(node.SendCommand(START_DRILL), COMMAND_SENT_ACK_OK);
            EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
        }
        else
        {
            // All three values are acknowledged here as well; it is only the limit on the whole
            // stage that fails it, one millisecond past 1000.
            EXPECT_EQ(node.SendCommand(START_DRILL), COMMAND_SENT_FAILED);
            EXPECT_EQ(node.state(), COMMAND_STATE_RESET);
        }
    }
    expectLog({});
}

TEST_F(QuiloCommand, StageOneAcknowledgementsArrivingInDifferentCallsAddUp)
{
    // A value acknowledged in an earlier call still counts: 16 first, then 11, then 12. With two or
    // more values waiting the result is waiting; while only one waits the last value's result stands.
    controller.setAckMode(AckMode::Silent);
    // The silent controller takes the values without replying, which leaves the test free to hand
    // in each acknowledgement in the order it wants.
    ASSERT_EQ(node.SendCommand(START_DRILL), COMMAND_SENT_OK_NOT_FINISHED);
    cycle(); // sends 11, 12 and 16
    unsigned char ack[QuiloProtocol::QUILO_MESSAGE_SIZE];
    const std::pair<unsigned char, ReturnValue> steps[] = {
        {16, COMMAND_SENT_OK_WAITING_FOR_ACK}, // 11 and 12 wait
        {11, COMMAND_SENT_ACK_OK},             // only 12 waits: the result is 11's
        {12, COMMAND_SENT_ACK_OK},             // all three: stage 2 next
    };
    // Each step takes 21 ms after the send at 20 ms, so the last call comes at 83 ms and the 500
    // ms timeout plays no part.
    for (const auto& [number, expected] : steps)
    {
        SCOPED_TRACE("acknowledged " + std::to_string(number));
        TickClock::advance(1);
        QuiloProtocol::BuildAckMessage(number, true, ack);
        receive(ack);
        cycle(); // the refresh brings the acknowledgement in
        EXPECT_EQ(node.SendCommand(START_DRILL), expected);
        // ACK_OK alone does not mean that stage 1 is complete: after the acknowledgement of 11 it
        // is returned while 12 still waits. The state is the reliable sign, and it moves to SECOND
        // only with the third value.
        EXPECT_EQ(node.state(), number == 12 ? COMMAND_STATE_SECOND : COMMAND_STATE_FIRST);
    }
    expectLog({});
}

TEST_F(QuiloCommand, StageOneValueEndedBeforeTheLastIsSentAgainOnTheNextCall)
{
    // 11 or 12 refused or unanswered while 16 is acknowledged: the stage goes on, and the next call
    // sends that value afresh instead of waiting on its old exchange.
    struct Case
    {
        QUILOCommand command;
        unsigned char value;
        bool refused; // else it times out
    };
    const Case cases[] = {
        {START_DRILL, 11, true},    {START_DRILL, 12, false},
        {TARGET_UPDATE, 12, true},  {TARGET_UPDATE, 11, false},
    };
    unsigned char ack[QuiloProtocol::QUILO_MESSAGE_SIZE];
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.value) + (c.refused ? " refused" : " unanswered") +
                     (c.command == START_DRILL ? " in start drill" : " in target update"));
        node.ResetValues();
        node.state() = COMMAND_STATE_RESET;
        controller.setAckMode(AckMode::Silent);
        controller.clearRecords();
        ASSERT_EQ(node.SendCommand(c.command), COMMAND_SENT_OK_NOT_FINISHED);
        cycle(); // sends 11, 12 and 16
        TickClock::advance(1);
        for (const unsigned char number : {11, 12, 16})
            if (number != c.value)
            {
                QuiloProtocol::BuildAckMessage(number, true, ack);
                receive(ack);
            }
        if (c.refused)
        {
            QuiloProtocol::BuildAckMessage(c.value, false, ack);
            receive(ack);
            cycle();
        }
        else
            cycle(500);
        node.SendCommand(c.command); // sees the value's exchange end
        ASSERT_EQ(node.state(), COMMAND_STATE_FIRST);

        node.SendCommand(c.command); // 16's acknowledgement stands as the result
        cycle();
        EXPECT_EQ(sentValuesOf(c.value).size(), 2u);
        TickClock::advance(1);
        QuiloProtocol::BuildAckMessage(c.value, true, ack);
        receive(ack);
        cycle();
        EXPECT_EQ(node.SendCommand(c.command), COMMAND_SENT_ACK_OK);
        EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
    }
}

TEST_F(QuiloCommand, StageOneDoesNotWaitForAValueWhoseAckIsIgnored)
{
    // A stage-1 value set to ignore its acknowledgement is not counted: the other two complete it.
    node.out()[12].SetIgnoreAck(true);
    EXPECT_EQ(drive(START_DRILL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_OK}));
    EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
}

TEST_F(QuiloCommand, StageTwoTimeoutAndRefusalAreLogged)
{
    // Value 30 unanswered or refused: its stage-2 record; the state stays SECOND.
    ASSERT_EQ(drive(START_DRILL).back(), COMMAND_SENT_ACK_OK);
    controller.setAckMode(AckMode::Silent);
    cycle();
    EXPECT_EQ(shape(drive(START_DRILL)),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_TIMEOUT}));
    // Since the state stays SECOND, the next call repeats value 30 alone and does not send the
    // hole again.
    EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
    expectLog({{3, "Protocol value 30 ack timeout during Drill start command ( stage 2/2 )"}});

    // Through RESET, past a refused stage 1, to a refused stage 2.
    log.clear();
    controller.setAckMode(AckMode::NotOk);
    // A failed stage 2 does not leave SECOND by itself, so the state is set by hand to get back to
    // stage 1. The same is done below after the refused stage 1.
    node.state() = COMMAND_STATE_RESET;
    ASSERT_EQ(drive(START_DRILL).back(), COMMAND_SENT_FAILED); // stage 1 refused too
    controller.setAckMode(AckMode::Ok);
    node.state() = COMMAND_STATE_RESET;
    cycle();
    ASSERT_EQ(drive(START_DRILL).back(), COMMAND_SENT_ACK_OK);
    log.clear();
    controller.setAckMode(AckMode::NotOk);
    cycle();
    EXPECT_EQ(drive(START_DRILL).back(), COMMAND_SENT_FAILED);
    EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
    expectLog({{3, "Protocol value 30 command failed during Drill start command ( stage 2/2 )"}});
}

TEST_F(QuiloCommand, CalibrationEndsWithAckOkAndRestartsOnEveryFinalResult)
{
    // Success ends with ACK_OK; refusal and timeout are logged; all three restart value 34.
    struct Case { AckMode mode; ReturnValue last; std::vector<std::pair<int, std::string>> log; };
    // The levels differ by outcome: a refusal is logged with level 4, a timeout with level 3.
    const Case cases[] = {
        {AckMode::Ok, COMMAND_SENT_ACK_OK, {}},
        {AckMode::NotOk, COMMAND_SENT_FAILED, {{4, "Protocol value 34 failed during drillbit calibration command"}}},
        {AckMode::Silent, COMMAND_SENT_ACK_TIMEOUT,
         {{3, "Protocol value 34 ack timeout during drillbit calibration command"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.last));
        log.clear();
        controller.setAckMode(c.mode);
        cycle();
        const Results results = drive(CALIBRATE_DEPTH);
        EXPECT_EQ(shape(results), (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, c.last}));
        expectLog(c.log);
        // Both flags must be clear after each outcome. With either one left over, the next
        // calibration would resume the old exchange instead of triggering value 34 anew, and the
        // three sends counted at the end would not come about.
        EXPECT_FALSE(node.out()[34].GetIsExpectingAck());
        EXPECT_FALSE(node.out()[34].GetIsSent());
    }
    EXPECT_EQ(sentValuesOf(34), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST_F(QuiloNode, CalibrationTimesOutEvenWhenNothingIsSent)
{
    // The command stamps value 34 itself, so a node that never sends still times out.
    const std::uint64_t start = now();
    Results results;
    for (;;)
    {
        const ReturnValue r = node.SendCommand(CALIBRATE_DEPTH);
        results.push_back(r);
        if (r != COMMAND_SENT_OK_NOT_FINISHED && r != COMMAND_SENT_OK_WAITING_FOR_ACK)
            break;
        // No update ever runs, because the node is not bound. Asked every 50 ms, the command is at
        // exactly 500 ms in the eleventh call and still waiting, so the timeout shows at 550 ms.
        TickClock::advance(50);
    }
    EXPECT_EQ(shape(results), (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK,
                                       COMMAND_SENT_ACK_TIMEOUT}));
    EXPECT_EQ(now() - start, 550u);
    ASSERT_EQ(commandLog().size(), 1u);
    EXPECT_EQ(commandLog()[0].text, "Protocol value 34 ack timeout during drillbit calibration command");
}

TEST_F(QuiloCommand, DisableCommandsRunOneAfterTheOtherWithoutLogging)
{
    // KORVEX sends 33 = 1, KDR then starts afresh with 33 = 0; failures are not logged.
    EXPECT_EQ(drive(DISABLE_DRILLING_KORVEX), kCommandDone);
    cycle();
    EXPECT_EQ(drive(DISABLE_DRILLING_KDR), kCommandDone);
    // Both commands share value 33 and differ only in what they send. The second value being 0
    // proves that the second command did not go on with the finished record of the first.
    EXPECT_EQ(sentValuesOf(33), (std::vector<double>{1.0, 0.0}));

    controller.setAckMode(AckMode::NotOk);
    cycle();
    EXPECT_EQ(drive(DISABLE_DRILLING_KORVEX).back(), COMMAND_SENT_FAILED);
    controller.setAckMode(AckMode::Silent);
    cycle();
    EXPECT_EQ(shape(drive(DISABLE_DRILLING_KDR)),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_TIMEOUT}));
    EXPECT_EQ(sentValuesOf(33), (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
    expectLog({});
}

TEST_F(QuiloCommand, HoleFinishedRestartsOnlyOnSuccess)
{
    // Success restarts value 32 at once; refusal and timeout are logged.
    EXPECT_EQ(drive(HOLE_FINISHED), kCommandDone);
    // The sent flag has to be gone after success: a record still marked as sent is not triggered
    // again, and the next finished hole would not be reported.
    EXPECT_FALSE(node.out()[32].GetIsSent());

    controller.setAckMode(AckMode::NotOk);
    cycle();
    EXPECT_EQ(drive(HOLE_FINISHED).back(), COMMAND_SENT_FAILED);
    expectLog({{4, "Protocol value 32 failed during hole save command"}});

    log.clear();
    controller.setAckMode(AckMode::Silent);
    cycle();
    EXPECT_EQ(drive(HOLE_FINISHED).back(), COMMAND_SENT_ACK_TIMEOUT);
    // After a timeout the record still expects its acknowledgement, so it is the next call that
    // has to recognise the failed exchange and start over.
    EXPECT_TRUE(node.out()[32].GetIsExpectingAck());
    expectLog({{3, "Protocol value 32 ack timeout during hole save command"}});
    EXPECT_EQ(sentValuesOf(32), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST_F(QuiloCommand, RefusedOrUnansweredCommandIsSentAgainOnTheNextCall)
{
    // After a final refusal or timeout, calling again sends the value afresh and completes.
    using Log = std::vector<std::pair<int, std::string>>;
    struct Case
    {
        const char* name;
        QUILOCommand command;
        // The number of the value whose messages are counted. For a refused stage 1 it is 16, one
        // of the three values sent, and the one named in the log.
        unsigned char value;
        bool stageTwo; // stage 1 completed first
        AckMode refusal;
        ReturnValue failed;
        Log log;
        // The last result of the retry. It is ACK_OK where the retry completes stage 1, because
        // stage 2 is still to come, and FINISHED for the other cases.
        ReturnValue done;
    };
    const Case cases[] = {
        {"hole finished refused", HOLE_FINISHED, 32, false, AckMode::NotOk, COMMAND_SENT_FAILED,
         {{4, "Protocol value 32 failed during hole save command"}}, COMMAND_SENT_OK_FINISHED},
        {"hole finished unanswered", HOLE_FINISHED, 32, false, AckMode::Silent, COMMAND_SENT_ACK_TIMEOUT,
         {{3, "Protocol value 32 ack timeout during hole save command"}}, COMMAND_SENT_OK_FINISHED},
        {"disable korvex refused", DISABLE_DRILLING_KORVEX, 33, false, AckMode::NotOk, COMMAND_SENT_FAILED, {},
         COMMAND_SENT_OK_FINISHED},
        {"disable kdr unanswered", DISABLE_DRILLING_KDR, 33, false, AckMode::Silent, COMMAND_SENT_ACK_TIMEOUT, {},
         COMMAND_SENT_OK_FINISHED},
        {"start drill stage 2 refused", START_DRILL, 30, true, AckMode::NotOk, COMMAND_SENT_FAILED,
         {{3, "Protocol value 30 command failed during Drill start command ( stage 2/2 )"}}, COMMAND_SENT_OK_FINISHED},
        {"target update stage 2 unanswered", TARGET_UPDATE, 30, true, AckMode::Silent, COMMAND_SENT_ACK_TIMEOUT,
         {{3, "Protocol value 30 ack timeout during Drill start command ( stage 2/2 )"}}, COMMAND_SENT_OK_FINISHED},
        {"start drill stage 1 refused", START_DRILL, 16, false, AckMode::NotOk, COMMAND_SENT_FAILED,
         {{3, "Protocol value 16 command sent failed during Drill start command ( stage 1/2 )"}}, COMMAND_SENT_ACK_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Values and state are both reset, since the cases share one node: the values hold the
        // unfinished exchange of the last case and the state its stage.
        node.ResetValues();
        node.state() = COMMAND_STATE_RESET;
        controller.setAckMode(AckMode::Ok);
        cycle();
        if (c.stageTwo)
        {
            ASSERT_EQ(drive(c.command).back(), COMMAND_SENT_ACK_OK);
            cycle();
        }
        // Clearing after the completed stage 1 makes the count at the end cover just two sends,
        // the failed one and the retry.
        controller.clearRecords();
        log.clear();

        controller.setAckMode(c.refusal);
        EXPECT_EQ(shape(drive(c.command)),
                  (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, c.failed}));
        expectLog(c.log);

        // The retry comes late: a stage 1 tried again has a second of its own from the retry on.
        log.clear();
        controller.setAckMode(AckMode::Ok);
        // One second on top of the failed try puts the retry beyond the 1000 ms allowed to stage
        // 1. If the time still ran from the first try, the retry would fail although its values
        // are acknowledged.
        cycle(1000);
        EXPECT_EQ(drive(c.command), (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, c.done}));
        expectLog({});
        int sent = 0;
        for (const auto& message : controller.received())
            if (message.number == c.value)
            {
                ++sent;
                // The retry must ask for an acknowledgement again. If the flag were lost by the
                // restart, the value would go out but the command would have nothing to wait for.
                EXPECT_TRUE(message.expectsAck);
            }
        EXPECT_EQ(sent, 2);
    }
}

TEST_F(QuiloCommand, SaveHoleLevelRequestReadsTheAnswer)
{
    // The request goes out once, without ack bit and with the value 0 whatever the record held;
    // the answer becomes the save-hole level.
    node.out()[41].SetValue(3.5);
    controller.setSaveHoleLevel(12.5);
    auto bus = library()->getBus(kAdapter);
    bus->clearRecord();
    EXPECT_EQ(drive(REQUEST_SAVEHOLE_LEVEL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, ANSWER_RECEIVED_OK}));
    EXPECT_EQ(node.GetSaveHoleLevel(), 12.5);
    EXPECT_FALSE(node.out()[41].GetIsRequested());
    // The interval goes back from ONCE to NONE with the answer, so the value is again one that
    // goes out only when triggered.
    EXPECT_EQ(node.out()[41].GetIntervalInMilliseconds(), QUILO_INTERVAL_NONE);

    int requests = 0;
    for (const auto& frame : bus->getRecord())
        if (frame.frame.identifier == QUILO_CAN_ID_TO_CONTROLLER + kDevice && frame.frame.data[1] == 41)
        {
            ++requests;
            // The flag byte 0x59 is type 11 shifted left by 3, which is 0x58, plus bit 0. Bit 1 is
            // clear because this is a request, and bit 2 because no acknowledgement is asked for.
            EXPECT_EQ(hex(frame.frame.data, 8), "02 29 00 59 00 00 00 00 ");
        }
    EXPECT_EQ(requests, 1);
    expectLog({});
}

TEST_F(QuiloCommand, SaveHoleLevelRequestAcknowledgedInsteadOfAnsweredFinishes)
{
    // An acknowledgement ends the request with FINISHED and leaves the level; a refusal
    // fails with its record; a later answer still brings the new level.
    controller.setSaveHoleLevel(12.5);
    ASSERT_EQ(drive(REQUEST_SAVEHOLE_LEVEL).back(), ANSWER_RECEIVED_OK);
    ASSERT_EQ(node.GetSaveHoleLevel(), 12.5);

    controller.setRequestReply(RequestReply::Acknowledge);
    // The controller holds 99 now but only acknowledges. If the level still reads 12.5 afterwards,
    // the acknowledgement was not mistaken for an answer with a value.
    controller.setSaveHoleLevel(99.0);
    cycle();
    EXPECT_EQ(drive(REQUEST_SAVEHOLE_LEVEL), kCommandDone);
    EXPECT_EQ(node.GetSaveHoleLevel(), 12.5);
    EXPECT_FALSE(node.out()[41].GetIsExpectingAnswer());
    expectLog({});

    // The controller is still set to acknowledge requests, so this mode turns the reply to the
    // request into a refusal, which is logged with level 4.
    controller.setAckMode(AckMode::NotOk);
    cycle();
    EXPECT_EQ(drive(REQUEST_SAVEHOLE_LEVEL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_FAILED}));
    expectLog({{4, "Protocol value 41 failed during hole save level request"}});

    log.clear();
    controller.setAckMode(AckMode::Ok);
    controller.setRequestReply(RequestReply::Answer);
    controller.setSaveHoleLevel(7.25);
    cycle();
    EXPECT_EQ(drive(REQUEST_SAVEHOLE_LEVEL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, ANSWER_RECEIVED_OK}));
    EXPECT_EQ(node.GetSaveHoleLevel(), 7.25);
    expectLog({});
}

TEST_F(QuiloCommand, SaveHoleLevelTimeoutIsLoggedAndTheNextCallAsksAgain)
{
    // A request that never reaches the controller times out after 500 ms, with its record;
    // the next call sends a new request.
    controller.setSaveHoleLevel(3.5);
    // With all frames dropped the request is lost on the bus. The node has marked it as sent by
    // then, so only the timeout can end the exchange, and the level stays at 0.
    library()->getBus(kAdapter)->setFault(Sensors::CAN_FAULT_DROP_ALL_FRAMES);
    EXPECT_EQ(shape(drive(REQUEST_SAVEHOLE_LEVEL)),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_TIMEOUT}));
    EXPECT_EQ(node.GetSaveHoleLevel(), 0.0);
    expectLog({{3, "Protocol value 41 ack timeout during hole save level request"}});

    log.clear();
    library()->getBus(kAdapter)->setFault(Sensors::CAN_FAULT_NONE);
    cycle();
    EXPECT_EQ(drive(REQUEST_SAVEHOLE_LEVEL),
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, ANSWER_RECEIVED_OK}));
    EXPECT_EQ(node.GetSaveHoleLevel(), 3.5);
    expectLog({});
}

TEST_F(QuiloCommand, UnknownCodesChangeNothing)
{
    // Codes 2, 5, 9 and a negative code are refused without touching a record.
    auto snapshot = [&] {
        // Flags, trigger times and ticks are part of the text, so a record that was merely
        // triggered or stamped would show up, even with its value unchanged.
        std::ostringstream text;
        for (auto& [number, value] : node.out())
            text << int(number) << ':' << value.GetValue() << value.GetIsRequested() << value.GetIsExpectingAck()
                 << value.GetIsExpectingAnswer() << value.GetIsSent() << value.GetTriggerSendTime()
                 << value.GetIsSendTriggered() << value.GetTickCount() << ' ';
        return text.str();
    };
    // One cycle first, so that heartbeat and position have been sent and the table holds real
    // ticks. After that the clock stands still, and any difference can only come from
    // SendCommand().
    cycle();
    const std::string before = snapshot();
    for (std::int32_t code : {2, 5, 9, 255, -1})
        EXPECT_EQ(node.SendCommand(static_cast<QUILOCommand>(code)), COMMAND_SENT_FATAL_ERROR) << code;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(node.state(), COMMAND_STATE_FIRST);
    expectLog({});
}

TEST_F(QuiloCommand, UnregisteredNumbersFailWithoutARecord)
{
    // A handshake on a number outside the catalogue, directly or through a command whose
    // record is gone, fails and leaves no record that could go out as a heartbeat.
    for (unsigned char number : {7, 19, 42, 255})
    {
        EXPECT_EQ(node.HandleHandshake(number), COMMAND_SENT_FAILED) << int(number);
        // Looks with count(), because indexing would insert the very record whose absence is to be
        // proved.
        EXPECT_EQ(node.out().count(number), 0u) << int(number);
        EXPECT_EQ(node.in().count(number), 0u) << int(number);
    }
    node.out().erase(QUILO_VALUE_byHoleFinished);
    // The second call matters: had the first one inserted an empty record, the second would find
    // it and begin an exchange.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(node.SendCommand(HOLE_FINISHED), COMMAND_SENT_FAILED);
    EXPECT_EQ(node.out().count(QUILO_VALUE_byHoleFinished), 0u);

    const std::uint64_t start = now();
    // Thirty cycles cover 600 ms, room for two heartbeats 500 ms apart. A stray record sent under
    // number 0 would raise the count or show other header bytes.
    for (int i = 0; i < 30; ++i)
        cycle();
    int heartbeats = 0;
    for (const auto& frame : library()->getBus(kAdapter)->getRecord())
        if (frame.tick > start && frame.frame.data[1] == QUILO_VALUE_wHeartbeatStatus)
        {
            ++heartbeats;
            EXPECT_EQ(hex(frame.frame.data, 4), "00 00 00 0A ");
        }
    EXPECT_EQ(heartbeats, 2); // at 20 and 520 ms
}

TEST_F(QuiloCommand, CommandsOnDifferentValuesInterleave)
{
    // A calibration given while stage 1 runs completes alongside it.
    Results start, calibrate;
    // Both commands are called in the same tick and share each send and refresh. Their progress is
    // kept per value, with the drill state used by the drill start, so neither disturbs the other.
    for (int i = 0; i < 3; ++i)
    {
        if (i > 0)
            cycle();
        start.push_back(node.SendCommand(START_DRILL));
        calibrate.push_back(node.SendCommand(CALIBRATE_DEPTH));
    }
    EXPECT_EQ(start, (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_OK}));
    EXPECT_EQ(calibrate,
              (Results{COMMAND_SENT_OK_NOT_FINISHED, COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_OK}));
    EXPECT_EQ(node.state(), COMMAND_STATE_SECOND);
}

// --- the cyclic send ----------------------------------------------------------------

class QuiloCyclicSend : public QuiloCommand
{
protected:
    // The flags are byte 3 of the message. The tick is made relative to the start, so that
    // expected times can be written as plain milliseconds.
    struct Sent { std::uint64_t tick; unsigned char number; unsigned char flags; };
    // The node's frames since the start, ticks relative to it.
    std::vector<Sent> sent(std::uint64_t start) const
    {
        std::vector<Sent> frames;
        for (const auto& frame : library()->getBus(kAdapter)->getRecord())
            if (frame.frame.identifier == QUILO_CAN_ID_TO_CONTROLLER + kDevice && frame.tick >= start)
                frames.push_back({frame.tick - start, frame.frame.data[1], frame.frame.data[3]});
        return frames;
    }
};

TEST_F(QuiloCyclicSend, HeartbeatAndPositionKeepTheirIntervals)
{
    // Over 2 s of 20 ms ticks: heartbeat every 500 ms, position every 200 ms, first in each pass.
    const std::uint64_t start = now();
    // A result of 1 also shows that the node is registered once. A second registration would
    // double the sends.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(cycle(), 1);

    std::map<unsigned char, std::vector<std::uint64_t>> ticks;
    const auto frames = sent(start);
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        ticks[frames[i].number].push_back(frames[i].tick);
        if (frames[i].number == 0)
        {
            // A frame before the heartbeat must belong to an earlier tick. One with the same tick
            // would mean that another value went out ahead of it in the same pass.
            EXPECT_TRUE(i == 0 || frames[i - 1].tick < frames[i].tick) << "heartbeat not first at " << frames[i].tick;
        }
    }
    // The first pass at 20 ms sends everything with an interval, and each interval counts from
    // there: 20 + 500 = 520. The fifth heartbeat would be due at 2020 ms, after the end.
    EXPECT_EQ(ticks[0], (std::vector<std::uint64_t>{20, 520, 1020, 1520}));
    for (unsigned char number = 1; number <= 6; ++number)
        EXPECT_EQ(ticks[number], (std::vector<std::uint64_t>{20, 220, 420, 620, 820, 1020, 1220, 1420, 1620, 1820}))
            << int(number);
    // Reading ticks[number] above inserts missing numbers, so the size is at least 7; an eighth
    // entry would be a value sent without a trigger.
    EXPECT_EQ(ticks.size(), 7u); // nothing else goes out untriggered
    EXPECT_EQ(controller.heartbeatTicks().size(), 4u);
}

TEST_F(QuiloCyclicSend, TriggeredValueGoesOutOnceAfterTheHeartbeat)
{
    // A triggered value is sent exactly once, in the next pass, behind a due heartbeat.
    for (int i = 0; i < 25; ++i) // heartbeat at 20 ms, position last at 420 ms
        cycle();
    const std::uint64_t start = now(); // 500 ms: the next update's pass sends the heartbeat
    ASSERT_EQ(node.SendCommand(HOLE_FINISHED), COMMAND_SENT_OK_NOT_FINISHED);
    for (int i = 0; i < 10; ++i)
        cycle();
    const auto frames = sent(start);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].number, 0);
    EXPECT_EQ(frames[1].number, 32);
    EXPECT_EQ(frames[1].tick, frames[0].tick);
    // Value 32 has type code 0, so the upper bits are empty and the byte is just the three flag
    // bits, 1 + 2 + 4.
    EXPECT_EQ(frames[1].flags, 0x07); // value, not a request, expects an ack, one byte
    int count = 0;
    for (const auto& frame : frames)
        count += frame.number == 32 ? 1 : 0;
    EXPECT_EQ(count, 1);
}

TEST_F(QuiloCyclicSend, SendingClearsTheRequestFlag)
{
    // The request bit is cleared on the wire and in the record; the record is then sent.
    node.out()[41].SetRequestThis();
    // The request flag alone sends nothing; the handshake's first step sets the trigger that the
    // next pass looks for.
    ASSERT_EQ(node.HandleHandshake(41), COMMAND_SENT_OK_NOT_FINISHED);
    const std::uint64_t start = now();
    cycle();
    EXPECT_FALSE(node.out()[41].GetIsRequested());
    EXPECT_TRUE(node.out()[41].GetIsSent());
    int requests = 0;
    for (const auto& frame : sent(start))
        if (frame.number == 41)
        {
            ++requests;
            // The bit has the inverse sense: set means a plain value, clear means a request.
            EXPECT_EQ(frame.flags & QUILO_FLAG_NOT_REQUEST, 0);
        }
    EXPECT_EQ(requests, 1);
}

TEST_F(QuiloNode, NothingIsSentForADeviceTheLibraryDoesNotKnow)
{
    // Device 92 is unknown: the node runs its cycle, but no frame reaches any bus.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    // The update succeeds although the device is unknown. The node then works on an unfound
    // protocol object, and sending has to check for that.
    ASSERT_TRUE(bind("92"));
    EXPECT_FALSE(node.protocol().getIsFound());
    ASSERT_EQ(node.SendCommand(CALIBRATE_DEPTH), COMMAND_SENT_OK_NOT_FINISHED);
    for (int i = 0; i < 30; ++i)
        cycle();
    EXPECT_TRUE(library()->getBus(kAdapter)->getRecord().empty());
    EXPECT_EQ(library()->getUnservedFrameCount(), 0u);
}

TEST_F(QuiloNode, AnInactiveNodeStaysSilent)
{
    // Registered by hand but never updated: its auto-update sends nothing.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    configure();
    node.registerAutoUpdater(0.02);
    // Each cycle returns 1, so the periodic update does run. It is the missing activation, done by
    // the first Update(), that keeps the node from sending.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(cycle(), 1);
    EXPECT_TRUE(library()->getBus(kAdapter)->getRecord().empty());
    EXPECT_FALSE(node.getIsSensorActive());
}

// --- update, refresh and health -----------------------------------------------------

std::string updateOutput(ProbeNode& node, bool& result)
{
    // The captured text is the return value, so the result of Update() comes back through the
    // reference. Flushing before the capture is read makes sure that buffered output is in it.
    testing::internal::CaptureStdout();
    result = node.Update();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(QuiloNode, UpdateNeedsDeviceIdAndAPositiveId)
{
    // Without device_id: a line on every call and false; id 0 or none: false, silently.
    bool result = true;
    // Two calls, because the line must appear every time and not only at the first failure.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(updateOutput(node, result), "QuiloCommProtocolNode no device_id set\n");
        EXPECT_FALSE(result);
    }
    // Registered and active nonetheless, so the cyclic send still runs.
    EXPECT_TRUE(node.isAutoUpdaterEnabled());
    EXPECT_TRUE(node.getIsSensorActive());

    node.setAttribute("device_id", "4");
    EXPECT_EQ(updateOutput(node, result), "");
    EXPECT_FALSE(result);
    // The device id changed without a call to readAttributes(): Update() reads both ids from the
    // attributes itself, so later changes take effect with the next update.
    EXPECT_EQ(node.deviceId(), 4);

    node.setAttribute("id", "0");
    EXPECT_EQ(updateOutput(node, result), "");
    EXPECT_FALSE(result);
    EXPECT_EQ(node.getSensorID(), 0);
    EXPECT_FALSE(node.protocol().getIsFound());

    // Texts that do not convert count as 0: device 0, and an id that binds nothing.
    node.setAttribute("device_id", "four");
    node.setAttribute("id", "ninety-one");
    EXPECT_EQ(updateOutput(node, result), "");
    EXPECT_FALSE(result);
    EXPECT_EQ(node.deviceId(), 0);
    EXPECT_EQ(node.getSensorID(), 0);
}

TEST_F(QuiloNode, UpdateRegistersWithTheConfiguredInterval)
{
    // auto_update_interval 0.05 (as loaded): the first periodic call comes 50 ms later.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    node.setAttribute("auto_update_interval", "0.05");
    configure();
    // The interval, in contrast to the ids, is taken over when the attributes are read. It has to
    // be loaded before the first Update(), which registers the node with the interval in force at
    // that moment.
    node.readAttributes();
    EXPECT_TRUE(node.Update());
    EXPECT_EQ(cycle(49), 0);
    EXPECT_EQ(cycle(1), 1);
    // The status report is the bound device's own, as XML.
    const std::string info = node.getLastStatusInfo().utf8();
    EXPECT_EQ(info, node.protocol().ToXML());
    EXPECT_NE(info.find("<QuiloCommProtocol id=\"91\" cua=\"2\""), std::string::npos) << info;
}

TEST_F(QuiloNode, RefreshRunsAtMostEvery20Milliseconds)
{
    // A value arriving 19 ms after a refresh waits for the next one at 20 ms.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    ASSERT_TRUE(bind());
    unsigned char message[8];
    BuildValueMessage(40, 11, 3.5, message);
    // The binding update has already refreshed at this tick, so 19 ms later the copy is still too
    // young to be replaced, even though a new message lies in the library.
    TickClock::advance(19);
    receive(message);
    EXPECT_TRUE(node.Update());
    EXPECT_EQ(node.GetKorvexLength(), 0.0);
    TickClock::advance(1);
    EXPECT_TRUE(node.Update());
    EXPECT_EQ(node.GetKorvexLength(), 3.5);
}

TEST_F(QuiloNode, ReceivedRecordsKeepThePreviousTickAndGetNewIds)
{
    // Each copy carries the tick of the record it replaces and the next id of the shared counter.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    ASSERT_TRUE(bind());
    // A refresh copies what the driver has and does not empty the table, so this foreign entry
    // must still hold 7.0 at the end.
    node.in()[99].SetValue(7.0); // a number the driver never reports
    unsigned char length[8], level[8];
    BuildValueMessage(40, 11, 1.0, length);
    BuildValueMessage(41, 11, 2.0, level);

    TickClock::advance(20);
    const std::uint64_t first = now();
    receive(length);
    receive(level);
    ASSERT_TRUE(node.Update());
    EXPECT_EQ(node.in()[40].GetTickCount(), first);
    // There was no earlier record for 40, so its previous tick is 0. At the second refresh it
    // becomes the tick of the first message.
    EXPECT_EQ(node.in()[40].GetLastTick(), 0u);
    const auto id40 = node.in()[40].GetId();
    EXPECT_EQ(node.in()[41].GetId(), id40 + 1);

    TickClock::advance(30);
    receive(length);
    ASSERT_TRUE(node.Update());
    EXPECT_EQ(node.in()[40].GetTickCount(), now());
    EXPECT_EQ(node.in()[40].GetLastTick(), first);
    EXPECT_EQ(node.in()[41].GetLastTick(), first); // unchanged record, copied again
    // Every refresh copies both records and draws one id for each, also for 41, which received
    // nothing new. The id of 40 therefore rises by 2, and an id is no sign of new data.
    EXPECT_EQ(node.in()[40].GetId(), id40 + 2);
    EXPECT_EQ(node.in()[41].GetId(), id40 + 3);
    EXPECT_EQ(node.in()[99].GetValue(), 7.0);
}

// Exit code 0 when the first two ids drawn in this process are 10 and 11.
int firstReceivedIdsOfAProcess()
{
    bool tenThenEleven = false;
    {
        ZyClock::ManualClockScope clock;
        FreshLibrary fresh;
        auto* library = Sensors::SensorManager::getInstance();
        library->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
        unsigned char message[8];
        BuildValueMessage(40, 11, 1.0, message);
        // The message is in the library before either node exists, so one update per node is
        // enough for each to copy it and to draw exactly one id.
        library->receiveQuiloMessage(kDevice, message, TickClock::now());
        ProbeNode first(nullptr, "First");
        ProbeNode second(nullptr, "Second");
        for (ProbeNode* node : {&first, &second})
        {
            node->setAttribute("id", "91");
            node->setAttribute("device_id", "1");
            node->Update();
        }
        // The second node getting 11 rather than 10 shows that the counter belongs to the process
        // and not to the node.
        tenThenEleven = first.in()[40].GetId() == 10 && second.in()[40].GetId() == 11;
    }
    return tenThenEleven ? 0 : 1;
}

TEST(QuiloReceivedIds, FirstIdInTheProcessIsTen)
{
    // Run in a fresh process, so that no other node has drawn from the shared counter yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(firstReceivedIdsOfAProcess()), testing::ExitedWithCode(0), "");
}

TEST_F(QuiloNode, DrillingLengthIsValidForItsLifetime)
{
    // The library's 2000 ms lifetime: valid at 2000 ms, stale at 2001; -1 never runs out.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    ASSERT_TRUE(bind());
    unsigned char message[8];
    BuildValueMessage(40, 11, 4.25, message);
    TickClock::advance(20);
    receive(message);
    ASSERT_TRUE(node.Update());
    EXPECT_EQ(node.GetKorvexLength(), 4.25);
    EXPECT_TRUE(node.GetIsKorvexLengthValid());
    // An age equal to the lifetime is still valid; only a greater one is stale. The node is not
    // updated in between, so the validity is computed from the clock when asked.
    TickClock::advance(2000);
    EXPECT_TRUE(node.GetIsKorvexLengthValid());
    TickClock::advance(1);
    EXPECT_FALSE(node.GetIsKorvexLengthValid());

    node.in()[40].SetLifeTimeTickCount(-1);
    // Tick 0 is the oldest possible one, so with any real lifetime the result could depend on the
    // clock. With -1 the age is not considered.
    node.in()[40].SetTickCount(0);
    EXPECT_TRUE(node.GetIsKorvexLengthValid());
    // A tick ahead of now is a huge unsigned age: stale.
    node.in()[40].SetLifeTimeTickCount(100);
    node.in()[40].SetTickCount(now() + 1);
    EXPECT_FALSE(node.GetIsKorvexLengthValid());
}

TEST_F(QuiloNode, HealthFollowsTheControllersTraffic)
{
    // Health lags one refresh behind a new message (the base computes it before the
    // refresh), then holds for the 2000 ms lifetime and ends at 2001 ms.
    library()->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, kDevice, kAdapter));
    configure();
    EXPECT_FALSE(node.getIsSensorOk()); // no device bound yet
    EXPECT_FALSE(node.getIsSensorOk()); // bound, nothing heard
    TickClock::advance(100);
    EXPECT_FALSE(node.getIsSensorOk()); // refreshed: still nothing heard

    TickClock::advance(20);
    unsigned char message[8];
    BuildValueMessage(40, 11, 1.0, message);
    receive(message);
    const std::uint64_t heard = now();
    // Asking has a side effect: the call updates the node, but judges the copy it had before. Two
    // asks at the same tick thus give different results, and a caller who asks only once after a
    // message sees the older state.
    EXPECT_FALSE(node.getIsSensorOk()); // judged on the copy of the previous refresh
    EXPECT_TRUE(node.getIsSensorOk());  // the refresh of the first ask brought the message in

    TickClock::set(heard + 2000);
    EXPECT_TRUE(node.getIsSensorOk());
    TickClock::set(heard + 2001);
    EXPECT_FALSE(node.getIsSensorOk());
}

TEST_F(QuiloNode, UnknownDeviceIsNeverHealthy)
{
    // An id the library does not know binds the unfound object: never ok.
    ASSERT_TRUE(bind("93"));
    unsigned char message[8];
    BuildValueMessage(40, 11, 1.0, message);
    EXPECT_FALSE(library()->receiveQuiloMessage(93, message, now()));
    TickClock::advance(20);
    // Asked twice because health lags one refresh behind: the first false could also come from a
    // device whose message was not yet copied.
    EXPECT_FALSE(node.getIsSensorOk());
    EXPECT_FALSE(node.getIsSensorOk());
}

// --- attributes through a booted tree -----------------------------------------------

class ProbeFactory : public CoreUnit::iNodeFactory
{
public:
    ProbeFactory() : iNodeFactory(nullptr, "quilo")
    {
        Register("quilo_protocol");
        RegisterElements();
    }
    CoreUnit::iNode* Create(const String& type, TiXmlElement*, CoreUnit::iNode* parent) override
    {
        // Any other type gives null. The name is fixed to "Drill", matching both the written tree
        // and the search in bootAndSave(), so the three must be changed together.
        return type == String("quilo_protocol") ? new ProbeNode(parent, "Drill") : nullptr;
    }
};

// Takes the attributes the whole way: written to a file, booted into a tree, looked at, saved and
// read back as text. This covers the conversion between text and member in both directions.
class QuiloBoot : public ::testing::Test
{
protected:
    QuiloBoot()
        : dir(std::filesystem::temp_directory_path() / ("quilo_node_test_" + std::to_string(::getpid())))
    {
        // The process id in the directory name keeps test processes running side by side from
        // overwriting each other's tree; the destructor removes the directory with all it holds.
        std::filesystem::create_directories(dir);
    }
    ~QuiloBoot() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string& attributes)
    {
        const std::string file = (dir / "tree.xml").string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before it is booted.
        std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<core name=\"Core\">\n"
                            << "  <node name=\"Drill\" type=\"quilo_protocol\" " << attributes << "/>\n</core>\n";
        return file;
    }
    static std::string read(const std::string& file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Boots the file, lets the test look at the node under the lock, saves and returns the file.
    std::string bootAndSave(const std::string& attributes, const std::function<void(ProbeNode&)>& look)
    {
        const std::string file = write(attributes);
        CoreUnit::CoreBoot boot{CoreUnit::CoreBoot::Options{false}};
        boot.addNodeFactory(new ProbeFactory);
        EXPECT_TRUE(boot.Boot("Core", file));
        {
            // The block ends the lock before the tree is saved, and the node pointer must not be
            // used outside it.
            CoreUnit::CoreLocker locker(__LINE__, __FILE__, "test");
            auto* node = dynamic_cast<ProbeNode*>(locker.Write()->Search("Drill"));
            // This function returns a value, so ASSERT cannot be used here. The check for null
            // below keeps a missing node from being dereferenced.
            EXPECT_NE(node, nullptr);
            if (node)
                look(*node);
        }
        EXPECT_TRUE(boot.Save());
        return read(file);
    }

    std::filesystem::path dir;
};

TEST_F(QuiloBoot, LoadsAndSavesItsAttributes)
{
    // Configured values are read and written back as they were.
    const std::string saved =
        bootAndSave(R"(id="12" device_id="3" auto_update_interval="0.05" ack_timeout="800" cua_id="2")",
                    [](ProbeNode& node) {
                        EXPECT_EQ(node.getSensorID(), 12);
                        EXPECT_EQ(node.deviceId(), 3);
                        EXPECT_DOUBLE_EQ(node.autoUpdateInterval(), 0.05);
                        EXPECT_EQ(node.ackTimeout(), 800);
                        EXPECT_EQ(node.getCUAID(), 2);
                        // The configured timeout is the handshake's.
                        ZyClock::ManualClockScope clock;
                        node.out()[34].SetExpectAck();
                        node.out()[34].SetTickCount(1);
                        node.out()[34].SetTriggerSend(TickClock::now() - 800);
                        EXPECT_EQ(node.HandleHandshake(34), COMMAND_SENT_OK_WAITING_FOR_ACK);
                        node.out()[34].SetTriggerSend(TickClock::now() - 801);
                        EXPECT_EQ(node.HandleHandshake(34), COMMAND_SENT_ACK_TIMEOUT);
                    });
    // The last attribute is not among those configured: the save adds enabled="true" by itself.
    for (const char* attribute : {"id=\"12\"", "device_id=\"3\"", "auto_update_interval=\"0.05\"", "ack_timeout=\"800\"",
                                  "cua_id=\"2\"", "enabled=\"true\""})
        EXPECT_NE(saved.find(attribute), std::string::npos) << attribute << " in\n" << saved;

    // The interval is saved with nine decimals and not clamped: longer than a second stays so.
    const std::pair<const char*, const char*> intervals[] = {{"0.0123456789", "0.012345679"}, {"2.5", "2.5"}};
    for (const auto& [loaded, written] : intervals)
    {
        const std::string again = bootAndSave(std::string("auto_update_interval=\"") + loaded + "\"", [](ProbeNode&) {});
        EXPECT_NE(again.find(std::string("auto_update_interval=\"") + written + "\""), std::string::npos) << again;
    }
}

TEST_F(QuiloBoot, MissingAttributesTakeTheirFallbacksAndAreWritten)
{
    // Nothing configured: id 91, device 1, 20 ms, 500 ms; saving writes all four.
    const std::string saved = bootAndSave("", [](ProbeNode& node) {
        EXPECT_EQ(node.getSensorID(), 91);
        EXPECT_EQ(node.deviceId(), 1);
        EXPECT_DOUBLE_EQ(node.autoUpdateInterval(), 0.02);
        EXPECT_EQ(node.ackTimeout(), 500);
    });
    for (const char* attribute : {"id=\"91\"", "device_id=\"1\"", "auto_update_interval=\"0.02\"", "ack_timeout=\"500\""})
        EXPECT_NE(saved.find(attribute), std::string::npos) << attribute << " in\n" << saved;
}

TEST_F(QuiloBoot, ZeroTimeoutAndIntervalAreSavedAsTheDefaults)
{
    // A zero ack timeout or interval is not kept: the save writes 500 and 0.02 (the interval is
    // already refused at load).
    const std::string saved = bootAndSave(R"(ack_timeout="0" auto_update_interval="0")", [](ProbeNode& node) {
        // The timeout of 0 is in use after loading and only the save replaces it, so the node
        // behaves differently after the next load. The interval is already 0.02 here.
        EXPECT_EQ(node.ackTimeout(), 0);
        EXPECT_EQ(node.autoUpdateInterval(), 0.02);
    });
    EXPECT_NE(saved.find("ack_timeout=\"500\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("auto_update_interval=\"0.02\""), std::string::npos) << saved;
}

TEST_F(QuiloBoot, ZeroIdsAreSavedAsZero)
{
    // Ids of 0 are written as such: left out, they would reload as 91, 1 and -1.
    const std::string saved = bootAndSave(R"(id="0" device_id="0" cua_id="0")", [](ProbeNode& node) {
        EXPECT_EQ(node.getSensorID(), 0);
        EXPECT_EQ(node.deviceId(), 0);
        EXPECT_EQ(node.getCUAID(), 0);
    });
    // The leading blank is needed: without it, id="0" would also be found inside device_id="0" and
    // cua_id="0", and a missing id would go unnoticed.
    for (const char* attribute : {" id=\"0\"", "device_id=\"0\"", "cua_id=\"0\""})
        EXPECT_NE(saved.find(attribute), std::string::npos) << attribute << " in\n" << saved;
}

TEST(QuiloLifetime, DestructorWaitsForARunningUpdateWhileTheProtocolPartIsWhole)
{
    // The protocol node unregisters in its own destructor: an update running while the node is
    // deleted ends before the protocol node's members go.
    FreshLibrary fresh;
    EXPECT_TRUE(UpdateDuringDeletion::updateSawWholeNode<CoreUnit::QuiloCommProtocolNode>(nullptr, "Drill"));
}

// --- the test double ----------------------------------------------------------------

TEST(QuiloDouble, WorksWithoutFrameworkOrDriver)
{
    // The double never registers, binds or sends; its state is reachable by reference.
    ZyClock::ManualClockScope clock;
    CoreUnit::HelperQuiloCommProtocolNode node(nullptr, "ProtocolTest");
    // Update() succeeds although neither id nor device_id is set, where the real node would print
    // its line and return false.
    EXPECT_TRUE(node.Update());
    EXPECT_FALSE(node.isAutoUpdaterEnabled());
    EXPECT_FALSE(node.getIsSensorActive());
    EXPECT_EQ(node.getLastStatusInfo(), String());
    EXPECT_EQ(node.editQuiloValuesOut().size(), 31u);
    EXPECT_EQ(node.TestGetQuiloValuesOutInterval(41), -1);
    EXPECT_EQ(node.getStartDrillCmdState(), COMMAND_STATE_FIRST);
    // Writing through the reference puts the double straight into stage 2. The following start
    // then begins with value 30 and leaves the stage 1 values, such as 11, alone.
    node.getStartDrillCmdState() = COMMAND_STATE_SECOND;
    EXPECT_EQ(node.SendCommand(START_DRILL), COMMAND_SENT_OK_NOT_FINISHED);
    EXPECT_TRUE(node.editQuiloValuesOut()[30].GetIsExpectingAck());
    EXPECT_FALSE(node.editQuiloValuesOut()[11].GetIsExpectingAck());
}

} // namespace
