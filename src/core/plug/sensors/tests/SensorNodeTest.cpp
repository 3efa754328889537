#include "SensorNode.h"

#include "core/AutoUpdater.h"
#include "core/Convert.h"
#include "zyclock/TickClock.h"
#include "zysensors/Sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <typeinfo>

using CoreUnit::SensorNode;
using CoreUnit::String;

namespace {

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

    SensorNode node{nullptr, "distance"};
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
}

TEST_F(SensorNodeBase, LoadingReadsItsAttributesWithFallbacks)
{
    // Loading takes every key; "id" without a value ends at 0, not at the constructor's 255.
    load({{"cua_id", "2"}, {"enabled", "false"}, {"log_param", "p"}, {"max_age", "1.5"}});
    EXPECT_EQ(node.getSensorID(), 0);
    EXPECT_EQ(node.getCUAID(), 2);
    EXPECT_FALSE(node.getIsSensorEnabled());
    EXPECT_EQ(node.getStatusMessage(), String("0: Sensor not found"));
}

TEST_F(SensorNodeBase, ValuesThatDoNotConvertTakeTheFallbacks)
{
    // Unconvertible texts fall back silently: id 0, cua_id -1, enabled true.
    load({{"id", "twelve"}, {"cua_id", "x"}, {"enabled", "perhaps"}, {"max_age", "old"}});
    EXPECT_EQ(node.getSensorID(), 0);
    EXPECT_EQ(node.getCUAID(), -1);
    EXPECT_TRUE(node.getIsSensorEnabled());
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
    // writeAttributes() adds enabled and cua_id and leaves every other attribute as it was.
    load({{"id", "3"}, {"log", "false"}, {"max_age", "2"}});
    node.setCUAID(5);
    node.setSensorEnabled(false);
    node.writeAttributes();
    const auto& entries = node.getAttributeSet().entries();
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& e : entries)
        saved.emplace_back(e.first, e.second.utf8());
    EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{
                         {"id", "3"}, {"log", "false"}, {"max_age", "2"}, {"enabled", "false"}, {"cua_id", "5"}}));
}

TEST_F(SensorNodeBase, AskingForHealthMarksActiveEvenWithoutASensor)
{
    // getIsSensorOk() runs Update(): false without a sensor, and the node is then active.
    EXPECT_FALSE(node.getIsSensorOk());
    EXPECT_TRUE(node.getIsSensorActive());
    node.setSensorActive(false);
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

namespace {

// A sensor node with periodic updates whose class forgets to unregister in its own
// destructor. Its update holds until the test lets it go, then looks at what the
// node still is.
class ForgetfulNode : public SensorNode
{
public:
    using SensorNode::SensorNode;
    void onAutoUpdate(double) override
    {
        entered = true;
        while (!release)
            std::this_thread::yield();
        const CoreUnit::iNode& self = *this;
        stillASensorNode = typeid(self) == typeid(SensorNode);
        idSeen = mSensorID;
    }
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> release{false};
    static inline std::atomic<bool> stillASensorNode{false};
    static inline std::atomic<int> idSeen{0};
};

} // namespace

TEST(SensorNodeLifetime, DestructorWaitsForARunningUpdateWhileTheSensorPartIsWhole)
{
    // Deleting a sensor node (without the lock) during its update waits for the update
    // in SensorNode's destructor, so the update still finds the sensor node's state.
    ZyClock::ManualClockScope clock;
    auto& updater = CoreUnit::AutoUpdater::instance();
    auto* node = new ForgetfulNode(nullptr, "forgetful");
    node->registerAutoUpdater(0.01);
    ZyClock::TickClock::advance(10);
    std::thread stepper([&] { EXPECT_EQ(updater.runDueUpdates(), 1); });
    while (!ForgetfulNode::entered)
        std::this_thread::yield();
    std::thread deleter([node] { delete node; });
    // The registration goes first thing in the unregistering destructor, which then waits.
    while (updater.isRegistered(node))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ForgetfulNode::release = true;
    stepper.join();
    deleter.join();
    EXPECT_TRUE(ForgetfulNode::stillASensorNode);
    EXPECT_EQ(ForgetfulNode::idSeen, 255);
}
