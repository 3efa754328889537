// Reading evaluation of the distance node on a bare test double: no tree, no
// sensor manager, no periodic updates.

#include "../TimingWindow.h"
#include "../test_LKS70SensorNode.h"

#include "core/Convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A status that is not OK, as a unit reports it.
const Sensors::ELKS70STATUS STATUS_NOT_OK = static_cast<Sensors::ELKS70STATUS>(8);

// Polls the millisecond clock, without sleeping, until it has passed start + ms.
void busyWaitBeyond(std::uint64_t start, std::uint64_t ms)
{
    // The comparison includes the end tick: with start 1000 and ms 90 the loop still turns at 1090
    // and ends at 1091 or later.
    while (CoreUnit::Convert::GetTickCount() <= start + ms)
    {
    }
}

} // namespace

// Each test gets its own node without a parent. The fixture owns it through a raw pointer, which
// is either null or the one live node.
class test_LKS70 : public ::testing::Test
{
protected:
    void SetUp() override { lks70node = new CoreUnit::test_LKS70SensorNode(nullptr, "LKS70 test"); }

    void TearDown() override
    {
        if (lks70node != nullptr)
        {
            delete lks70node;
            // Nulling the pointer lets TearDown run again without a second delete: renewNode calls
            // it within a test and the framework calls it at the end.
            lks70node = nullptr;
        }
    }

    // All four distances 100, both qualities 100, tolerances 10, minimum quality
    // 35, timeout 0.1 s: a reading that passes.
    void setUpGoodReading(CoreUnit::LKS70Data& reading)
    {
        reading.masterMax = 100.0;
        reading.masterMin = 100.0;
        reading.slaveMax = 100.0;
        reading.slaveMin = 100.0;
        // With all distances equal, the spreads and the master-slave difference are 0, well inside
        // both tolerances, so a test can spoil one field and know what caused the rejection.
        lks70node->setDifferenceTolerance(10.0);
        lks70node->setMinMaxTolerance(10.0);
        reading.masterQuality = 100;
        reading.slaveQuality = 100;
        lks70node->setMinQuality(35);
        // The argument is in seconds: 0.1 is the 100 ms around which the tests place their waits
        // of 90 and 200 ms.
        lks70node->setMeasurementTimeout(0.1);
    }

    // A repeated attempt starts again from a fresh node.
    void renewNode()
    {
        // The old node has to go first, because SetUp overwrites the pointer without deleting.
        TearDown();
        SetUp();
    }

    CoreUnit::test_LKS70SensorNode* lks70node = nullptr;
};

// Stores a zero distance with zero quality and a bad status, then asks for the master source. Only
// a result other than OK is required, so the test does not pin down which error comes back.
TEST_F(test_LKS70, TestNoDataFromMaster)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        reading.masterMax = 0.0;
        reading.masterMin = 0.0;
        reading.masterQuality = 0;
        lks70node->setDataAndStatus(reading, STATUS_NOT_OK);
        Sensors::ELKS70STATUS status = lks70node->getDistance(CoreUnit::LKS70_SENSOR_MASTER, reading);
        EXPECT_NE(status, Sensors::ELKS70STATUS::LKS70_OK);
    }
}

TEST_F(test_LKS70, TestNoDataFromSlave)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        reading.slaveMax = 0.0;
        reading.slaveMin = 0.0;
        reading.slaveQuality = 0;
        lks70node->setDataAndStatus(reading, STATUS_NOT_OK);
        Sensors::ELKS70STATUS status = lks70node->getDistance(CoreUnit::LKS70_SENSOR_SLAVE, reading);
        EXPECT_NE(status, Sensors::ELKS70STATUS::LKS70_OK);
    }
}

TEST_F(test_LKS70, TestNoDataAtAll)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        reading.masterMax = 0.0;
        reading.masterMin = 0.0;
        reading.slaveMax = 0.0;
        reading.slaveMin = 0.0;
        reading.masterQuality = 0;
        reading.slaveQuality = 0;
        lks70node->setDataAndStatus(reading, STATUS_NOT_OK);
        Sensors::ELKS70STATUS status = lks70node->getDistance(CoreUnit::LKS70_SENSOR_MASTER, reading);
        EXPECT_NE(status, Sensors::ELKS70STATUS::LKS70_OK);
        // The double keeps its own copy of the reading, so this call is served the same stored
        // values even though the first call was given the same object to fill.
        status = lks70node->getDistance(CoreUnit::LKS70_SENSOR_SLAVE, reading);
        EXPECT_NE(status, Sensors::ELKS70STATUS::LKS70_OK);
    }
}

// Checks that a good reading carries over a short quality drop. If the good evaluation happens at
// tick 1000, the wait ends at about 1091, and the second evaluation, still less than 100 ms after
// the first, has to pass although quality 20 is under the minimum of 35.
TEST_F(test_LKS70, TestMasterQualityUnderLimitLessThanTimeout)
{
    // The hold is judged only when the good reading and the failed one lay
    // within the 100 ms timeout, which a runner that lost the processor breaks.
    std::string delay;
    const bool judged = test_timing::runUntilConclusive(
        test_timing::MAX_ATTEMPTS_SHORT, delay, [this](test_timing::TimingWindow& window) {
            renewNode();
            if (lks70node != nullptr)
            {
                CoreUnit::LKS70Data reading;
                setUpGoodReading(reading);
                // Taken before the good evaluation, while the end tick is read after the held one,
                // so the measured span is not shorter than the real gap between them.
                const std::uint64_t first = CoreUnit::Convert::GetTickCount();
                bool ok = lks70node->isValuesInTolerance(reading);
                EXPECT_TRUE(ok);
                reading.masterQuality = 20;
                const std::uint64_t start = CoreUnit::Convert::GetTickCount();
                busyWaitBeyond(start, 90);
                ok = lks70node->isValuesInTolerance(reading);
                window.requireSpan(first, CoreUnit::Convert::GetTickCount(), 100,
                                   "good reading to held evaluation");
                EXPECT_TRUE(ok);
            }
        });
    if (!judged)
        GTEST_SKIP() << "no attempt stayed inside the hold window: " << delay;
}

TEST_F(test_LKS70, TestMasterQualityUnderLimitMoreThanTimeout)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        setUpGoodReading(reading);
        bool ok = lks70node->isValuesInTolerance(reading);
        EXPECT_TRUE(ok);
        reading.masterQuality = 20;
        const std::uint64_t start = CoreUnit::Convert::GetTickCount();
        // Waiting twice the 100 ms timeout puts the second evaluation past the hold. A slow runner
        // only adds to the gap, so this test needs no retries and no timing window.
        busyWaitBeyond(start, 200);
        ok = lks70node->isValuesInTolerance(reading);
        EXPECT_FALSE(ok);
    }
}

TEST_F(test_LKS70, TestSlaveQualityUnderLimitLessThanTimeout)
{
    // The hold is judged only when the good reading and the failed one lay
    // within the 100 ms timeout, which a runner that lost the processor breaks.
    std::string delay;
    const bool judged = test_timing::runUntilConclusive(
        test_timing::MAX_ATTEMPTS_SHORT, delay, [this](test_timing::TimingWindow& window) {
            renewNode();
            if (lks70node != nullptr)
            {
                CoreUnit::LKS70Data reading;
                setUpGoodReading(reading);
                const std::uint64_t first = CoreUnit::Convert::GetTickCount();
                bool ok = lks70node->isValuesInTolerance(reading);
                EXPECT_TRUE(ok);
                // Only the slave side drops below 35 here while the master stays at 100, so the
                // hold has to cover a weak slave on its own too.
                reading.slaveQuality = 20;
                const std::uint64_t start = CoreUnit::Convert::GetTickCount();
                busyWaitBeyond(start, 90);
                ok = lks70node->isValuesInTolerance(reading);
                window.requireSpan(first, CoreUnit::Convert::GetTickCount(), 100,
                                   "good reading to held evaluation");
                EXPECT_TRUE(ok);
            }
        });
    if (!judged)
        GTEST_SKIP() << "no attempt stayed inside the hold window: " << delay;
}

TEST_F(test_LKS70, TestSlaveQualityUnderLimitMoreThanTimeout)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        setUpGoodReading(reading);
        bool ok = lks70node->isValuesInTolerance(reading);
        EXPECT_TRUE(ok);
        reading.slaveQuality = 20;
        const std::uint64_t start = CoreUnit::Convert::GetTickCount();
        busyWaitBeyond(start, 200);
        ok = lks70node->isValuesInTolerance(reading);
        EXPECT_FALSE(ok);
    }
}

TEST_F(test_LKS70, TestMasterAndSlaveQualitiesLessThanLimit)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        setUpGoodReading(reading);
        bool ok = lks70node->isValuesInTolerance(reading);
        EXPECT_TRUE(ok);
        // Both sides turn weak together, which must end in a rejection just as one weak side does
        // once the hold has run out.
        reading.slaveQuality = 20;
        reading.masterQuality = 20;
        const std::uint64_t start = CoreUnit::Convert::GetTickCount();
        busyWaitBeyond(start, 200);
        ok = lks70node->isValuesInTolerance(reading);
        EXPECT_FALSE(ok);
    }
}

// Master values are 100 and slave values 10, so each spread is 0 while the two sides lie 90 apart,
// far over the tolerance of 1. No good reading goes before, so the very first evaluation has to
// fail and leave the matching status.
TEST_F(test_LKS70, TestTooMuchDiffBetweenSlaveAndMasterAvgResults)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        reading.masterMax = 100.0;
        reading.masterMin = 100.0;
        reading.slaveMax = 10.0;
        reading.slaveMin = 10.0;
        reading.masterQuality = 100;
        reading.slaveQuality = 100;
        lks70node->setMinQuality(35);
        lks70node->setMinMaxTolerance(10.0);
        lks70node->setDifferenceTolerance(1.0);
        bool ok = lks70node->isValuesInTolerance(reading);
        EXPECT_FALSE(ok);
        EXPECT_EQ(lks70node->GetLastStatus(), Sensors::ELKS70STATUS::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE);
    }
}

// The master spread is 100 - 70 = 30, over the limit of 25, while the slave spread is 10. The
// averages 85 and 95 differ by 10, inside the tolerance of 20, so the status must name the master
// spread and not the difference.
TEST_F(test_LKS70, TestTooMuchDiffBetweenMasterMaxAndMinValues)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        reading.masterMax = 100.0;
        reading.masterMin = 70.0;
        reading.slaveMax = 100.0;
        reading.slaveMin = 90.0;
        reading.masterQuality = 100;
        reading.slaveQuality = 100;
        lks70node->setMinQuality(35);
        lks70node->setDifferenceTolerance(20.0);
        lks70node->setMinMaxTolerance(25.0);
        bool ok = lks70node->isValuesInTolerance(reading);
        EXPECT_FALSE(ok);
        EXPECT_EQ(lks70node->GetLastStatus(), Sensors::ELKS70STATUS::LKS70_MASTER_VALUE_OUT_OF_TOLERANCE);
    }
}

// The same numbers with the sides swapped: the slave spread is now 30 and the master spread 10, so
// the status must name the slave.
TEST_F(test_LKS70, TestTooMuchDiffBetweenSlaveMaxAndMinValues)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        reading.slaveMax = 100.0;
        reading.slaveMin = 70.0;
        reading.masterMax = 100.0;
        reading.masterMin = 90.0;
        reading.masterQuality = 100;
        reading.slaveQuality = 100;
        lks70node->setMinQuality(35);
        lks70node->setDifferenceTolerance(20.0);
        lks70node->setMinMaxTolerance(25.0);
        bool ok = lks70node->isValuesInTolerance(reading);
        EXPECT_FALSE(ok);
        EXPECT_EQ(lks70node->GetLastStatus(), Sensors::ELKS70STATUS::LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE);
    }
}

TEST_F(test_LKS70, TestMasterAndSlaveStatusOk)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        // The numbers 0 to 2 are cast to the source type, so this bound has to follow if the
        // enumeration changes.
        for (int source = 0; source < 3; ++source)
        {
            lks70node->setDataAndStatus(reading, Sensors::ELKS70STATUS::LKS70_OK);
            Sensors::ELKS70STATUS status =
                lks70node->getDistance(static_cast<CoreUnit::ELKS70SensorType>(source), reading);
            EXPECT_EQ(status, Sensors::ELKS70STATUS::LKS70_OK);
        }
    }
}

// Counterpart of the test with the OK status: together they show that the result follows the
// stored status for each source number.
TEST_F(test_LKS70, TestMasterAndSlaveStatusNotOk)
{
    if (lks70node != nullptr)
    {
        CoreUnit::LKS70Data reading;
        for (int source = 0; source < 3; ++source)
        {
            lks70node->setDataAndStatus(reading, STATUS_NOT_OK);
            Sensors::ELKS70STATUS status =
                lks70node->getDistance(static_cast<CoreUnit::ELKS70SensorType>(source), reading);
            EXPECT_NE(status, Sensors::ELKS70STATUS::LKS70_OK);
        }
    }
}

TEST_F(test_LKS70, TestRVQ4000qualityValues)
{
    if (lks70node != nullptr)
    {
        struct Pass
        {
            unsigned char slaveQuality;
            unsigned char masterQuality;
            bool passes;
        };
        // The order is slave, master, result. With the minimum at 35 a quality of 100 passes and
        // 20 fails, and one failing side rejects the reading.
        const Pass passes[] = {{100, 100, true}, {20, 100, false}, {100, 20, false}, {20, 20, false}};
        CoreUnit::LKS70Data reading;
        for (const Pass& pass : passes)
        {
            reading.slaveQuality = pass.slaveQuality;
            reading.masterQuality = pass.masterQuality;
            lks70node->setMinQuality(35);
            // Puts the last status back to OK so that a pass does not start from an error state
            // left by the one before.
            lks70node->SetLastStatus(Sensors::ELKS70STATUS::LKS70_OK);
            bool ok = lks70node->checkRvq4000QualityValues(reading);
            if (pass.passes)
                EXPECT_TRUE(ok);
            else
                EXPECT_FALSE(ok);
        }
    }
}
