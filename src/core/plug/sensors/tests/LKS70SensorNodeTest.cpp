// The dual distance node on the manual clock and the in-process bus: activation
// frames and log records, the pair and RVQ4000 evaluation, hold-over, the
// refresh limit, attribute texts, reporting and saving through a real boot.

#include "LKS70SensorNode.h"
#include "ClassPath.h"
#include "UpdateDuringDeletion.h"

#include "core/CoreBase.h"
#include "core/CoreBoot.h"
#include "core/CoreLocker.h"
#include "core/iNodeFactory.h"
#include "zyclock/TickClock.h"
#include "zylog/Streamer.h"
#include "zysensors/SensorManager.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using CoreUnit::LKS70Data;
using CoreUnit::LKS70SensorNode;
using Sensors::ELKS70STATUS;
using Sensors::SensorManager;
using ZyClock::TickClock;

namespace {

constexpr int kMasterId = 5;
constexpr int kSlaveId = 6;
constexpr int kMasterCua = 1;
constexpr int kSlaveCua = 2;
constexpr int kRvqId = 9;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const char* const kBothFailText =
    "LKS70 Slave component is not OK. LKS70 Master component is not OK. : Send init msg";
const char* const kSlaveFailsText = "LKS70 Slave component is not OK.  : Send init msg";
const char* const kMasterFailsText = "LKS70 Master component is not OK. : Send init msg";
const char* const kInitialText = "Send LKS70 initial activation message";

// A frame as an observer of the adapters saw it, in the order of sending.
struct SeenFrame
{
    int cua;
    _TGENERIC_CAN_FRAME frame;
};

std::string hexBytes(const _TGENERIC_CAN_FRAME& frame)
{
    std::string text;
    char byte[4];
    for (int i = 0; i < 8; ++i)
    {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", frame.data[i]);
        text += byte;
    }
    return text;
}

// One fresh manager, a manual clock and helpers to put units on the adapters.
class DistanceNodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager()->reset();
        TickClock::useManual();
    }

    void TearDown() override
    {
        observers.clear();
        TickClock::useReal();
        manager()->reset();
    }

    static SensorManager* manager() { return SensorManager::getInstance(); }

    static void putUnit(int id, int cua, int componentStatus, double min, double max, unsigned char quality,
                        ELKS70STATUS status = ELKS70STATUS::LKS70_OK)
    {
        Sensors::LKS70SensorComponent unit(nullptr, id, cua);
        unit.setComponentStatus(componentStatus);
        unit.setReading(min, max, quality, status);
        manager()->putLKS70SensorComponent(unit);
    }

    static void setReading(int id, double min, double max, unsigned char quality,
                           ELKS70STATUS status = ELKS70STATUS::LKS70_OK)
    {
        manager()->updateLKS70SensorComponent(static_cast<unsigned char>(id), [&](Sensors::LKS70SensorComponent& u) {
            u.setReading(min, max, quality, status);
        });
    }

    static void setComponentStatus(int id, int componentStatus)
    {
        manager()->updateLKS70SensorComponent(static_cast<unsigned char>(id),
                                              [&](Sensors::LKS70SensorComponent& u) { u.setComponentStatus(componentStatus); });
    }

    // A good pair: 0.50..0.52 and 0.51..0.53, qualities 90 and 95.
    static void putGoodPair(int componentStatus = Sensors::LKS70_COMPONENT_OPERATIONAL)
    {
        putUnit(kMasterId, kMasterCua, componentStatus, 0.50, 0.52, 90);
        putUnit(kSlaveId, kSlaveCua, componentStatus, 0.51, 0.53, 95);
    }

    // A node loaded from the given attributes and initialised, as a boot would.
    static std::unique_ptr<LKS70SensorNode> loadNode(const std::map<std::string, std::string>& attributes)
    {
        auto node = std::make_unique<LKS70SensorNode>(nullptr, "Distance");
        for (const auto& [key, value] : attributes)
            node->setAttribute(key, value);
        node->readAttributes();
        node->onInit();
        return node;
    }

    static std::unique_ptr<LKS70SensorNode> loadPair(std::map<std::string, std::string> attributes = {})
    {
        attributes.emplace("masterid", std::to_string(kMasterId));
        attributes.emplace("slaveid", std::to_string(kSlaveId));
        return loadNode(attributes);
    }

    // Watches both adapters; every frame lands in `frames` in sending order.
    void watchAdapters()
    {
        for (int cua : {kMasterCua, kSlaveCua})
            observers.push_back(manager()->openBus(cua)->subscribe(
                [this, cua](const Sensors::CanBusFrame& f) { frames.push_back({cua, f.frame}); }));
    }

    std::vector<SeenFrame> frames;
    std::vector<Sensors::CanSubscription> observers;
};

// ---------------------------------------------------------------- activation

// Each case carries its name: without one, ctest names the case by the bytes of
// its parameter, which change with every link.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

struct StartSequenceCase
{
    const char* name;
    const char* masterText;
    int masterNodeId;
    unsigned int masterSdoId;
};

class StartSequence : public DistanceNodeTest, public ::testing::WithParamInterface<StartSequenceCase>
{
};

TEST_P(StartSequence, FourFramesOnEachUnitsOwnAdapter)
{
    // NMT start and SDO download for the master on its adapter, then the same for the slave on its own.
    const StartSequenceCase& c = GetParam();
    putUnit(c.masterNodeId, kMasterCua, Sensors::LKS70_COMPONENT_OFFLINE, 0, 0, 0);
    putUnit(kSlaveId, kSlaveCua, Sensors::LKS70_COMPONENT_OFFLINE, 0, 0, 0);
    auto node = loadNode({{"masterid", c.masterText}, {"slaveid", "6"}});
    node->Update();
    watchAdapters();

    TickClock::advance(1001);
    node->onAutoUpdate(0.01);

    ASSERT_EQ(frames.size(), 4u);
    const unsigned int expectedIds[] = {0x000, c.masterSdoId, 0x000, 0x606};
    const int expectedCua[] = {kMasterCua, kMasterCua, kSlaveCua, kSlaveCua};
    char nmtMaster[32];
    std::snprintf(nmtMaster, sizeof nmtMaster, "01 %02X 00 00 00 00 00 00", c.masterNodeId);
    const std::string expectedData[] = {nmtMaster, "2F 02 20 00 00 00 00 00", "01 06 00 00 00 00 00 00",
                                        "2F 02 20 00 00 00 00 00"};
    for (size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const _TGENERIC_CAN_FRAME& f = frames[i].frame;
        EXPECT_EQ(frames[i].cua, expectedCua[i]);
        EXPECT_EQ(f.identifier, expectedIds[i]);
        EXPECT_EQ(hexBytes(f), expectedData[i]);
        EXPECT_EQ(f.dataLength, 8);
        EXPECT_EQ(f.extendedId, 0);
        EXPECT_EQ(f.remoteRequest, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(MasterIds, StartSequence,
                         ::testing::Values(StartSequenceCase{"Decimal", "5", 0x05, 0x605},
                                           // Only the low seven bits make the SDO identifier.
                                           StartSequenceCase{"HexWithBitSeven", "0x85", 0x85, 0x605}),
                         caseName<StartSequenceCase>);

struct RecoveryCase
{
    const char* name;
    bool slaveOk;
    bool masterOk;
    const char* text;
};

class Recovery : public DistanceNodeTest, public ::testing::WithParamInterface<RecoveryCase>
{
};

TEST_P(Recovery, AtMostOncePerIntervalWithOneLevelThreeRecordEach)
{
    // A failing unit is restarted strictly after each full interval, never in between.
    const RecoveryCase& c = GetParam();
    const int working = Sensors::LKS70_COMPONENT_OPERATIONAL;
    const int stopped = Sensors::LKS70_COMPONENT_STOPPED;
    putUnit(kMasterId, kMasterCua, c.masterOk ? working : stopped, 0.5, 0.5, 90);
    putUnit(kSlaveId, kSlaveCua, c.slaveOk ? working : stopped, 0.5, 0.5, 90);
    auto node = loadPair();
    node->Update();
    watchAdapters();
    ZyLog::ScopedCapture capture;

    // tick offset from construction -> frames sent so far
    const std::pair<std::uint64_t, size_t> steps[] = {{1000, 0}, {1001, 4}, {1500, 4}, {2001, 4}, {2002, 8}};
    const std::uint64_t constructed = TickClock::now();
    for (const auto& [offset, expectedFrames] : steps)
    {
        SCOPED_TRACE("tick +" + std::to_string(offset));
        TickClock::set(constructed + offset);
        node->onAutoUpdate(0.01);
        EXPECT_EQ(frames.size(), expectedFrames);
    }
    const auto records = capture.recordsOf("onAutoUpdate");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records)
    {
        EXPECT_EQ(record.level, 3);
        EXPECT_EQ(record.text, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(FailingUnits, Recovery,
                         ::testing::Values(RecoveryCase{"BothFail", false, false, kBothFailText},
                                           RecoveryCase{"SlaveFails", false, true, kSlaveFailsText},
                                           RecoveryCase{"MasterFails", true, false, kMasterFailsText}),
                         caseName<RecoveryCase>);

TEST_F(DistanceNodeTest, InitialActivationOnceTenIntervalsAfterConstruction)
{
    // Working units get the start sequence exactly once, strictly after ten intervals, logged at level 2.
    putGoodPair(Sensors::LKS70_COMPONENT_OPERATIONAL_WARNING);
    auto node = loadPair();
    const std::uint64_t constructed = TickClock::now();
    node->Update();
    watchAdapters();
    ZyLog::ScopedCapture capture;

    TickClock::set(constructed + 10000);
    node->onAutoUpdate(0.01);
    EXPECT_TRUE(frames.empty());
    TickClock::set(constructed + 10001);
    node->onAutoUpdate(0.01);
    EXPECT_EQ(frames.size(), 4u);
    for (int i = 0; i < 5; ++i)
    {
        TickClock::advance(100000);
        node->onAutoUpdate(0.01);
    }
    EXPECT_EQ(frames.size(), 4u);

    const auto records = capture.recordsOf("onAutoUpdate");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].text, kInitialText);
}

TEST_F(DistanceNodeTest, InitialActivationCountsFromTheLastRecovery)
{
    // After a recovery the initial activation waits ten intervals from that recovery, not from construction.
    putGoodPair();
    setComponentStatus(kSlaveId, Sensors::LKS70_COMPONENT_PRE_OPERATIONAL);
    auto node = loadPair();
    const std::uint64_t constructed = TickClock::now();
    node->Update();
    watchAdapters();
    ZyLog::ScopedCapture capture;

    TickClock::set(constructed + 1001);
    node->onAutoUpdate(0.01);
    ASSERT_EQ(frames.size(), 4u);

    // The slave is back; the node sees it with its next refresh.
    setComponentStatus(kSlaveId, Sensors::LKS70_COMPONENT_OPERATIONAL);
    TickClock::advance(10);
    node->Update();

    TickClock::set(constructed + 1001 + 10000);
    node->onAutoUpdate(0.01);
    EXPECT_EQ(frames.size(), 4u);
    TickClock::set(constructed + 1001 + 10001);
    node->onAutoUpdate(0.01);
    EXPECT_EQ(frames.size(), 8u);

    const auto records = capture.recordsOf("onAutoUpdate");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[1].level, 2);
    EXPECT_EQ(records[1].text, kInitialText);
}

TEST_F(DistanceNodeTest, InactiveNodeAndRvq4000UnitSendNothing)
{
    // Without an update a pair never sends; an RVQ4000 unit never sends at all.
    putUnit(kMasterId, kMasterCua, Sensors::LKS70_COMPONENT_STOPPED, 0.5, 0.5, 90);
    putUnit(kSlaveId, kSlaveCua, Sensors::LKS70_COMPONENT_STOPPED, 0.5, 0.5, 90);
    Sensors::LKS70Sensor rvq(nullptr, kRvqId, kMasterCua);
    rvq.setReading(1.0, 1.2, 40, 1.1, 1.3, 40);
    manager()->putLKS70Sensor(rvq);

    auto inactive = loadPair();
    auto rvqNode = loadNode({{"id", std::to_string(kRvqId)}});
    ASSERT_TRUE(rvqNode->isRVQ4000Unit());
    rvqNode->Update();
    ASSERT_TRUE(rvqNode->getIsSensorActive());
    watchAdapters();
    ZyLog::ScopedCapture capture;

    for (int i = 0; i < 30; ++i)
    {
        TickClock::advance(1000);
        inactive->onAutoUpdate(0.01);
        rvqNode->onAutoUpdate(0.01);
    }
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(manager()->getUnservedFrameCount(), 0u);
    EXPECT_TRUE(capture.recordsOf("onAutoUpdate").empty());
}

// ---------------------------------------------------------------- evaluation

struct PairCase
{
    const char* name;
    LKS70Data data;
    bool ok;
    ELKS70STATUS status;
};

TEST_F(DistanceNodeTest, PairEvaluationTable)
{
    // Spread, difference and quality limits in their order; limits themselves pass; NaN never passes.
    // Tolerances: spread 10, difference 5, minimum quality 35. Fields: masterMax, masterMin,
    // slaveMax, slaveMin, masterQuality, slaveQuality.
    const ELKS70STATUS none = ELKS70STATUS::LKS70_NONE;
    const ELKS70STATUS quality = ELKS70STATUS::LKS70_QUALITY_TOO_LOW;
    const ELKS70STATUS master = ELKS70STATUS::LKS70_MASTER_VALUE_OUT_OF_TOLERANCE;
    const ELKS70STATUS slave = ELKS70STATUS::LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE;
    const ELKS70STATUS difference = ELKS70STATUS::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE;
    const PairCase cases[] = {
        {"good", {100, 96, 102, 98, 90, 90}, true, none},
        {"master spread over", {111, 100, 100, 100, 90, 90}, false, master},
        {"slave spread over", {100, 100, 100, 89, 90, 90}, false, slave},
        {"both spreads over: master first", {120, 100, 120, 100, 90, 90}, false, master},
        {"difference over", {106, 106, 100, 100, 90, 90}, false, difference},
        {"slave quality under", {100, 100, 100, 100, 90, 34}, false, quality},
        {"master quality under", {100, 100, 100, 100, 34, 90}, false, quality},
        {"spread equal to tolerance", {110, 100, 110, 100, 90, 90}, true, none},
        {"difference equal to tolerance", {105, 105, 100, 100, 90, 90}, true, none},
        {"qualities equal to minimum", {100, 100, 100, 100, 35, 35}, true, none},
        {"NaN master", {NaN, 100, 100, 100, 90, 90}, false, master},
        {"NaN slave", {100, 100, 100, NaN, 90, 90}, false, slave},
        {"infinite pair", {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL, 90, 90}, false, master},
    };
    for (const PairCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LKS70SensorNode node(nullptr, "pair");
        node.setMinMaxTolerance(10.0);
        node.setDifferenceTolerance(5.0);
        node.setMinQuality(35);
        EXPECT_EQ(node.isValuesInTolerance(c.data), c.ok);
        EXPECT_EQ(node.GetIsDistanceOk(), c.ok);
        EXPECT_EQ(node.GetLastStatus(), c.status);
        if (c.ok)
            EXPECT_DOUBLE_EQ(node.getMeasurementDistance(),
                             (c.data.masterMax + c.data.masterMin + c.data.slaveMax + c.data.slaveMin) / 4.0);
        else
            EXPECT_EQ(node.getMeasurementDistance(), 0.0);
    }
}

TEST_F(DistanceNodeTest, QualityEqualToMinimumFailsOnlyTheRvq4000Check)
{
    // The RVQ4000 check needs both qualities above the minimum; the pair accepts the minimum itself.
    LKS70SensorNode node(nullptr, "rvq");
    node.setMinQuality(35);
    const LKS70Data atMinimum{1.2, 1.0, 1.3, 1.1, 35, 40};
    EXPECT_FALSE(node.checkRvq4000QualityValues(atMinimum)); // last status is not OK yet
    EXPECT_EQ(node.GetLastStatus(), ELKS70STATUS::LKS70_NONE);

    Sensors::LKS70Sensor rvq(nullptr, kRvqId, kMasterCua);
    rvq.setReading(1.0, 1.2, 35, 1.1, 1.3, 40);
    manager()->putLKS70Sensor(rvq);
    auto rvqNode = loadNode({{"id", std::to_string(kRvqId)}});
    EXPECT_FALSE(rvqNode->Update());
    EXPECT_EQ(rvqNode->GetLastStatus(), ELKS70STATUS::LKS70_QUALITY_TOO_LOW);
    EXPECT_EQ(rvqNode->getMeasurementDistance(), 0.0);
}

TEST_F(DistanceNodeTest, Rvq4000MeanOfBothChannelsWithDebugScale)
{
    // The four channel values are averaged, then scaled; the reading's OK status stays.
    Sensors::LKS70Sensor rvq(nullptr, kRvqId, kMasterCua);
    rvq.setReading(1.0, 1.2, 40, 1.1, 1.3, 40);
    manager()->putLKS70Sensor(rvq);
    for (const auto& [scale, expected] : {std::pair<const char*, double>{"0", 1.15}, {"2", 2.3}})
    {
        SCOPED_TRACE(std::string("debug scale ") + scale);
        auto node = loadNode({{"id", std::to_string(kRvqId)}, {"debug_scale", scale}});
        EXPECT_TRUE(node->Update());
        EXPECT_TRUE(node->getIsSensorOk());
        EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_OK);
        EXPECT_NEAR(node->getMeasurementDistance(), expected, 1e-12);
    }

    // A non-finite channel never becomes a distance, whatever the qualities say.
    manager()->updateLKS70Sensor(kRvqId, [](Sensors::LKS70Sensor& u) { u.setReading(1.0, NaN, 90, 1.1, 1.3, 90); });
    auto node = loadNode({{"id", std::to_string(kRvqId)}});
    EXPECT_FALSE(node->Update());
    EXPECT_NE(node->GetLastStatus(), ELKS70STATUS::LKS70_OK);
    EXPECT_EQ(node->getMeasurementDistance(), 0.0);
}

TEST_F(DistanceNodeTest, EachPairReadsTheUnitsOfItsOwnAdapter)
{
    // Units 5 and 6 on adapters 1 and 2: a pair with "cuaid" reads and restarts only its own bus's units;
    // without it, an id on two adapters gives no unit rather than another bus's reading.
    for (const int cua : {1, 2})
    {
        const double at = cua == 1 ? 0.50 : 0.80;
        putUnit(kMasterId, cua, Sensors::LKS70_COMPONENT_OPERATIONAL, at, at + 0.02, 90);
        putUnit(kSlaveId, cua, Sensors::LKS70_COMPONENT_OPERATIONAL, at + 0.01, at + 0.03, 95);
    }
    auto first = loadPair({{"cuaid", "1"}});
    auto second = loadPair({{"cuaid", "2"}});
    ASSERT_TRUE(first->Update());
    ASSERT_TRUE(second->Update());
    EXPECT_DOUBLE_EQ(first->getMeasurementDistance(), 0.515);
    EXPECT_DOUBLE_EQ(second->getMeasurementDistance(), 0.815);
    auto anywhere = loadPair();
    EXPECT_FALSE(anywhere->Update());
    EXPECT_EQ(anywhere->GetLastStatus(), ELKS70STATUS::LKS70_NOT_FOUND);

    // The master on adapter 2 fails: only the second pair sees it and restarts it, on adapter 2 alone.
    manager()->updateLKS70SensorComponent(kMasterId, 2, [](Sensors::LKS70SensorComponent& u) {
        u.setComponentStatus(Sensors::LKS70_COMPONENT_PRE_OPERATIONAL);
        u.setReading(0.80, 0.82, 90, ELKS70STATUS::LKS70_MEASUREMENT_ERROR);
    });
    watchAdapters();
    TickClock::advance(1001);
    EXPECT_TRUE(first->Update());
    EXPECT_FALSE(second->Update());
    EXPECT_EQ(second->GetLastStatus(), ELKS70STATUS::LKS70_MEASUREMENT_ERROR);
    first->onAutoUpdate(0.01);
    EXPECT_TRUE(frames.empty());
    second->onAutoUpdate(0.01);
    ASSERT_EQ(frames.size(), 4u);
    for (const SeenFrame& f : frames)
        EXPECT_EQ(f.cua, 2);
}

TEST_F(DistanceNodeTest, Rvq4000UnitIsLookedUpByAPositiveIdAndPairByItsMaster)
{
    // An RVQ4000 node binds the unit with its id from 1 up; id 0 binds nothing, even where a unit 0
    // exists. A pair binds its master component, whose device type the node then reports.
    for (const int id : {0, 1})
    {
        SCOPED_TRACE("RVQ4000 id " + std::to_string(id));
        manager()->reset();
        Sensors::LKS70Sensor rvq(nullptr, id, kMasterCua);
        rvq.setReading(1.0, 1.2, 40, 1.1, 1.3, 40);
        manager()->putLKS70Sensor(rvq);
        auto node = loadNode({{"id", std::to_string(id)}});
        EXPECT_EQ(node->Update(), id > 0);
        EXPECT_NEAR(node->getMeasurementDistance(), id > 0 ? 1.15 : 0.0, 1e-12);
        EXPECT_EQ(node->getSensorType(), id > 0 ? static_cast<int>(Sensors::SENSOR_TYPE_LKS70) : 0);
    }

    putGoodPair();
    auto pair = loadPair();
    ASSERT_TRUE(pair->Update());
    EXPECT_EQ(pair->getSensorType(), static_cast<int>(Sensors::SENSOR_TYPE_LKS70_COMPONENT));
}

TEST_F(DistanceNodeTest, FailingReadingPassesItsStatusOn)
{
    // The master's failure wins over the slave's; a failed reading is never held and clears distance-ok.
    struct Case
    {
        ELKS70STATUS master;
        ELKS70STATUS slave;
        ELKS70STATUS expected;
    };
    const ELKS70STATUS ok = ELKS70STATUS::LKS70_OK;
    const ELKS70STATUS range = ELKS70STATUS::LKS70_OUT_OF_RANGE;
    const ELKS70STATUS error = ELKS70STATUS::LKS70_MEASUREMENT_ERROR;
    const Case cases[] = {{range, ok, range}, {ok, error, error}, {range, error, range}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("master " + std::to_string(static_cast<int>(c.master)) + ", slave " +
                     std::to_string(static_cast<int>(c.slave)));
        putGoodPair();
        auto node = loadPair();
        ASSERT_TRUE(node->Update());
        ASSERT_TRUE(node->GetIsDistanceOk());

        setReading(kMasterId, 0.50, 0.52, 90, c.master);
        setReading(kSlaveId, 0.51, 0.53, 95, c.slave);
        TickClock::advance(10);
        EXPECT_FALSE(node->Update());
        EXPECT_EQ(node->GetLastStatus(), c.expected);
        EXPECT_FALSE(node->GetIsDistanceOk());
        EXPECT_EQ(node->getMeasurementDistance(), 0.0);
    }

    // A unit the library does not know reads as not found.
    manager()->clearDevices();
    auto orphan = loadPair();
    EXPECT_FALSE(orphan->Update());
    EXPECT_EQ(orphan->GetLastStatus(), ELKS70STATUS::LKS70_NOT_FOUND);
}

TEST_F(DistanceNodeTest, HoldOverInsideAndPastTheTimeout)
{
    // After a good evaluation a quality failure is hidden for the timeout (inclusive), then reported.
    struct Case
    {
        std::uint64_t delay;
        bool held;
    };
    const Case cases[] = {{10, true}, {100, true}, {101, false}, {5000, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("failure " + std::to_string(c.delay) + " ms after the good evaluation");
        putGoodPair();
        auto node = loadPair({{"measurement_timeout", "0.1"}});
        ASSERT_TRUE(node->Update());
        const double good = node->getMeasurementDistance();
        EXPECT_DOUBLE_EQ(good, 0.5150);

        setReading(kMasterId, 0.50, 0.52, 20);
        TickClock::advance(c.delay);
        EXPECT_EQ(node->Update(), c.held);
        EXPECT_EQ(node->GetIsDistanceOk(), c.held);
        EXPECT_EQ(node->GetLastStatus(), c.held ? ELKS70STATUS::LKS70_OK : ELKS70STATUS::LKS70_QUALITY_TOO_LOW);
        EXPECT_EQ(node->getMeasurementDistance(), c.held ? good : 0.0);

        // A passing evaluation is fresh again at once.
        setReading(kMasterId, 0.60, 0.62, 90);
        setReading(kSlaveId, 0.61, 0.63, 90);
        TickClock::advance(10);
        EXPECT_TRUE(node->Update());
        EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_NONE);
        EXPECT_DOUBLE_EQ(node->getMeasurementDistance(), 0.615);
    }
}

TEST_F(DistanceNodeTest, NoHoldBeforeTheFirstGoodEvaluation)
{
    // A node that never passed has nothing to hold: its first failure is reported at once.
    putUnit(kMasterId, kMasterCua, 1, 0.50, 0.52, 20);
    putUnit(kSlaveId, kSlaveCua, 1, 0.51, 0.53, 95);
    auto node = loadPair({{"measurement_timeout", "1.0"}});
    EXPECT_FALSE(node->Update());
    EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_QUALITY_TOO_LOW);
    EXPECT_EQ(node->getMeasurementDistance(), 0.0);
}

TEST_F(DistanceNodeTest, NeverPassedPairIsNotHeldWhileTheTickCountIsWithinTheTimeout)
{
    // On a machine up for less than the timeout a pair that never passed still reports its failure,
    // not a held distance of -offset; the first pass then starts the hold-over as usual.
    TickClock::set(20000);
    putUnit(kMasterId, kMasterCua, 1, 0.50, 0.52, 20);
    putUnit(kSlaveId, kSlaveCua, 1, 0.51, 0.53, 95);
    auto node = loadPair({{"measurement_timeout", "30"}, {"offset", "0.2"}});
    EXPECT_FALSE(node->hasPosition(VALUE_KEY_DEFAULT));
    EXPECT_FALSE(node->GetIsDistanceOk());
    EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_QUALITY_TOO_LOW);
    EXPECT_EQ(node->getMeasurementDistance(), 0.0);

    setReading(kMasterId, 0.50, 0.52, 90);
    TickClock::advance(10);
    EXPECT_TRUE(node->Update());
    setReading(kMasterId, 0.50, 0.52, 20);
    TickClock::advance(10);
    EXPECT_TRUE(node->Update());
    EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_OK);
    EXPECT_DOUBLE_EQ(node->getMeasurementDistance(), 0.515);
}

TEST_F(DistanceNodeTest, UpdateRefreshesAtMostEveryTenMilliseconds)
{
    // Within 9 ticks of a refresh Update() answers true without reading or evaluating.
    putUnit(kMasterId, kMasterCua, 1, 0.50, 0.52, 20);
    putUnit(kSlaveId, kSlaveCua, 1, 0.51, 0.53, 95);
    auto node = loadPair();
    EXPECT_FALSE(node->Update());
    EXPECT_FALSE(node->GetIsDistanceOk());

    setReading(kMasterId, 0.50, 0.52, 90);
    TickClock::advance(9);
    EXPECT_TRUE(node->Update());
    EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_QUALITY_TOO_LOW);
    EXPECT_FALSE(node->hasPosition(VALUE_KEY_DEFAULT)); // the ok flag of the last evaluation

    TickClock::advance(1);
    EXPECT_TRUE(node->Update());
    EXPECT_EQ(node->GetLastStatus(), ELKS70STATUS::LKS70_NONE);
    EXPECT_DOUBLE_EQ(node->getMeasurementDistance(), 0.515);
}

// ---------------------------------------------------------------- configuration

TEST_F(DistanceNodeTest, DeviceIdTexts)
{
    // "0x" and hex digits of either case, else decimal the way _wtoi reads it; an id of 0 makes the
    // node an RVQ4000 unit. A text that is not wholly such a number is reported with the id used.
    struct Case
    {
        const char* text;
        int id;
        bool accepted;
    };
    const Case cases[] = {
        {"0x1A", 26, true},          {"0x1a", 26, true},         {"0xfF", 255, true},
        {"0x09", 9, true},           {"0x0", 0, true},           {"0x7fffffff", INT_MAX, true},
        {"0x80000000", 0, false},    {"0X1A", 0, false},         {"0xZZ", 0, false},
        {"0x1g", 0, false},          {"0x", 0, false},           {"0x1A ", 0, false},
        {"12abc", 12, false},        {" 7", 7, true},            {"7 ", 7, true},
        {"-3", -3, true},            {"+4", 4, true},            {"", 0, false},
        {"-", 0, false},             {"2147483647", INT_MAX, true}, {"-2147483648", INT_MIN, true},
        {"2147483648", INT_MAX, false}, {"-2147483649", INT_MIN, false}, {"99999999999", INT_MAX, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("masterid \"") + c.text + "\"");
        ZyLog::ScopedCapture capture;
        auto node = loadNode({{"masterid", c.text}, {"slaveid", "6"}});
        const std::string header = node->getSensorLoggingHeader().utf8();
        EXPECT_EQ(header.substr(0, header.find("_lks70")), std::to_string(c.id));
        EXPECT_EQ(node->isRVQ4000Unit(), c.id == 0);
        EXPECT_EQ(capture.recordsOf("readAttributes", 3).size(), c.accepted ? 0u : 1u);
    }
}

TEST_F(DistanceNodeTest, AttributeFallbacksAndValues)
{
    // Absent keys give the documented defaults; present ones are read in their units.
    auto defaults = loadNode({});
    EXPECT_EQ(defaults->getMinMaxTolerance(), 0.1);
    EXPECT_EQ(defaults->getDifferenceTolerance(), 0.1);
    EXPECT_EQ(defaults->getMinQuality(), 35);
    EXPECT_EQ(defaults->getMeasurementTimeout(), 1.0);
    EXPECT_EQ(defaults->getSensorActivationInterval(), 1000u);
    EXPECT_TRUE(defaults->isRVQ4000Unit());
    EXPECT_EQ(ClassPathProbe<LKS70SensorNode>(nullptr, "Distance").classPath(),
              "CoreUnit.iNode.SensorNode.ExtensionSensorNode.LKS70SensorNode");

    auto configured = loadPair({{"tolerance_minmax", "0.25"},
                                {"tolerance_difference", "0.5"},
                                {"tolerance_quality", "60"},
                                {"measurement_timeout", "0.2509"}});
    EXPECT_EQ(configured->getMinMaxTolerance(), 0.25);
    EXPECT_EQ(configured->getDifferenceTolerance(), 0.5);
    EXPECT_EQ(configured->getMinQuality(), 60);
    EXPECT_DOUBLE_EQ(configured->getMeasurementTimeout(), 0.25); // whole milliseconds
    EXPECT_FALSE(configured->isRVQ4000Unit());

    // The ends of what the settings accept: qualities 0 and 255, a timeout just short of 2^64 ms.
    const std::pair<const char*, int> qualities[] = {{"0", 0}, {"255", 255}};
    for (const auto& [text, quality] : qualities)
        EXPECT_EQ(loadPair({{"tolerance_quality", text}})->getMinQuality(), quality) << text;
    EXPECT_EQ(loadPair({{"measurement_timeout", "1.844e16"}})->getMeasurementTimeout(), 1.844e16);

    // Limits outside the 8-bit range and negative timeouts are refused for the defaults (records:
    // see the next test); the setter keeps nonsense defined.
    auto odd = loadPair({{"tolerance_quality", "300"}, {"measurement_timeout", "-2"}});
    EXPECT_EQ(odd->getMinQuality(), 35);
    EXPECT_EQ(odd->getMeasurementTimeout(), 1.0);
    odd->setMinMaxTolerance(0.3);
    odd->setDifferenceTolerance(0.4);
    odd->setMinQuality(200);
    EXPECT_EQ(std::vector<double>(
                  {odd->getMinMaxTolerance(), odd->getDifferenceTolerance(), 1.0 * odd->getMinQuality()}),
              std::vector<double>({0.3, 0.4, 200.0}));

    // The setter keeps whole milliseconds: truncated, never below 0, saturating at the 64-bit
    // limit (2^64 ms included), and NaN keeps the timeout as it was.
    const double longest = static_cast<double>(UINT64_MAX) * 0.001;
    const std::pair<double, double> timeouts[] = {
        {0.25, 0.25}, {-2.0, 0.0},   {0.0005, 0.0},       {0.001, 0.001},      {0.0019, 0.001},
        {NaN, 0.001}, {1e300, longest}, {18446744073709551.616, longest}, {0.25, 0.25},
    };
    for (const auto& [seconds, expected] : timeouts)
    {
        odd->setMeasurementTimeout(seconds);
        EXPECT_DOUBLE_EQ(odd->getMeasurementTimeout(), expected) << seconds << " s";
    }
}

TEST_F(DistanceNodeTest, AttributeTextsNotTakenGiveOneRecordEachWithTheValueUsed)
{
    // Every text that does not convert, or lies outside what the setting allows, is named in one
    // level-3 record with the node's path and the value used; the setting takes that value.
    struct Case
    {
        const char* key;
        const char* text;
        const char* record; // after "/Core/Distance: attribute "
        std::function<void(LKS70SensorNode&)> check;
    };
    const Case cases[] = {
        {"masterid", "five", "\"masterid\" = \"five\" is not a device id (decimal, or hexadecimal after 0x); using 0",
         [](LKS70SensorNode& n) { EXPECT_TRUE(n.isRVQ4000Unit()); }},
        {"masterid", "12abc", "\"masterid\" = \"12abc\" is not a device id (decimal, or hexadecimal after 0x); using 12",
         [](LKS70SensorNode& n) { EXPECT_FALSE(n.isRVQ4000Unit()); }},
        {"slaveid", "0xZZ", "\"slaveid\" = \"0xZZ\" is not a device id (decimal, or hexadecimal after 0x); using 0",
         [](LKS70SensorNode& n) { EXPECT_TRUE(n.isRVQ4000Unit()); }},
        {"offset", "0,2", "\"offset\" = \"0,2\" is not a decimal number; using 0",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getOffset(), 0.0); }},
        {"cuaid", "two", "\"cuaid\" = \"two\" is not a whole number; using -1", nullptr},
        {"tolerance_minmax", "-0.1", "\"tolerance_minmax\" = \"-0.1\" is not a tolerance of 0 or more; using 0.1",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getMinMaxTolerance(), 0.1); }},
        {"tolerance_difference", "wide", "\"tolerance_difference\" = \"wide\" is not a decimal number; using 0.1",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getDifferenceTolerance(), 0.1); }},
        {"tolerance_quality", "-5", "\"tolerance_quality\" = \"-5\" is not a quality from 0 to 255; using 35",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getMinQuality(), 35); }},
        {"tolerance_quality", "256", "\"tolerance_quality\" = \"256\" is not a quality from 0 to 255; using 35",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getMinQuality(), 35); }},
        {"measurement_timeout", "-1", "\"measurement_timeout\" = \"-1\" is not a time of 0 seconds or more; using 1",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getMeasurementTimeout(), 1.0); }},
        {"measurement_timeout", "1e300",
         "\"measurement_timeout\" = \"1e300\" is not a time of 0 seconds or more; using 1",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getMeasurementTimeout(), 1.0); }},
        // Exactly 2^64 ms once in milliseconds: the first time that no longer fits.
        {"measurement_timeout", "18446744073709552",
         "\"measurement_timeout\" = \"18446744073709552\" is not a time of 0 seconds or more; using 1",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getMeasurementTimeout(), 1.0); }},
        {"id", "three", "\"id\" = \"three\" is not a whole number; using 0",
         [](LKS70SensorNode& n) { EXPECT_EQ(n.getSensorID(), 0); }},
        {"max_age", "old", "\"max_age\" = \"old\" is not a decimal number; using 0", nullptr},
        {"enabled", "sometimes", "\"enabled\" = \"sometimes\" is not true or false; using true",
         [](LKS70SensorNode& n) { EXPECT_TRUE(n.getIsSensorEnabled()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + "=\"" + c.text + "\"");
        CoreUnit::CoreBase root("Core");
        auto* node = new LKS70SensorNode(&root, "Distance");
        node->setAttribute("masterid", "5");
        node->setAttribute("slaveid", "6");
        node->setAttribute(c.key, c.text);
        ZyLog::ScopedCapture capture;
        node->readAttributes();
        node->readAttributes(); // a second read of the same text stays quiet
        const auto records = capture.recordsOf("readAttributes", 3);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, std::string("/Core/Distance: attribute ") + c.record);
        if (c.check)
            c.check(*node);
    }
}

// ---------------------------------------------------------------- reporting

TEST_F(DistanceNodeTest, StatusTextOfAPairAndOfAnRvq4000Unit)
{
    // Pair: one line per unit labelled with the node's sensor id, then the last status; RVQ4000: the unit's text.
    putGoodPair();
    manager()->updateLKS70SensorComponent(kMasterId, [](auto& u) { u.setStatusText("master running"); });
    manager()->updateLKS70SensorComponent(kSlaveId, [](auto& u) { u.setStatusText("slave running"); });
    setReading(kSlaveId, 0.51, 0.53, 95, ELKS70STATUS::LKS70_OUT_OF_RANGE);
    auto pair = loadPair({{"id", "3"}});
    pair->Update();
    EXPECT_EQ(pair->getStatusMessage().utf8(),
              "3 (Master) / master running\n3 (Slave) / slave running\nLKS-70 Error: " +
                  std::string(Sensors::LKS70Sensor::getLKS70Status(ELKS70STATUS::LKS70_OUT_OF_RANGE).utf8_str()));

    Sensors::LKS70Sensor rvq(nullptr, kRvqId, kMasterCua);
    rvq.setReading(1.0, 1.2, 40, 1.1, 1.3, 40);
    rvq.setStatusText("rvq running");
    manager()->putLKS70Sensor(rvq);
    auto single = loadNode({{"id", std::to_string(kRvqId)}});
    single->Update();
    EXPECT_EQ(single->getStatusMessage().utf8(),
              "rvq running\nLKS-70 Error: " +
                  std::string(Sensors::LKS70Sensor::getLKS70Status(ELKS70STATUS::LKS70_OK).utf8_str()));
}

TEST_F(DistanceNodeTest, LoggingHeaderAndRows)
{
    // Ten columns named after the ids; a unit without a good reading shows 0 and -1s, and the row is not valid.
    putUnit(1, kMasterCua, 1, 0.50, 0.52, 90);
    putUnit(2, kSlaveCua, 1, 0.51, 0.53, 95);
    auto node = loadNode({{"masterid", "1"}, {"slaveid", "2"}});
    EXPECT_EQ(node->getSensorLoggingHeader().utf8(),
              "1_lks70_master_status;1_lks70_master_min;1_lks70_master_max;1_lks70_master_quality;"
              "2_lks70_slave_status;2_lks70_slave_master_min;2_lks70_slave_master_max;2_lks70_slave_quality;"
              "1_2_lks70_distance;1_2_lks70_distance_valid");

    EXPECT_EQ(node->getSensorLoggingData().utf8(),
              "1;0.500000;0.520000;90.000000;1;0.510000;0.530000;95.000000;0.515000;1");
    EXPECT_TRUE(node->getIsSensorActive()); // a row refreshes the node

    manager()->updateLKS70SensorComponent(2, [](Sensors::LKS70SensorComponent& u) {
        u.setReading(0.51, 0.53, 95, ELKS70STATUS::LKS70_OUT_OF_RANGE);
    });
    TickClock::advance(10);
    EXPECT_EQ(node->getSensorLoggingData().utf8(),
              "1;0.500000;0.520000;90.000000;0;-1.000000;-1.000000;-1.000000;0.515000;0");

    const LKS70SensorValues* values = node->getSensorValues();
    EXPECT_EQ(values->masterMin.tick, TickClock::now());
    EXPECT_EQ(values->slaveQuality.tick, TickClock::now());
    EXPECT_FALSE(values->slaveValid.value.flag);

    // Qualities below the minimum or means too far apart make the row invalid.
    manager()->updateLKS70SensorComponent(2, [](Sensors::LKS70SensorComponent& u) { u.setReading(0.71, 0.73, 95); });
    TickClock::advance(10);
    EXPECT_EQ(node->getSensorLoggingData().utf8(),
              "1;0.500000;0.520000;90.000000;1;0.710000;0.730000;95.000000;0.615000;0");

    // At the limits a row is still valid: means exactly the tolerance apart, qualities at the
    // minimum; a failing master shows its 0 and -1s like a failing slave.
    auto limits = loadNode({{"masterid", "1"}, {"slaveid", "2"}, {"tolerance_difference", "0.125"}});
    const std::pair<ELKS70STATUS, const char*> rows[] = {
        {ELKS70STATUS::LKS70_OK, "1;0.500000;0.500000;35.000000;1;0.625000;0.625000;35.000000;0.562500;1"},
        {ELKS70STATUS::LKS70_OUT_OF_RANGE, "0;-1.000000;-1.000000;-1.000000;1;0.625000;0.625000;35.000000;0.562500;0"},
    };
    for (const auto& [masterStatus, row] : rows)
    {
        manager()->updateLKS70SensorComponent(1, [&](auto& u) { u.setReading(0.5, 0.5, 35, masterStatus); });
        manager()->updateLKS70SensorComponent(2, [](auto& u) { u.setReading(0.625, 0.625, 35); });
        TickClock::advance(10);
        EXPECT_EQ(limits->getSensorLoggingData().utf8(), row);
    }
}

TEST_F(DistanceNodeTest, ErrorCountAndMessageAgeCoverBothUnits)
{
    // Errors add up; the age is the older unit's, in seconds.
    putGoodPair();
    const std::uint64_t now = TickClock::now();
    manager()->updateLKS70SensorComponent(kMasterId, [&](auto& u) {
        u.setErrorCount(2);
        u.setLastMessageTick(now - 1500);
    });
    manager()->updateLKS70SensorComponent(kSlaveId, [&](auto& u) {
        u.setErrorCount(3);
        u.setLastMessageTick(now - 200);
    });
    auto node = loadPair();
    node->Update();
    EXPECT_EQ(node->getErrorCount(), 5u);
    EXPECT_FLOAT_EQ(node->getElapsedTimeFromLastMessage(), 1.5f);

    // Counts whose sum does not fit saturate instead of wrapping to a small number.
    manager()->updateLKS70SensorComponent(kMasterId, [](auto& u) { u.setErrorCount(UINT_MAX - 1); });
    TickClock::advance(10);
    node->Update();
    EXPECT_EQ(node->getErrorCount(), UINT_MAX);
}

TEST_F(DistanceNodeTest, GeometryAnswersFollowTheLastEvaluation)
{
    // getPosition shows the last evaluation with offset and inversion; isOk() is a fresh hasPosition(0).
    putUnit(kMasterId, kMasterCua, 1, 0.98, 1.02, 90);
    putUnit(kSlaveId, kSlaveCua, 1, 0.98, 1.02, 90);
    auto node = loadPair({{"offset", "0.2"}, {"invert", "true"}});
    EXPECT_FALSE(node->getIsSensorActive());
    EXPECT_TRUE(node->isOk());
    EXPECT_TRUE(node->getIsSensorActive());

    const double expectedY[] = {-0.8, 1.0, -1.0, 0.0};
    for (int key = 0; key <= 3; ++key)
    {
        SCOPED_TRACE("key " + std::to_string(key));
        const Vector3d position = node->getPosition(static_cast<ValueKey>(key));
        EXPECT_EQ(position.GetX(), 0.0);
        EXPECT_NEAR(position.GetY(), expectedY[key], 1e-12);
        EXPECT_EQ(position.GetZ(), 0.0);
    }

    // getPosition does not evaluate; the next isOk() does.
    setReading(kMasterId, 0.98, 1.02, 10);
    TickClock::advance(5000);
    EXPECT_NEAR(node->getPosition(VALUE_KEY_1).GetY(), 1.0, 1e-12);
    EXPECT_FALSE(node->isOk());
    EXPECT_EQ(node->getPosition(VALUE_KEY_1).GetY(), 0.0);

    // What a distance does not measure: identity orientation, unit scale, no heading, velocity or
    // gravity, none of it available or configured; only the position is configured.
    const ValueKey key = VALUE_KEY_DEFAULT;
    EXPECT_TRUE(node->isPositionConfigured(key));
    const std::pair<const char*, bool> unavailable[] = {
        {"hasOrientation", node->hasOrientation(key)},
        {"isOrientationConfigured", node->isOrientationConfigured(key)},
        {"hasScale", node->hasScale(key)},
        {"isScaleConfigured", node->isScaleConfigured(key)},
        {"hasHeading", node->hasHeading(key)},
        {"isHeadingConfigured", node->isHeadingConfigured(key)},
        {"hasVelocity", node->hasVelocity(key)},
        {"isVelocityConfigured", node->isVelocityConfigured(key)},
        {"hasGravitationVector", node->hasGravitationVector(key)},
        {"isGravitationVectorConfigured", node->isGravitationVectorConfigured(key)},
    };
    for (const auto& [name, answer] : unavailable)
        EXPECT_FALSE(answer) << name;
    const Quat identity = node->getOrientation(key);
    EXPECT_EQ(std::vector<double>({identity.GetW(), identity.GetX(), identity.GetY(), identity.GetZ()}),
              std::vector<double>({1.0, 0.0, 0.0, 0.0}));
    const std::pair<const char*, Vector3d> vectors[] = {
        {"scale", node->getScale(key)}, {"velocity", node->getVelocity(key)}, {"gravity", node->getGravitationVector(key)}};
    for (const auto& [name, v] : vectors)
    {
        const double expected = std::string(name) == "scale" ? 1.0 : 0.0;
        EXPECT_EQ(std::vector<double>({v.GetX(), v.GetY(), v.GetZ()}), std::vector<double>(3, expected)) << name;
    }
    EXPECT_EQ(node->getHeading(key), 0.0);
}

// ---------------------------------------------------------------- saving

class DistanceNodeFactory : public CoreUnit::iNodeFactory
{
public:
    DistanceNodeFactory() : iNodeFactory(nullptr, "distance nodes")
    {
        Register("LKS70SensorNode");
        RegisterElements();
    }

    CoreUnit::iNode* Create(CoreUnit::String const& type, TiXmlElement*, CoreUnit::iNode* parent) override
    {
        return type == CoreUnit::String("LKS70SensorNode") ? new LKS70SensorNode(parent, type) : nullptr;
    }
};

// A directory of its own, removed with its files.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/lks70_save_XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::map<std::string, std::string> savedAttributes(const std::string& file, const std::string& nodeName)
{
    std::map<std::string, std::string> result;
    TiXmlDocument document(file);
    if (!document.LoadFile())
        return result;
    for (TiXmlElement* e = document.RootElement()->FirstChildElement("node"); e; e = e->NextSiblingElement("node"))
    {
        const char* name = e->Attribute("name");
        if (name && nodeName == name)
            for (TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
                result[a->Name()] = a->Value();
    }
    return result;
}

TEST_F(DistanceNodeTest, SavingWritesBackOnlyOffsetInversionEnabledAndAdapter)
{
    // The distance settings stay exactly as configured, even when changed in memory.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir.path + "/tree.xml";
    std::ofstream(file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<core>
  <node name="Boom" type="LKS70SensorNode" id="3" cua_id="1" enabled="true" masterid="0x05" slaveid="06"
        cuaid="2" tolerance_minmax="0.25" tolerance_difference="0.5" tolerance_quality="60"
        measurement_timeout="0.2509" offset="0.1" invert="false" debug_scale="2"/>
</core>
)";
    CoreUnit::CoreBoot boot(CoreUnit::CoreBoot::Options{false});
    boot.addNodeFactory(new DistanceNodeFactory);
    ASSERT_TRUE(boot.Boot("Core", file));
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "SavingTest");
        CoreUnit::CoreBase* root = locker.Write();
        ASSERT_NE(root, nullptr);
        auto* node = dynamic_cast<LKS70SensorNode*>(root->Search("/Core/Boom"));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->getSensorActivationInterval(), 1000u);
        EXPECT_EQ(node->getMinQuality(), 60);
        EXPECT_FALSE(node->isRVQ4000Unit());
        node->setOffset(0.375);
        node->setInverted(true);
        node->setCUAID(4);
        node->setSensorEnabled(false);
        node->setMinMaxTolerance(9.0);
        node->setDifferenceTolerance(9.0);
        node->setMinQuality(9);
        node->setMeasurementTimeout(9.0);
    }
    ASSERT_TRUE(boot.Save());

    const std::map<std::string, std::string> expected = {
        {"name", "Boom"},           {"type", "LKS70SensorNode"},
        {"id", "3"},                {"cua_id", "4"},
        {"enabled", "false"},       {"masterid", "0x05"},
        {"slaveid", "06"},          {"cuaid", "2"},
        {"tolerance_minmax", "0.25"}, {"tolerance_difference", "0.5"},
        {"tolerance_quality", "60"}, {"measurement_timeout", "0.2509"},
        {"offset", "0.375"},        {"invert", "true"},
        {"debug_scale", "2"},
    };
    EXPECT_EQ(savedAttributes(file, "Boom"), expected);
}

} // namespace

TEST(DistanceNodeLifetime, DestructorWaitsForARunningUpdateWhileTheDistancePartIsWhole)
{
    // The distance node unregisters in its own destructor: an update running while the node is
    // deleted ends before the distance node's members go.
    EXPECT_TRUE(UpdateDuringDeletion::updateSawWholeNode<LKS70SensorNode>(nullptr, "Distance"));
}
