// Both roads end to end: a tree booted from XML with a real distance node and a
// real protocol node, the real auto-updater thread, the driver library's device
// copies and buses, and simulated units and a controller answering on them.
#include "LKS70SensorNode.h"
#include "PluginNodeFactory.h"
#include "QuiloCommProtocolNode.h"

#include "core/Core.h"
#include "zyclock/TickClock.h"
#include "zylog/Streamer.h"
#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using CoreUnit::CoreLocker;
using QuiloProtocol::ReturnValue;
using ZySim::AckMode;

namespace {

constexpr unsigned char kMasterId = 5;
constexpr unsigned char kSlaveId = 6;
constexpr int kDistanceAdapter = 1;
constexpr unsigned char kProtocolId = 91;
constexpr int kProtocolAdapter = 2;
constexpr double kOffset = 0.2;

const char* const kTree = R"(<?xml version="1.0" encoding="UTF-8"?>
<core>
  <node name="Sensors" type="node">
    <node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="0x06"
          offset="0.2" measurement_timeout="0.5"/>
    <node name="Drill" type="QuiloCommProtocolNode" id="91" device_id="1" ack_timeout="300"/>
  </node>
</core>
)";

std::uint64_t now()
{
    return Sensors::SensorManager::getTickCount();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls `done` (which runs under the tree lock) every millisecond outside the
// lock until it is true or `limitMs` of real time pass. The limit is generous:
// the machine may be busy.
bool waitFor(const std::function<bool()>& done, int limitMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end)
    {
        if (done())
            return true;
        sleepMs(1);
    }
    return done();
}

double median(std::vector<std::uint64_t> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? double(v[v.size() / 2]) : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

std::vector<std::uint64_t> gaps(const std::vector<std::uint64_t>& ticks)
{
    std::vector<std::uint64_t> result;
    for (std::size_t i = 1; i < ticks.size(); ++i)
        result.push_back(ticks[i] - ticks[i - 1]);
    return result;
}

// A frame carries the tick at which it left, not the moment the node found the
// value due: a frame that left late (its sender lost the processor after the
// due check) makes the next gap short by as much. So a short gap is early only
// when it and the gap before it together span less than two intervals.
// Returns the index of the first early gap, or the number of gaps when none is.
std::size_t firstEarlyGap(const std::vector<std::uint64_t>& spacing, std::uint64_t interval)
{
    for (std::size_t i = 0; i < spacing.size(); ++i)
    {
        if (spacing[i] >= interval)
            continue;
        if (i > 0 && spacing[i - 1] + spacing[i] >= 2 * interval)
            continue;
        return i;
    }
    return spacing.size();
}

TEST(FrameSpacing, AShortGapIsEarlyUnlessTheFrameBeforeItLeftLate)
{
    struct Row
    {
        std::vector<std::uint64_t> spacing;
        std::size_t firstEarly;
    };
    const Row rows[] = {
        {{200, 200, 201}, 3},
        {{246, 196, 200}, 3}, // the second frame left 46 ms late
        {{190, 210}, 0},      // nothing before it to explain it
        {{205, 190}, 1},      // 5 ms late cannot explain 10 ms early
        {{}, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(firstEarlyGap(row.spacing, 200), row.firstEarly) << testing::PrintToString(row.spacing);
}

// The booted tree with simulated peers; every access to a node goes through with().
class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager->reset();
        pair = std::make_unique<ZySim::SimLKS70Pair>(kMasterId, kSlaveId, kDistanceAdapter);
        pair->master.setReading(0.50, 0.52, 90);
        pair->slave.setReading(0.51, 0.53, 95);
        controller = std::make_unique<ZySim::SimDrillingController>(kProtocolId, kProtocolAdapter);

        file = std::filesystem::temp_directory_path() /
               ("e2e_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".xml");
        std::ofstream(file) << kTree;
        bootTick = now();
        boot = std::make_unique<CoreUnit::CoreBoot>();
        boot->addNodeFactory(new HarnessSupport::PluginNodeFactory);
        ASSERT_TRUE(boot->Boot("Core", file.string()));
        with([&](CoreUnit::CoreBase* root) {
            distance = dynamic_cast<CoreUnit::LKS70SensorNode*>(root->Search("Sensors/Boom"));
            drill = dynamic_cast<CoreUnit::QuiloCommProtocolNode*>(root->Search("Sensors/Drill"));
            ASSERT_NE(distance, nullptr);
            ASSERT_NE(drill, nullptr);
            distance->registerAutoUpdater(0.01); // the tree's builder registers the distance node
            drill->Update();                     // the protocol node registers itself and becomes active
        });
    }

    void TearDown() override
    {
        boot.reset();
        controller.reset();
        pair.reset();
        manager->reset();
        std::filesystem::remove(file);
    }

    void with(const std::function<void(CoreUnit::CoreBase*)>& fn)
    {
        CoreLocker locker(__LINE__, __FILE__, "EndToEnd");
        fn(locker.Write());
    }

    // Repeats a command once a millisecond until it ends: anything but the two
    // in-progress results, and for the two-stage drill start also not the end
    // of its first stage.
    ReturnValue runCommand(QuiloProtocol::QUILOCommand command, int limitMs = 10000)
    {
        const bool twoStages = command == QuiloProtocol::START_DRILL || command == QuiloProtocol::TARGET_UPDATE;
        ReturnValue r = QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED;
        waitFor(
            [&] {
                with([&](CoreUnit::CoreBase*) { r = drill->SendCommand(command); });
                return r != QuiloProtocol::COMMAND_SENT_OK_NOT_FINISHED &&
                       r != QuiloProtocol::COMMAND_SENT_OK_WAITING_FOR_ACK &&
                       !(twoStages && r == QuiloProtocol::COMMAND_SENT_ACK_OK);
            },
            limitMs);
        return r;
    }

    // The host's NMT start frames for one unit, with their ticks.
    std::vector<std::uint64_t> nmtStarts(unsigned char nodeId)
    {
        std::vector<std::uint64_t> ticks;
        for (const Sensors::CanBusFrame& f : manager->getBus(kDistanceAdapter)->getRecord())
            if (f.sender == Sensors::kCanEndpointHost && f.frame.identifier == 0x000 && f.frame.data[1] == nodeId)
                ticks.push_back(f.tick);
        return ticks;
    }

    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    std::unique_ptr<ZySim::SimLKS70Pair> pair;
    std::unique_ptr<ZySim::SimDrillingController> controller;
    std::filesystem::path file;
    std::uint64_t bootTick = 0;
    std::unique_ptr<CoreUnit::CoreBoot> boot;
    CoreUnit::LKS70SensorNode* distance = nullptr;
    CoreUnit::QuiloCommProtocolNode* drill = nullptr;
};

} // namespace

// ------------------------------------------------------------------ distance

TEST_F(EndToEnd, ScriptedPairGivesThePositionLessTheOffset)
{
    // A good pair reaches the geometry answer through the library's device copies.
    bool has = false;
    Vector3d position;
    with([&](CoreUnit::CoreBase*) {
        has = distance->hasPosition(ValueKey(0));
        position = distance->getPosition(ValueKey(0));
    });
    ASSERT_TRUE(has);
    const double expected = ((0.52 + 0.50) / 2 + (0.53 + 0.51) / 2) / 2;
    EXPECT_EQ(position.GetX(), 0.0);
    EXPECT_DOUBLE_EQ(position.GetY(), expected - kOffset);
    EXPECT_EQ(position.GetZ(), 0.0);
}

TEST_F(EndToEnd, QualityDropIsHeldForTheMeasurementTimeoutThenReportedAsStatusSix)
{
    bool has = false;
    with([&](CoreUnit::CoreBase*) { has = distance->hasPosition(ValueKey(0)); });
    ASSERT_TRUE(has);
    const std::uint64_t lastGood = now();
    pair->slave.setReading(0.51, 0.53, 10);
    sleepMs(30); // past the 10 ms refresh limit
    Sensors::ELKS70STATUS status{};
    with([&](CoreUnit::CoreBase*) {
        has = distance->hasPosition(ValueKey(0));
        status = distance->GetLastStatus();
    });
    if (now() - lastGood < 400) // otherwise the machine stalled us past the timeout
    {
        EXPECT_TRUE(has) << "held within the 500 ms timeout";
        EXPECT_EQ(status, Sensors::ELKS70STATUS::LKS70_OK);
    }
    sleepMs(600);
    Vector3d position;
    with([&](CoreUnit::CoreBase*) {
        has = distance->hasPosition(ValueKey(0));
        status = distance->GetLastStatus();
        position = distance->getPosition(ValueKey(0));
    });
    EXPECT_FALSE(has);
    EXPECT_EQ(status, Sensors::ELKS70STATUS::LKS70_QUALITY_TOO_LOW);
    EXPECT_DOUBLE_EQ(position.GetY(), 0.0 - kOffset);
}

TEST_F(EndToEnd, FailingUnitIsRestartedAtMostOncePerIntervalAndWorksAgain)
{
    // The updater's activation reaches the simulated unit, which recovers; while it keeps failing,
    // the start frames come no closer than the activation interval.
    constexpr unsigned long long interval = 60;
    ZyLog::ScopedCapture log;
    with([&](CoreUnit::CoreBase*) {
        distance->setSensorActivationInterval(interval);
        distance->hasPosition(ValueKey(0)); // active from now on
    });
    manager->getBus(kDistanceAdapter)->clearRecord();
    // The node sees its units through the copies its position queries refresh,
    // so the test asks for the position as the application would.
    bool has = false;
    const auto poll = [&] { with([&](CoreUnit::CoreBase*) { has = distance->hasPosition(ValueKey(0)); }); };
    pair->slave.fail(ZySim::UnitFailure::BadQuality);
    ASSERT_TRUE(waitFor([&] {
        poll();
        return pair->slave.startCount() >= 1;
    }));
    EXPECT_EQ(pair->slave.failure(), ZySim::UnitFailure::None);
    EXPECT_TRUE(waitFor([&] {
        poll();
        return has;
    })) << "works again after the start sequence";

    // Keep failing for a while: every activation is spaced by more than the interval.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end)
    {
        if (pair->slave.failure() == ZySim::UnitFailure::None)
            pair->slave.fail(ZySim::UnitFailure::DropOut);
        poll();
        sleepMs(2);
    }
    const auto starts = nmtStarts(kSlaveId);
    ASSERT_GE(starts.size(), 3u);
    // The node restarts only once more than the interval has passed; a start
    // frame that left late shortens the gap after it, which is not early.
    const auto spacing = gaps(starts);
    EXPECT_EQ(firstEarlyGap(spacing, interval + 1), spacing.size()) << "gaps " << testing::PrintToString(spacing);
    // Each activation is the four frames in order on the adapter.
    const auto record = manager->getBus(kDistanceAdapter)->getRecord();
    std::vector<std::uint32_t> hostIds;
    for (const auto& f : record)
        if (f.sender == Sensors::kCanEndpointHost)
            hostIds.push_back(f.frame.identifier);
    ASSERT_GE(hostIds.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(hostIds.begin(), hostIds.begin() + 4),
              (std::vector<std::uint32_t>{0x000, 0x605, 0x000, 0x606}));
    EXPECT_GE(log.recordsOf("onAutoUpdate", 3).size(), starts.size() - 1);
}

TEST_F(EndToEnd, InitialActivationGoesOutOnceTenIntervalsAfterTheLastActivation)
{
    constexpr unsigned long long interval = 30;
    ZyLog::ScopedCapture log;
    with([&](CoreUnit::CoreBase*) {
        distance->setSensorActivationInterval(interval);
        distance->hasPosition(ValueKey(0));
    });
    ASSERT_TRUE(waitFor([&] { return !nmtStarts(kMasterId).empty(); }));
    sleepMs(10 * interval + 200); // another ten intervals: nothing more may come
    const auto starts = nmtStarts(kMasterId);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_GT(starts[0], bootTick + 10 * interval);
    EXPECT_EQ(log.recordsOf("onAutoUpdate", 2).size(), 1u);
    EXPECT_EQ(nmtStarts(kSlaveId).size(), 1u);
}

TEST_F(EndToEnd, LoggingRowMatchesTheScriptedReadings)
{
    CoreUnit::String row;
    with([&](CoreUnit::CoreBase*) { row = distance->getSensorLoggingData(); });
    EXPECT_EQ(CoreUnit::Convert::ToStdString(row),
              "1;0.500000;0.520000;90.000000;1;0.510000;0.530000;95.000000;0.515000;1");
}

// ------------------------------------------------------------------ drilling

TEST_F(EndToEnd, StartDrillSendsThePlannedHoleThenStartsDrilling)
{
    with([&](CoreUnit::CoreBase*) { drill->updateValuesSetPlannedHole(0, 0.5, 0.25, 0, 0, 0, 1.5, 0, 0); });
    EXPECT_EQ(runCommand(QuiloProtocol::START_DRILL), QuiloProtocol::COMMAND_SENT_OK_FINISHED);
    EXPECT_EQ(controller->lastValue(11), 0.5);
    EXPECT_EQ(controller->lastValue(12), 0.25);
    EXPECT_EQ(controller->lastValue(16), 15000.0);
    EXPECT_EQ(controller->lastValue(30), 1.0);
    // Value 30 only after the three planned-hole values.
    std::vector<unsigned char> order;
    for (const auto& r : controller->received())
        if (r.number == 11 || r.number == 12 || r.number == 16 || r.number == 30)
            order.push_back(r.number);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), 30);
    EXPECT_EQ(std::count(order.begin(), order.end(), 30), 1);
}

TEST_F(EndToEnd, HeartbeatEvery500MsAndPositionValuesEvery200Ms)
{
    with([&](CoreUnit::CoreBase*) { drill->updateValuesGPSinfo(90.0, 11.5, 60.0, 123.5, 9.0, 1.25); });
    controller->clearRecords();
    sleepMs(2700);
    const auto heartbeats = gaps(controller->heartbeatTicks());
    std::vector<std::uint64_t> yaw;
    for (const auto& r : controller->received())
        if (r.number == 1)
            yaw.push_back(r.tick);
    const auto positions = gaps(yaw);
    ASSERT_GE(heartbeats.size(), 3u);
    ASSERT_GE(positions.size(), 8u);
    // Never early; on average close to the interval even on a busy machine.
    EXPECT_EQ(firstEarlyGap(heartbeats, 500), heartbeats.size()) << "heartbeat gaps " << testing::PrintToString(heartbeats);
    EXPECT_LE(median(heartbeats), 560.0);
    EXPECT_EQ(firstEarlyGap(positions, 200), positions.size()) << "position gaps " << testing::PrintToString(positions);
    EXPECT_LE(median(positions), 260.0);
    EXPECT_NEAR(controller->lastValue(1).value_or(0.0), 90.0, 0.0101) << "yaw, with its alternating jitter";
    EXPECT_EQ(controller->lastValue(2), 115000000.0);
    std::printf("heartbeat spacing: median %.1f ms, worst %llu ms; position spacing: median %.1f ms, worst %llu ms\n",
                median(heartbeats), static_cast<unsigned long long>(*std::max_element(heartbeats.begin(), heartbeats.end())),
                median(positions), static_cast<unsigned long long>(*std::max_element(positions.begin(), positions.end())));
}

TEST_F(EndToEnd, SaveHoleLevelRequestGetsTheControllersValue)
{
    controller->setSaveHoleLevel(12.25);
    EXPECT_EQ(runCommand(QuiloProtocol::REQUEST_SAVEHOLE_LEVEL), QuiloProtocol::ANSWER_RECEIVED_OK);
    double level = 0;
    with([&](CoreUnit::CoreBase*) { level = drill->GetSaveHoleLevel(); });
    EXPECT_EQ(level, 12.25);
}

TEST_F(EndToEnd, DrillingLengthFollowsTheControllerAndGoesStaleWhenItStops)
{
    // Records of a device get its received-value lifetime when they are first seen: shorten it.
    controller.reset();
    manager->updateQuiloCommProtocol(kProtocolId, [](Sensors::QuiloCommProtocol& p) {
        p.ClearReceivedValues();
        p.setReceivedValueLifetime(300);
    });
    controller = std::make_unique<ZySim::SimDrillingController>(kProtocolId, kProtocolAdapter);
    controller->setDrillingLength(3.5);
    double length = 0;
    bool valid = false;
    ASSERT_TRUE(waitFor([&] {
        with([&](CoreUnit::CoreBase*) {
            drill->Update();
            length = drill->GetKorvexLength();
            valid = drill->GetIsKorvexLengthValid();
        });
        return length == 3.5 && valid;
    }));
    controller->setDrillingLength(4.0);
    ASSERT_TRUE(waitFor([&] {
        with([&](CoreUnit::CoreBase*) { length = drill->GetKorvexLength(); });
        return length == 4.0;
    }));
    controller->setLengthInterval(0);
    ASSERT_TRUE(waitFor([&] {
        with([&](CoreUnit::CoreBase*) { valid = drill->GetIsKorvexLengthValid(); });
        return !valid;
    }));
    with([&](CoreUnit::CoreBase*) { length = drill->GetKorvexLength(); });
    EXPECT_EQ(length, 4.0) << "the last value stays readable";
}

TEST_F(EndToEnd, NotOkAnswerFailsTheCommandAndSilenceTimesOutWithItsRecord)
{
    ZyLog::ScopedCapture log;
    controller->setAckMode(AckMode::NotOk);
    EXPECT_EQ(runCommand(QuiloProtocol::CALIBRATE_DEPTH), QuiloProtocol::COMMAND_SENT_FAILED);
    EXPECT_EQ(log.recordsOf("SendCommand", 4).size(), 1u);

    log.clear();
    controller->setAckMode(AckMode::Silent);
    EXPECT_EQ(runCommand(QuiloProtocol::CALIBRATE_DEPTH), QuiloProtocol::COMMAND_SENT_ACK_TIMEOUT);
    EXPECT_EQ(log.recordsOf("SendCommand", 3).size(), 1u);

    log.clear();
    EXPECT_EQ(runCommand(QuiloProtocol::START_DRILL), QuiloProtocol::COMMAND_SENT_ACK_TIMEOUT);
    EXPECT_FALSE(log.recordsOf("SendCommand", 3).empty());
}

TEST_F(EndToEnd, TwoHundredExchangesWithTheDefaultLatencyNeverTimeOut)
{
    // An acknowledgement stamped after the trigger's millisecond is always counted.
    int finished = 0;
    for (int i = 0; i < 200; ++i)
    {
        const ReturnValue r = runCommand(i % 2 ? QuiloProtocol::DISABLE_DRILLING_KDR : QuiloProtocol::DISABLE_DRILLING_KORVEX);
        ASSERT_EQ(r, QuiloProtocol::COMMAND_SENT_OK_FINISHED) << "exchange " << i;
        ++finished;
    }
    EXPECT_EQ(finished, 200);
    EXPECT_EQ(controller->lastValue(33), 0.0);
}

TEST_F(EndToEnd, ControllerTrafficMakesTheProtocolNodeHealthy)
{
    bool ok = false;
    ASSERT_TRUE(waitFor([&] {
        with([&](CoreUnit::CoreBase*) { ok = drill->getIsSensorOk(); });
        return ok;
    }));
    controller->setLengthInterval(0); // silence
    ASSERT_TRUE(waitFor([&] {
        with([&](CoreUnit::CoreBase*) { ok = drill->getIsSensorOk(); });
        return !ok;
    }));
}

// ------------------------------------------------------------------ both at once

TEST_F(EndToEnd, BothRoadsAtOnceWhileAThirdThreadPollsThePosition)
{
    // Commands, cyclic values, recoveries and position polls share the tree for seconds: nothing is lost.
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::atomic<int> goodPolls{0};
    std::thread poller([&] {
        while (!stop)
        {
            with([&](CoreUnit::CoreBase*) {
                if (distance->hasPosition(ValueKey(0)))
                    ++goodPolls;
                ++polls;
            });
            sleepMs(1);
        }
    });
    with([&](CoreUnit::CoreBase*) {
        distance->setSensorActivationInterval(100);
        drill->updateValuesGPSinfo(10.0, 1.0, 2.0, 3.0, 4.0, 5.0);
        drill->updateValuesSetPlannedHole(0, 0.5, 0.25, 0, 0, 0, 1.5, 0, 0);
    });
    controller->clearRecords();
    const auto start = std::chrono::steady_clock::now();
    int commands = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    {
        ASSERT_EQ(runCommand(QuiloProtocol::START_DRILL), QuiloProtocol::COMMAND_SENT_OK_FINISHED);
        ++commands;
        if (commands % 5 == 0)
            pair->master.fail(ZySim::UnitFailure::BadReadingStatus);
    }
    stop = true;
    poller.join();
    EXPECT_GE(commands, 5);
    EXPECT_GT(polls.load(), 100);
    EXPECT_GT(goodPolls.load(), 0);
    EXPECT_GE(controller->heartbeatTicks().size(), 5u) << "about one heartbeat every 500 ms";
    EXPECT_GE(pair->master.startCount(), 1u);
    const auto received = controller->received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const auto& r) { return r.number == 30; }),
              commands);
}
