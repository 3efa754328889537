// The rig on virtual time, driven as a caller other than the command line
// drives it: frames in at their ticks, an injected frame answered, commands run
// to their end, the rows the ticks produce.
#include "sensor_rig/RigCommands.h"
#include "sensor_rig/VirtualRig.h"

#include "zyclock/TickClock.h"
#include "zysensors/zysensors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace SensorRig;
using Sensors::makeCanFrame;

namespace {

constexpr const char* kPairAndDrill = R"(<core>
  <node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" cuaid="1"/>
  <node name="Drill" type="QuiloCommProtocolNode" id="91" device_id="1" cua_id="2"/>
</core>)";

// A booted virtual rig whose output lines go to a file the test reads.
class VirtualRigTest : public ::testing::Test
{
protected:
    // SetUp() calls this through the virtual table, so a derived fixture changes the tree by
    // overriding it alone.
    virtual const char* tree() const { return kPairAndDrill; }
    void SetUp() override
    {
        // The manager is one instance for the whole process. Resetting it before and after each
        // test keeps one test's nodes out of the next.
        Sensors::SensorManager::getInstance()->reset();
        // Process id and test name keep the paths apart when several tests run at the same time.
        const std::string base = (std::filesystem::temp_directory_path() /
                                  ("virtual_rig_test_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                                     .string();
        mTreePath = base + ".xml";
        mOutputPath = base + ".out";
        // The temporary stream closes at the end of this statement, so the tree is on disk before
        // boot() reads it.
        std::ofstream(mTreePath) << tree();
        mFile = std::fopen(mOutputPath.c_str(), "w");
        ASSERT_NE(mFile, nullptr);
        mOutput = std::make_unique<RigOutput>(mFile, false);
        mRig = std::make_unique<VirtualRig>(*mOutput);
        std::string error;
        ASSERT_TRUE(mRig->boot(mTreePath, error)) << error;
    }
    void TearDown() override
    {
        // Reverse order of construction: the rig was given the output, and the output was given
        // the file, so the file is closed last.
        mRig.reset();
        mOutput.reset();
        std::fclose(mFile);
        std::filesystem::remove(mTreePath);
        std::filesystem::remove(mOutputPath);
        Sensors::SensorManager::getInstance()->reset();
    }
    std::string output()
    {
        // The output is written through a buffered FILE, and the second handle below sees only
        // what has been flushed.
        std::fflush(mFile);
        std::ifstream in(mOutputPath);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Steps until the running command ends; false when it runs past `limitMs`.
    bool runCommandToItsEnd(std::uint64_t limitMs = 30000)
    {
        // The loop steps before it tests, so a command still waiting in the queue gets a tick to
        // begin. "none" covers the time before the first command; after an earlier command the
        // state is its result, so the next one has to begin within that first step.
        const std::uint64_t end = mRig->now() + limitMs;
        do
            mRig->step(1);
        while ((mRig->command().running() || mRig->commandState() == "none") && mRig->now() < end);
        return !mRig->command().running();
    }
    static Command parsed(const std::string& line)
    {
        Command command;
        std::string error;
        // EXPECT and not ASSERT, since an ASSERT can only be used in a function that returns void.
        EXPECT_EQ(parseCommand(line, command, error), ParseResult::Command) << error;
        return command;
    }

    std::string mTreePath;
    std::string mOutputPath;
    std::FILE* mFile = nullptr;
    std::unique_ptr<RigOutput> mOutput;
    std::unique_ptr<VirtualRig> mRig;
};

// Two distance nodes over the same pair of units.
class VirtualRigSharedUnitsTest : public VirtualRigTest
{
protected:
    const char* tree() const override
    {
        return R"(<core>
  <node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" cuaid="1"/>
  <node name="Mast" type="LKS70SensorNode" id="4" masterid="6" slaveid="5" cuaid="1"/>
  <node name="Drill" type="QuiloCommProtocolNode" id="91" device_id="1" cua_id="2"/>
</core>)";
    }
};

} // namespace

TEST_F(VirtualRigSharedUnitsTest, AUnitThatNodesShareIsOneDevice)
{
    // The two distance nodes name units 5 and 6 with master and slave swapped: four references,
    // but two devices. No frames were added, so nothing counts as played.
    mRig->start();
    EXPECT_TRUE(mRig->playedDevices().empty());
    EXPECT_EQ(mRig->simulatedDevices(), (std::vector<std::string>{"can1:unit5", "can1:unit6", "can2:controller91"}));
}

TEST_F(VirtualRigTest, FramesPlayInTheTickOfTheirMillisecondAndTimeMovesOnlyWhenStepped)
{
    const std::uint64_t unknownId = 0x7AB; // no device of the tree answers it
    std::vector<std::uint64_t> ticks;
    // Subscribed before start(), so that a frame due at time 0 cannot be missed.
    const auto subscription = mRig->bus(1)->subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier == unknownId)
            ticks.push_back(ZyClock::TickClock::now());
    });
    std::vector<LoggedFrame> frames;
    // Microseconds are cut down to milliseconds, not rounded: 4999 belongs to tick 4, while 5000
    // and 5999 share tick 5.
    for (const std::uint64_t micros : {0ull, 4999ull, 5000ull, 5999ull, 7000ull})
    {
        LoggedFrame f;
        f.cuaId = 1;
        f.micros = micros;
        f.frame = makeCanFrame(unknownId, false, {1});
        frames.push_back(f);
    }
    mRig->addFrames(frames);
    mRig->start();
    const std::uint64_t start = ZyClock::TickClock::now();
    EXPECT_EQ(mRig->now(), 0u);
    // Time goes from 0 to 6, so the frame at 7000 µs is still waiting and four ticks are recorded.
    mRig->step(6);
    EXPECT_EQ(mRig->now(), 6u);
    EXPECT_EQ(ZyClock::TickClock::now(), start + 6);
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{start, start + 4, start + 5, start + 5}));

    // A frame whose time has passed plays in the next tick, beside the one due there.
    frames[0].micros = 1000;
    mRig->addFrames({frames[0]});
    // Tick 7 plays two frames: the one due at 7000 µs and the late one from 1000 µs. With the four
    // before, that makes the six counted as sent.
    mRig->step(1);
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{start, start + 4, start + 5, start + 5, start + 7, start + 7}));
    EXPECT_EQ(mRig->played().sent, 6u);
    EXPECT_EQ(mRig->played().refused, 0u);
}

TEST_F(VirtualRigTest, AnInjectedFrameIsAnsweredByTheSimulatedUnitOnItsBus)
{
    mRig->start();
    // Unit 5 receives requests on 0x600 + 5 and answers on 0x580 + 5, as CANopen assigns a node's
    // SDO identifiers.
    std::vector<Sensors::CanBusFrame> answers;
    const auto subscription = mRig->bus(1)->subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier == 0x585)
            answers.push_back(f);
    });
    // NMT start of unit 5, then the SDO download to 0x2002/0 that completes its start sequence.
    EXPECT_EQ(mRig->inject(1, makeCanFrame(0x000, false, {0x01, 0x05})), Sensors::CanSendResult::Sent);
    EXPECT_EQ(mRig->inject(1, makeCanFrame(0x605, false, {0x2F, 0x02, 0x20, 0x00, 0x01, 0, 0, 0})),
              Sensors::CanSendResult::Sent);
    // No step() comes in between: the answer arrives while inject() runs. One answer for two
    // frames means that the NMT start drew none on this identifier.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].frame.data[0], 0x60) << "the download's response";
    // No node of the tree is on bus 9.
    EXPECT_EQ(mRig->inject(9, makeCanFrame(0x605, false, {0})), Sensors::CanSendResult::NoAdapter);
}

TEST_F(VirtualRigTest, RowsComeAtTheReadPeriodAndEveryNodesAtTheInterval)
{
    mRig->setRecordInterval(20);
    mRig->start();
    // start() already produces the rows of 0 ms. Taking them here keeps them out of the count
    // after the step.
    std::vector<OutputRow> rows = mRig->takeRows();
    ASSERT_EQ(rows.size(), 2u) << "every node's row at 0 ms";
    EXPECT_EQ(mRig->latestRows().size(), 2u);
    mRig->step(40);
    rows = mRig->takeRows();
    std::size_t atInterval = 0;
    for (const OutputRow& row : rows)
    {
        EXPECT_EQ(row.ms % VirtualRig::kReadPeriodMs, 0u) << row.ms;
        // Adds 1 for a row at 20 or 40 ms. Rows at other read periods may come too and are not
        // counted.
        atInterval += row.ms == 20 || row.ms == 40;
    }
    EXPECT_EQ(atInterval, 4u) << "both nodes at 20 and 40 ms";
    EXPECT_TRUE(mRig->takeRows().empty()) << "taken rows are gone";
    // takeRows() empties the queue of rows but leaves the latest ones in place.
    EXPECT_EQ(mRig->latestRows().back().ms, 40u);
}

TEST_F(VirtualRigTest, CommandsRunOneAtATimeToTheirEndAndTheRowsCarryTheirState)
{
    mRig->start();
    mRig->step(500); // the protocol node finds its controller
    mRig->submit(parsed("start 10 -5 2.5"));
    // Submitted while "start" has yet to run, so it has to wait in the queue.
    mRig->submit(parsed("level"));
    ASSERT_TRUE(runCommandToItsEnd());
    EXPECT_EQ(mRig->commandState(), "start COMMAND_SENT_OK_FINISHED");
    const std::uint64_t startEnded = mRig->now();
    ASSERT_TRUE(runCommandToItsEnd());
    EXPECT_EQ(mRig->commandState(), "level ANSWER_RECEIVED_OK");
    EXPECT_GT(mRig->now(), startEnded) << "the second waited for the first";
    EXPECT_NE(output().find("start COMMAND_SENT_OK_FINISHED at "), std::string::npos) << output();

    // A device command is done at once; the next protocol command then meets it.
    EXPECT_TRUE(mRig->executeAtOnce(parsed("ack notok")));
    // False means that the command was not carried out: a protocol command takes time and has to
    // go through submit().
    EXPECT_FALSE(mRig->executeAtOnce(parsed("calibrate")));
    mRig->submit(parsed("calibrate"));
    ASSERT_TRUE(runCommandToItsEnd());
    EXPECT_EQ(mRig->commandState(), "calibrate COMMAND_SENT_FAILED");
    // The rows are made at the read period, so one more period is needed for a row that carries
    // the final state.
    mRig->step(VirtualRig::kReadPeriodMs);
    const std::vector<OutputRow>& latest = mRig->latestRows();
    const int command = outputColumnIndex("command");
    // Checked before the cast below, which would turn a negative index into a huge one.
    ASSERT_GE(command, 0);
    EXPECT_EQ(latest.back().values[std::size_t(command)], "calibrate COMMAND_SENT_FAILED");
}

TEST_F(VirtualRigTest, StopEndsTheRunOnceAndSteppingAfterItDoesNothing)
{
    mRig->start();
    mRig->step(3);
    mRig->stop();
    // A second stop() must be harmless, and the ten steps after it must leave the time at 3.
    mRig->stop();
    mRig->step(10);
    EXPECT_EQ(mRig->now(), 3u);
}
