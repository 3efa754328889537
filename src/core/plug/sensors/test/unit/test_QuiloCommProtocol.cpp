/*
 * Tests the Quilo protocol node by writing its value tables directly and calling the logic that
 * reads them. Covered are the zeroed drill depth, the encoding of values into bytes and back, the
 * expiry of a value by age, and the send intervals set at registration. Encoded bytes stay in a
 * local buffer and are decoded from there. The fixture builds a new node for each test, and the
 * expiry test also renews it for each attempt, since its verdict depends on real time.
 */
#include "../TimingWindow.h"
#include "../test_HelperQuiloCommProtocol.h"

#include "core/Convert.h"
#include "zysensors/QuiloValue.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace QuiloProtocol;

class test_QuiloCommProtocolUnit : public testing::Test
{
protected:
    void SetUp() override
    {
        node = nullptr;
        node = new CoreUnit::HelperQuiloCommProtocolNode(nullptr, "ProtocolTest");
    }
    void TearDown() override
    {
        if (node != nullptr)
            delete node;
        node = nullptr;
    }

    CoreUnit::HelperQuiloCommProtocolNode* node = nullptr;
};

TEST_F(test_QuiloCommProtocolUnit, TestDrillDepthZeroing)
{
    // The same entry goes from 1.0 to 0.0, so the answer has to follow the current value, and a
    // length of 1.0 must not count as zeroed.
    node->TestSetValueToQuiloValuesIn(QUILO_VALUE_rKorvexLength, 1.0);
    EXPECT_FALSE(node->GetIsDrillingDepthZeroed());
    node->TestSetValueToQuiloValuesIn(QUILO_VALUE_rKorvexLength, 0.0);
    EXPECT_TRUE(node->GetIsDrillingDepthZeroed());
}

TEST_F(test_QuiloCommProtocolUnit, TestValueToBuffer)
{
    // Each row appends its result, so a failure prints the conversions done so far along with it.
    std::string message = "- - - Testing to convert different datatypes into bytes for CAN-BUS transmission - - -\n"
                          "- - - and back to the original value with right datatype - - -\n";

    struct Row
    {
        unsigned short type;
        double value;
        unsigned char length;
    };
    // The INT8 row holds 255, beyond the signed range: its low byte 0xFF reads back as -1, and the
    // comparison folds 255 to -1 as well, so both sides agree.
    const Row rows[] = {
        {QUILO_TYPE_UINT8, 255.0, 1},         {QUILO_TYPE_UINT16, 32767.0, 2}, {QUILO_TYPE_UINT32, 2147483647.0, 4},
        {QUILO_TYPE_INT8, 255.0, 1},          {QUILO_TYPE_INT16, 32767.0, 2},  {QUILO_TYPE_INT32, 2147483647.0, 4},
        {QUILO_TYPE_FLOAT32, 1.23456789, 4},
    };

    unsigned char buffer[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char length = 0;
    QuiloValue input;

    for (const Row& row : rows)
    {
        QuiloValue value(row.type, 0, -1, -1);
        value.SetValue(row.value);
        node->ValueToBuffer(buffer, &length, value);
        EXPECT_EQ(length, row.length) << message;

        // The type is set before the bytes are read, because input is reused and still carries the
        // type of the previous row.
        input.SetValueType(row.type);
        input.SetValueFromArray(buffer, length);
        const double decoded = input.GetValue();
        char line[128];
        std::snprintf(line, sizeof line, "%f = %f\n", decoded, row.value);
        message += line;

        // The 8-bit conversions take the low byte of a truncation to 16 bits, as the encoder does.
        switch (row.type)
        {
        case QUILO_TYPE_UINT8:
            EXPECT_EQ(static_cast<std::uint8_t>(static_cast<std::int16_t>(decoded)),
                      static_cast<std::uint8_t>(static_cast<std::int16_t>(row.value)))
                << message;
            break;
        case QUILO_TYPE_UINT16:
            // Going through a wider signed type keeps the conversion defined for negative values;
            // casting such a double directly to an unsigned type is not.
            EXPECT_EQ(static_cast<std::uint16_t>(static_cast<std::int32_t>(decoded)),
                      static_cast<std::uint16_t>(static_cast<std::int32_t>(row.value)))
                << message;
            break;
        case QUILO_TYPE_UINT32:
            EXPECT_EQ(static_cast<std::uint32_t>(static_cast<std::int64_t>(decoded)),
                      static_cast<std::uint32_t>(static_cast<std::int64_t>(row.value)))
                << message;
            break;
        case QUILO_TYPE_INT8:
            EXPECT_EQ(static_cast<std::int8_t>(static_cast<std::int16_t>(decoded)),
                      static_cast<std::int8_t>(static_cast<std::int16_t>(row.value)))
                << message;
            break;
        case QUILO_TYPE_INT16:
            EXPECT_EQ(static_cast<std::int16_t>(decoded), static_cast<std::int16_t>(row.value)) << message;
            break;
        case QUILO_TYPE_INT32:
            EXPECT_EQ(static_cast<std::int32_t>(decoded), static_cast<std::int32_t>(row.value)) << message;
            break;
        case QUILO_TYPE_FLOAT32:
            // Between 1 and 2 neighbouring floats lie exactly FLT_EPSILON apart, so a difference
            // below it means that both floats are identical.
            EXPECT_TRUE(std::fabs(static_cast<float>(decoded) - static_cast<float>(row.value)) < FLT_EPSILON)
                << message;
            break;
        }
    }
}

TEST_F(test_QuiloCommProtocolUnit, TestIsKorvexLengthValid)
{
    // The fresh value is judged only when the check came within its 100 ms lifetime.
    std::string delay;
    const bool judged = test_timing::runUntilConclusive(
        test_timing::MAX_ATTEMPTS_SHORT, delay, [this](test_timing::TimingWindow& window) {
            TearDown();
            SetUp();
            const std::string message = "- - - Testing drilldepth value lifetime tester method - - -\n";
            const unsigned long long now = CoreUnit::Convert::GetTickCount();

            node->TestSetLifetimeTickToQuiloValuesIn(QUILO_VALUE_rKorvexLength, 100);
            // With a lifetime of 100 and a stamp 101 ticks back the value is already too old, and
            // a delay only makes it older, so this half does not depend on the timing window.
            node->TestSetTickToQuiloValuesIn(QUILO_VALUE_rKorvexLength, now - 101);
            EXPECT_FALSE(node->GetIsKorvexLengthValid()) << message;

            node->TestSetLifetimeTickToQuiloValuesIn(QUILO_VALUE_rKorvexLength, 100);
            node->TestSetTickToQuiloValuesIn(QUILO_VALUE_rKorvexLength, now);
            EXPECT_TRUE(node->GetIsKorvexLengthValid()) << message;
            // The span runs from the stamp to a tick read after the check, so the value was no
            // older than this when it was judged.
            window.requireSpan(now, CoreUnit::Convert::GetTickCount(), 100, "stamp to lifetime check");
        });
    if (!judged)
        GTEST_SKIP() << "no attempt stayed inside the value's lifetime: " << delay;
}

TEST_F(test_QuiloCommProtocolUnit, TestIsIntervalsRegistered)
{
    const std::string message = "- - - Testing to register intervals - - -\n";
    // The constructor has already registered the values; the intervals must also be right after
    // this second call.
    node->registerQuiloValues();

    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_wHeartbeatStatus), QUILO_INTERVAL_HEARTBEAT) << message;
    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_rYaw), QUILO_INTERVAL_GPS_INFO) << message;
    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_diLongitude), QUILO_INTERVAL_GPS_INFO) << message;
    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_diLatitude), QUILO_INTERVAL_GPS_INFO) << message;
    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_diAltitude), QUILO_INTERVAL_GPS_INFO) << message;
    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_bySatellites), QUILO_INTERVAL_GPS_INFO) << message;
    EXPECT_EQ(node->TestGetQuiloValuesOutInterval(QUILO_VALUE_byDilution), QUILO_INTERVAL_GPS_INFO) << message;
}
