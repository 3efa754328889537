// The distance node's test double and its factory: what the suites rely on.

#include "../test/test_LKS70NodeFactory.h"
#include "../test/test_LKS70SensorNode.h"

#include "core/CoreBase.h"
#include "core/CoreBoot.h"
#include "core/CoreLocker.h"
#include "zyclock/TickClock.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using CoreUnit::LKS70Data;
using CoreUnit::test_LKS70SensorNode;
using Sensors::ELKS70STATUS;
using ZyClock::TickClock;

namespace {

// Gives each test a new double and a clock that moves only by hand. The node is a member, so it is
// constructed before SetUp switches the clock and destroyed after TearDown has switched it back. A
// test that depends on the last activation tick therefore sets that tick itself first.
class DoubleTest : public ::testing::Test
{
protected:
    void SetUp() override { TickClock::useManual(); }
    // The clock is shared by the whole process, so later tests would otherwise find it standing
    // still.
    void TearDown() override { TickClock::useReal(); }

    test_LKS70SensorNode node{nullptr, "double"};
};

// Compares field by field so that a failure names the field. Exact equality is right because the
// values are only passed through, never calculated.
void expectRecord(const LKS70Data& data, const LKS70Data& expected)
{
    EXPECT_EQ(data.masterMax, expected.masterMax);
    EXPECT_EQ(data.masterMin, expected.masterMin);
    EXPECT_EQ(data.slaveMax, expected.slaveMax);
    EXPECT_EQ(data.slaveMin, expected.slaveMin);
    EXPECT_EQ(data.masterQuality, expected.masterQuality);
    EXPECT_EQ(data.slaveQuality, expected.slaveQuality);
}

TEST_F(DoubleTest, FreshDoubleReportsNothing)
{
    // Inactive, both components failing, no activation, no measurement, and an all-zero reading with status 0.
    EXPECT_FALSE(node.getIsSensorActive());
    EXPECT_FALSE(node.getIsRealSensorActive());
    EXPECT_FALSE(node.isSlaveComponentStatusOk());
    EXPECT_FALSE(node.isMasterComponentStatusOk());
    EXPECT_FALSE(node.getIsSensorActivationCalled());
    EXPECT_FALSE(node.isRVQ4000Unit());
    EXPECT_FALSE(node.updateMeasurementDistance(false));

    for (int source = 0; source < 3; ++source)
    {
        SCOPED_TRACE("source " + std::to_string(source));
        // Starts with values other than zero, so a getDistance that left the record untouched
        // would fail the comparison.
        LKS70Data data{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(node.getDistance(static_cast<CoreUnit::ELKS70SensorType>(source), data), ELKS70STATUS::LKS70_NONE);
        expectRecord(data, LKS70Data{});
    }
}

TEST_F(DoubleTest, EveryReadingSourceGivesTheOneScriptedRecord)
{
    // Master, slave and RVQ4000 readings are the same record and status.
    LKS70Data scripted{100.5, 99.5, 101.0, 98.0, 77, 88};
    // A failing status shows that the record is delivered whatever the status says. Its six values
    // all differ, so swapped fields would be noticed.
    node.setDataAndStatus(scripted, ELKS70STATUS::LKS70_OUT_OF_RANGE);
    using Reader = ELKS70STATUS (test_LKS70SensorNode::*)(LKS70Data&);
    // Pointers to members let one loop put the same checks to each reader.
    const Reader readers[] = {&test_LKS70SensorNode::getDistanceFromMaster, &test_LKS70SensorNode::getDistanceFromSlave,
                              &test_LKS70SensorNode::getDistanceFromRvq4000};
    for (Reader read : readers)
    {
        LKS70Data data;
        EXPECT_EQ((node.*read)(data), ELKS70STATUS::LKS70_OUT_OF_RANGE);
        expectRecord(data, scripted);
    }
}

TEST_F(DoubleTest, MeasurementResultIgnoresItsArgumentAndTheDistance)
{
    // The faked evaluation neither reads its argument nor touches distance or status.
    node.setLastDistance(12.345);
    // Together with the distance above, this is a marker that a real evaluation would overwrite;
    // both are compared again after the four calls.
    node.SetLastStatus(ELKS70STATUS::LKS70_STATUS_NOT_OK);
    EXPECT_FALSE(node.updateMeasurementDistance(true));
    EXPECT_FALSE(node.updateMeasurementDistance(false));
    // Switches the scripted result, so both arguments now give true where both gave false before.
    node.setSensorOk();
    EXPECT_TRUE(node.updateMeasurementDistance(true));
    EXPECT_TRUE(node.updateMeasurementDistance(false));
    EXPECT_EQ(node.getMeasurementDistance(), 12.345);
    EXPECT_EQ(node.GetLastStatus(), ELKS70STATUS::LKS70_STATUS_NOT_OK);

    // The node's own Update() runs it and marks the real flag active, not the fake one.
    EXPECT_TRUE(node.Update());
    EXPECT_TRUE(node.getIsRealSensorActive());
    // The double answers this from the value set by setIsSensorActive, which Update() does not
    // change.
    EXPECT_FALSE(node.getIsSensorActive());
    // Without offset or inversion the default key shows the stored distance unchanged.
    EXPECT_EQ(node.getPosition(VALUE_KEY_DEFAULT).GetY(), 12.345);
}

TEST_F(DoubleTest, ActivationRestartsTheRecoveryInterval)
{
    // A faked activation moves the last activation tick, so the next one waits a full interval.
    node.setIsSensorActive(true);
    // The node counts as active and both components fail by default, so only the elapsed time
    // decides whether onAutoUpdate activates.
    node.setSensorActivationInterval(1000);
    // Five intervals pass, so a recovery would be due at once if the activation below did not move
    // the tick.
    TickClock::advance(5000);
    node.sendSensorActivation();
    EXPECT_TRUE(node.getIsSensorActivationCalled());
    EXPECT_EQ(node.getTick(), TickClock::now());

    // Clears the flag but keeps the tick, so a flag seen from here on can only come from
    // onAutoUpdate.
    node.resetTestValues();
    TickClock::advance(1000);
    node.onAutoUpdate(0.01);
    EXPECT_FALSE(node.getIsSensorActivationCalled());
    // The interval must be exceeded: exactly 1000 ticks after the activation nothing happens, at
    // 1001 it fires.
    TickClock::advance(1);
    node.onAutoUpdate(0.01);
    EXPECT_TRUE(node.getIsSensorActivationCalled());

    // resetRestartTick() does the same without an activation.
    node.resetTestValues();
    TickClock::advance(5000);
    // Without this the 5000 ticks just passed would already be more than the interval; now only
    // the 1000 that follow count, which is not enough.
    node.resetRestartTick();
    TickClock::advance(1000);
    node.onAutoUpdate(0.01);
    EXPECT_FALSE(node.getIsSensorActivationCalled());
}

TEST_F(DoubleTest, ResetClearsOnlyTheActivationFlag)
{
    // Fake activity, component answers and the measurement result survive a reset.
    node.setSensorOk();
    node.setIsSensorActive(true);
    node.setMasterComponentStatus(true);
    node.setSlaveComponentStatus(true);
    // Raises the flag so that the reset has something to clear.
    node.sendSensorActivation();
    node.resetTestValues();
    EXPECT_FALSE(node.getIsSensorActivationCalled());
    EXPECT_TRUE(node.updateMeasurementDistance(false));
    EXPECT_TRUE(node.getIsSensorActive());
    EXPECT_TRUE(node.isMasterComponentStatusOk());
    EXPECT_TRUE(node.isSlaveComponentStatusOk());
}

TEST(LKS70NodeFactory, BuildsTheDoubleForItsExactTypeOnly)
{
    // The type is compared whole and case-sensitively; the element is never read.
    test_CoreUnit::test_LKS70NodeFactory factory(nullptr, "factory");
    // The name given to the constructor does not become the factory's name.
    EXPECT_EQ(factory.getName(), CoreUnit::String("TestNodes"));
    EXPECT_TRUE(factory.builds("test_LKS70SensorNode"));

    CoreUnit::iNode parent(nullptr, "parent");
    TiXmlElement unrelated("something");
    // The element carries a different type and tag, so a factory that looked into it would be
    // caught here.
    unrelated.SetAttribute("type", "LKS70SensorNode");
    CoreUnit::iNode* built = factory.Create("test_LKS70SensorNode", &unrelated, &parent);
    // Stops the test on a wrong or null result, because the next checks use the pointer.
    ASSERT_NE(dynamic_cast<test_LKS70SensorNode*>(built), nullptr);
    // The node takes the type text as its name.
    EXPECT_EQ(built->getName(), CoreUnit::String("test_LKS70SensorNode"));
    EXPECT_EQ(built->getParent(), &parent);
    EXPECT_NE(dynamic_cast<test_LKS70SensorNode*>(factory.Create("test_LKS70SensorNode", nullptr, &parent)), nullptr);

    // Covers different capitals, all lower case, an empty text, a trailing space and the type name
    // of the real node.
    for (const char* type : {"Test_LKS70SensorNode", "test_lks70sensornode", "", "test_LKS70SensorNode ",
                             "LKS70SensorNode"})
    {
        SCOPED_TRACE(std::string("type \"") + type + "\"");
        EXPECT_EQ(factory.Create(type, nullptr, &parent), nullptr);
    }
}

TEST(LKS70NodeFactory, BuildsTheDoubleInABootedTree)
{
    // As the module suite does it: the root takes the factory, CreateChild builds and initialises the node.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("lks70_double_" + std::to_string(getpid()));
    // The directory name contains the process id, so test runs in parallel do not share it. A
    // directory that already exists is no error.
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "tree.xml").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Boot reads it.
    std::ofstream(file) << "<?xml version=\"1.0\"?>\n<core><node name=\"Sensors\"/></core>\n";
    {
        // At the end of this block the locker goes first and the boot after it, both before the
        // directory is removed.
        CoreUnit::CoreBoot boot(CoreUnit::CoreBoot::Options{false});
        ASSERT_TRUE(boot.Boot("Core", file));
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "FactoryTest");
        CoreUnit::CoreBase* root = locker.Write();
        ASSERT_NE(root, nullptr);
        // Must come before CreateChild, which finds the type only through a registered factory.
        root->addNodeFactory(new test_CoreUnit::test_LKS70NodeFactory(nullptr, "factory"));
        CoreUnit::iNode* created = root->CreateChild("TestNode", "test_LKS70SensorNode", CoreUnit::String(), true);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->getFullPath(), CoreUnit::String("/Core/TestNode"));
        // Searching by path shows that the node really hangs in the tree and was not merely
        // returned.
        auto* node = dynamic_cast<test_LKS70SensorNode*>(root->Search(created->getFullPath()));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->getSensorActivationInterval(), 1000u); // onInit ran
    }
    std::error_code ignored;
    // With an error code the call reports a failed removal there instead of throwing, so leftover
    // files do not fail the test.
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
