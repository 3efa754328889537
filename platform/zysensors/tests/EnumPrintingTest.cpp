// googletest's messages name the status and result codes instead of showing
// their bytes or bare numbers.

#include "zysensors/CanFaults.h"
#include "zysensors/CanFrame.h"
#include "zysensors/LKS70Sensor.h"
#include "zysensors/QuiloValue.h"
#include "zysensors/Sensor.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PrintCase
{
    std::string printed;
    const char* expected;
};

} // namespace

TEST(EnumPrinting, EveryKindPrintsItsEnumeratorOrItsTypeAndNumber)
{
    // Both ends of each range and a number without a name: a table that is one
    // entry short would print the wrong name or none.
    const PrintCase cases[] = {
        {testing::PrintToString(Sensors::ELKS70STATUS::LKS70_NONE), "LKS70_NONE"},
        {testing::PrintToString(Sensors::ELKS70STATUS::LKS70_QUALITY_TOO_LOW), "LKS70_QUALITY_TOO_LOW"},
        {testing::PrintToString(Sensors::ELKS70STATUS::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE),
         "LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE"},
        {testing::PrintToString(static_cast<Sensors::ELKS70STATUS>(12)), "ELKS70STATUS(12)"},
        {testing::PrintToString(Sensors::LKS70_COMPONENT_OPERATIONAL_WARNING), "LKS70_COMPONENT_OPERATIONAL_WARNING"},
        {testing::PrintToString(static_cast<Sensors::LKS70ComponentState>(5)), "LKS70ComponentState(5)"},
        {testing::PrintToString(Sensors::SENSOR_TYPE_QUILO_PROTOCOL), "SENSOR_TYPE_QUILO_PROTOCOL"},
        {testing::PrintToString(static_cast<Sensors::SensorDeviceType>(200)), "SensorDeviceType(200)"},
        {testing::PrintToString(Sensors::CanSendResult::QueueFull), "QueueFull"},
        {testing::PrintToString(Sensors::CanFaultAction::Drop), "Drop"},
        {testing::PrintToString(QuiloProtocol::COMMAND_SENT_ACK_TIMEOUT), "COMMAND_SENT_ACK_TIMEOUT"},
        {testing::PrintToString(QuiloProtocol::ANSWER_RECEIVED_OK), "ANSWER_RECEIVED_OK"},
        {testing::PrintToString(static_cast<QuiloProtocol::ReturnValue>(-4)), "ReturnValue(-4)"},
        {testing::PrintToString(QuiloProtocol::TARGET_UPDATE), "TARGET_UPDATE"},
        {testing::PrintToString(static_cast<QuiloProtocol::QUILOCommand>(2)), "QUILOCommand(2)"},
        {testing::PrintToString(QuiloProtocol::COMMAND_STATE_RESET), "COMMAND_STATE_RESET"},
    };
    for (const PrintCase& c : cases)
        EXPECT_EQ(c.printed, c.expected);
}

TEST(EnumPrinting, AFailedComparisonNamesBothSidesAlsoInsideAContainer)
{
    const Sensors::ELKS70STATUS status = Sensors::ELKS70STATUS::LKS70_QUALITY_TOO_LOW;
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(status, Sensors::ELKS70STATUS::LKS70_OK),
                            "Which is: LKS70_QUALITY_TOO_LOW");

    const std::vector<QuiloProtocol::ReturnValue> results{QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK,
                                                          QuiloProtocol::COMMAND_SENT_ACK_OK};
    EXPECT_EQ(testing::PrintToString(results), "{ COMMAND_SENT_OK_WAITING_FOR_ACK, COMMAND_SENT_ACK_OK }");
}
