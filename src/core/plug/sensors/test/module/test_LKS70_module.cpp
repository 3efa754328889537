// The distance node inside a booted node tree, driven by the framework's
// periodic updates: recovery, no recovery while inactive, activation through
// a position query, and the position answer.

#include "../test_LKS70NodeFactory.h"
#include "../test_LKS70SensorNode.h"

#include "core/Convert.h"
#include "core/CoreBase.h"
#include "core/CoreBoot.h"
#include "core/CoreLocker.h"

#include <gtest/gtest.h>
#include <wx/thread.h>

#include <cmath>
#include <cstdint>
#include <limits>

// Hands the test factory to the booted tree and creates one test node under
// the root; path receives the node's full path. Without a tree it does nothing.
static void createNode(CoreUnit::String& path)
{
    CoreUnit::CoreLocker locker(__LINE__, __FILE__, "createNode");
    CoreUnit::CoreBase* base = locker.Write();
    if (base == nullptr)
        return;
    base->addNodeFactory(new test_CoreUnit::test_LKS70NodeFactory(nullptr, "factory"));
    CoreUnit::iNode* node = base->CreateChild("TestNode", "test_LKS70SensorNode", CoreUnit::String(), true);
    if (node != nullptr)
        path = node->getFullPath();
}

class test_LKS70_module : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EXPECT_TRUE(mBoot == nullptr);
        mBoot = new CoreUnit::CoreBoot;
        bool ok = mBoot != nullptr;
        EXPECT_TRUE(ok);
        bool boot_ok = mBoot->Boot(mCoreName, mConfigFile);
        EXPECT_TRUE(boot_ok);
        createNode(mNodePath);
    }

    void TearDown() override
    {
        EXPECT_TRUE(mBoot != nullptr);
        if (mBoot != nullptr)
            delete mBoot;
        mBoot = nullptr;
    }

    // Without the lock: ends once the clock has passed start + interval +
    // margin, or after `interval` sleeps of 1 ms, whichever comes first.
    static void waitForUpdates(std::uint64_t start)
    {
        const std::uint64_t interval = 1000;
        const std::uint64_t margin = 100;
        for (std::uint64_t repetition = 0; repetition < interval; ++repetition)
        {
            if (CoreUnit::Convert::GetTickCount() > start + interval + margin)
                break;
            wxThread::Sleep(1);
        }
    }

    CoreUnit::CoreBoot* mBoot = nullptr;
    CoreUnit::String mConfigFile = "../../unit_tests/sensors/test_lks70_recovery.xml";
    CoreUnit::String mCoreName = "Core";
    CoreUnit::String mNodePath;
};

TEST_F(test_LKS70_module, TestSensorRecovery)
{
    // An active node whose two units both fail sends an activation once the interval has passed.
    std::uint64_t start = 0;
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            node->resetTestValues();
            node->setSensorActivationInterval(1000);
            node->setIsSensorActive(true);
            node->setSlaveComponentStatus(false);
            node->setMasterComponentStatus(false);
            node->registerAutoUpdater(0.01);
            node->resetRestartTick();
            start = CoreUnit::Convert::GetTickCount();
        }
    }
    waitForUpdates(start);
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            bool was_called = node->getIsSensorActivationCalled();
            EXPECT_TRUE(was_called);
            node->unregisterAutoUpdater();
        }
    }
}

TEST_F(test_LKS70_module, TestDoNotRecover)
{
    // A node that is not active sends no activation, whatever its units report.
    std::uint64_t start = 0;
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            node->resetTestValues();
            node->setIsSensorActive(false);
            node->setSensorActivationInterval(1000);
            node->setSlaveComponentStatus(false);
            node->setMasterComponentStatus(false);
            node->registerAutoUpdater(0.01);
            node->resetRestartTick();
            start = CoreUnit::Convert::GetTickCount();
        }
    }
    waitForUpdates(start);
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            bool was_called = node->getIsSensorActivationCalled();
            EXPECT_FALSE(was_called);
            node->unregisterAutoUpdater();
        }
    }
}

TEST_F(test_LKS70_module, TestSensorActivation)
{
    // Periodic updates leave an inactive node inactive; a position query activates it without an activation message.
    std::uint64_t start = 0;
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            node->resetTestValues();
            node->setIsSensorActive(false);
            node->setSensorActivationInterval(1000);
            node->setSlaveComponentStatus(false);
            node->setMasterComponentStatus(false);
            node->registerAutoUpdater(0.01);
            node->resetRestartTick();
            start = CoreUnit::Convert::GetTickCount();
        }
    }
    waitForUpdates(start);
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            bool is_active = node->getIsRealSensorActive();
            EXPECT_FALSE(is_active);
            node->setSensorOk();
            bool has_position = node->hasPosition(VALUE_KEY_DEFAULT);
            EXPECT_TRUE(has_position);
        }
    }
    waitForUpdates(start);
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            bool is_active = node->getIsRealSensorActive();
            EXPECT_TRUE(is_active);
            bool was_called = node->getIsSensorActivationCalled();
            EXPECT_FALSE(was_called);
            node->unregisterAutoUpdater();
        }
    }
}

TEST_F(test_LKS70_module, TestGetPosition)
{
    // The position carries the stored distance in y even while the measurement is not valid.
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            node->resetTestValues();
            node->setIsSensorActive(true);
            node->setSensorActivationInterval(1000);
            node->setSlaveComponentStatus(false);
            node->setMasterComponentStatus(false);
            node->registerAutoUpdater(0.01);
            node->setLastDistance(12.345);
            node->resetRestartTick();
            bool has_position = node->hasPosition(VALUE_KEY_DEFAULT);
            ASSERT_FALSE(has_position);
        }
    }
    for (int repetition = 0; repetition < 100; ++repetition)
        wxThread::Sleep(1);
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
        CoreUnit::CoreBase* base = locker.Write();
        ASSERT_TRUE(base);
        auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
        if (node != nullptr)
        {
            const Vector3d position = node->getPosition(VALUE_KEY_DEFAULT);
            bool ok = std::fabs(position.GetY() - 12.345) <= std::numeric_limits<double>::epsilon();
            EXPECT_TRUE(ok);
            node->unregisterAutoUpdater();
        }
    }
}
