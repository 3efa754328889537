#include "SensorNode.h"
#include "ClassPath.h"
#include "UpdateDuringDeletion.h"

#include "core/Convert.h"
#include "zyclock/TickClock.h"
#include "zysensors/Sensor.h"

#include <gtest/gtest.h>

#include <cstdio>

using CoreUnit::SensorNode;
using CoreUnit::String;

namespace {

// The settings that the base holds for derived nodes.
class HeldSettings : public SensorNode
{
public:
    using SensorNode::SensorNode;
    String logParam() const { return mLogParam; }
    double maxAge() const { return mMaxAge; }
};

// A bare node as the framework would load it: attributes first, then readAttributes().
class SensorNodeBase : public ::testing::Test
{
protected:
    void load(std::initializer_list<std::pair<const char*, const char*>> attributes)
    {
        for (const auto& [name, value] : attributes)
            node.setAttribute(name, value);
        node.readAttributes();
    }
    std::string loadCapturingStdout(std::initializer_list<std::pair<const char*, const char*>> attributes)
    {
        testing::internal::CaptureStdout();
        load(attributes);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    HeldSettings node{nullptr, "distance"};
};

} // namespace

TEST_F(SensorNodeBase, FreshNodeHasItsInitialValues)
{
    // Before loading: id 255, adapter -1, enabled, not active, not ok, no logging, no sensor.
    EXPECT_EQ(node.getSensorID(), 255);
    EXPECT_EQ(node.getCUAID(), -1);
    EXPECT_TRUE(node.getIsSensorEnabled());
    EXPECT_FALSE(node.getIsSensorActive());
    EXPECT_FALSE(node.getSensorLogging());
    EXPECT_FALSE(node.getIsVirtualDevice());
    EXPECT_EQ(node.getStatusMessage(), String("255: Sensor not found"));
    EXPECT_EQ(node.getSensorType(), 0);
    EXPECT_EQ(node.getErrorCount(), 0u);
    EXPECT_EQ(node.getElapsedTimeFromLastMessage(), 0.0f);
    EXPECT_EQ(node.getSensorLoggingHeader(), String("logging not implemeted"));
    EXPECT_EQ(node.getSensorLoggingData(), String("logging not implemeted"));
    wxString unknown;
    Sensors::Sensor::getSensorTypeString(Sensors::SENSOR_TYPE_UNKNOWN, unknown);
    EXPECT_EQ(node.getSensorTypeString(), String(unknown));
    EXPECT_EQ(ClassPathProbe<SensorNode>(nullptr, "probe").classPath(), "CoreUnit.iNode.SensorNode");
}

TEST_F(SensorNodeBase, LoadingReadsItsAttributesWithFallbacks)
{
    // Loading takes every key; "id" without a value ends at 0, not at the constructor's 255.
    load({{"cua_id", "2"}, {"enabled", "false"}, {"log_param", "p"}, {"max_age", "1.5"}});
    EXPECT_EQ(node.logParam(), String("p"));
    EXPECT_EQ(node.maxAge(), 1.5);
    EXPECT_EQ(node.getSensorID(), 0);
    EXPECT_EQ(node.getCUAID(), 2);
    EXPECT_FALSE(node.getIsSensorEnabled());
    EXPECT_EQ(node.getStatusMessage(), String("0: Sensor not found"));
}

TEST_F(SensorNodeBase, ValuesThatDoNotConvertTakeTheFallbacks)
{
    // Unconvertible texts fall back: id 0, cua_id -1, enabled true, logging off.
    EXPECT_EQ(loadCapturingStdout(
                  {{"id", "twelve"}, {"cua_id", "x"}, {"enabled", "perhaps"}, {"max_age", "old"}, {"log", "yes please"}}),
              "");
    EXPECT_EQ(node.getSensorID(), 0);
    EXPECT_EQ(node.getCUAID(), -1);
    EXPECT_TRUE(node.getIsSensorEnabled());
    EXPECT_FALSE(node.getSensorLogging());
    EXPECT_EQ(node.maxAge(), 0.0);
}

TEST_F(SensorNodeBase, LoggingAnnouncesItselfOnceWhenSwitchedOn)
{
    // A node with log="true" and id 7 prints its logging line once and logs.
    EXPECT_EQ(loadCapturingStdout({{"id", "7"}, {"log", "true"}}), "## Logging sensor 7 ##\n");
    EXPECT_TRUE(node.getSensorLogging());
    EXPECT_EQ(node.getSensorID(), 7);
}

TEST_F(SensorNodeBase, LoggingSwitchedOffPrintsNothing)
{
    // log="false" prints nothing and leaves logging off.
    EXPECT_EQ(loadCapturingStdout({{"id", "7"}, {"log", "false"}}), "");
    EXPECT_FALSE(node.getSensorLogging());
}

TEST_F(SensorNodeBase, SavingWritesOnlyEnabledAndCuaId)
{
    // writeAttributes() adds enabled and cua_id and leaves every other attribute as it was;
    // values equal to the framework's defaults (0, false) are written too, so they reload as saved.
    const std::pair<int, bool> cases[] = {{5, false}, {0, true}, {0, false}};
    for (const auto& [cuaId, enabled] : cases)
    {
        SCOPED_TRACE("cua_id " + std::to_string(cuaId) + (enabled ? ", enabled" : ", disabled"));
        SensorNode saving{nullptr, "saving"};
        for (const auto& [name, value] : {std::pair{"id", "3"}, {"log", "false"}, {"max_age", "2"}})
            saving.setAttribute(name, value);
        saving.readAttributes();
        saving.setCUAID(cuaId);
        saving.setSensorEnabled(enabled);
        saving.writeAttributes();
        std::vector<std::pair<std::string, std::string>> saved;
        for (const auto& e : saving.getAttributeSet().entries())
            saved.emplace_back(e.first, e.second.utf8());
        EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{{"id", "3"},
                                                                           {"log", "false"},
                                                                           {"max_age", "2"},
                                                                           {"enabled", enabled ? "true" : "false"},
                                                                           {"cua_id", std::to_string(cuaId)}}));

        SensorNode reloaded{nullptr, "reloaded"};
        for (const auto& [name, value] : saved)
            reloaded.setAttribute(name, value);
        reloaded.readAttributes();
        EXPECT_EQ(reloaded.getCUAID(), cuaId);
        EXPECT_EQ(reloaded.getIsSensorEnabled(), enabled);
    }
}

TEST_F(SensorNodeBase, AskingForHealthMarksActiveEvenWithoutASensor)
{
    // getIsSensorOk() runs Update(): false without a sensor, and the node is then active.
    EXPECT_FALSE(node.getIsSensorOk());
    EXPECT_TRUE(node.getIsSensorActive());
    node.setSensorActive(false);
    EXPECT_FALSE(node.getIsSensorActive());
    EXPECT_TRUE(node.Update());
    EXPECT_TRUE(node.getIsSensorActive());
}

TEST_F(SensorNodeBase, DefaultValueKeyIsStoredAsAttribute)
{
    // The default value key reads back what was stored, and "" when never set.
    EXPECT_EQ(node.getDefaultValueKeyString(), String(""));
    node.setDefaultValueKeyString(L"position \u00b0");
    EXPECT_EQ(node.getDefaultValueKeyString(), String(L"position \u00b0"));
    EXPECT_TRUE(node.getAttributeSet().has("default_value_key"));
}

TEST_F(SensorNodeBase, BoundSensorAnswersHealthCountsAgeAndStatus)
{
    // With a device object bound, the node reports the device's health, errors, age and status.
    ZyClock::ManualClockScope clock;
    Sensors::Sensor sensor(nullptr, 12, 1, Sensors::SENSOR_TYPE_LKS70_COMPONENT);
    sensor.setFound(true);
    sensor.setDataValid(true);
    sensor.setErrorCount(4);
    sensor.setStatusText("running");
    sensor.setLastMessageTick(CoreUnit::Convert::GetTickCount() - 1500);
    node.setLabel("Boom distance");
    node.setSensorPtr(&sensor);

    EXPECT_TRUE(node.getIsSensorOk());
    EXPECT_EQ(node.getErrorCount(), 4u);
    EXPECT_FLOAT_EQ(node.getElapsedTimeFromLastMessage(), 1.5f);
    EXPECT_EQ(node.getStatusMessage(), String("running, Boom distance"));
    EXPECT_EQ(node.getSensorType(), Sensors::SENSOR_TYPE_LKS70_COMPONENT);
    wxString expectedType;
    Sensors::Sensor::getSensorTypeString(Sensors::SENSOR_TYPE_LKS70_COMPONENT, expectedType);
    EXPECT_EQ(node.getSensorTypeString(), String(expectedType));

    sensor.setDataValid(false);
    EXPECT_FALSE(node.getIsSensorOk());
}

TEST(SensorNodeLifetime, DestructorWaitsForARunningUpdateWhileTheSensorPartIsWhole)
{
    // Deleting a sensor node (without the lock) during its update waits for the update
    // in SensorNode's destructor, so the update still finds a whole sensor node.
    EXPECT_TRUE(UpdateDuringDeletion::updateSawWholeNode<SensorNode>(nullptr, "forgetful"));
}
