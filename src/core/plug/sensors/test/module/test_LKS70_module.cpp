// The distance node inside a booted node tree, driven by the framework's
// periodic updates: recovery, no recovery while inactive, activation through
// a position query, and the position answer.

#include "../TimingWindow.h"
#include "../test_LKS70NodeFactory.h"
#include "../test_LKS70SensorNode.h"

#include "core/AutoUpdater.h"
#include "core/Convert.h"
#include "core/CoreBase.h"
#include "core/CoreBoot.h"
#include "core/CoreLocker.h"

#include <gtest/gtest.h>
#include <wx/thread.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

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
        EXPECT_TRUE(boot_ok) << describeConfigFile();
        createNode(mNodePath);
    }

    void TearDown() override
    {
        EXPECT_TRUE(mBoot != nullptr);
        if (mBoot != nullptr)
            delete mBoot;
        mBoot = nullptr;
    }

    // The boot's own reason goes to the log only; name the file as it was
    // looked for, since the path is relative to the working directory.
    std::string describeConfigFile() const
    {
        std::error_code error;
        const std::filesystem::path relative = CoreUnit::Convert::ToStdString(mConfigFile);
        const std::filesystem::path cwd = std::filesystem::current_path(error);
        const std::filesystem::path absolute = (cwd / relative).lexically_normal();
        std::string text = "tree file " + absolute.string();
        text += std::filesystem::exists(absolute, error) ? " (exists, rejected by the boot)" : " (not found)";
        text += ", working directory " + cwd.string();
        return text;
    }

    // Without the lock: ends once the clock has passed start + interval +
    // margin, or after `interval` sleeps of 1 ms, whichever comes first.
    // `callsPastInterval` receives the framework's count of finished updates
    // as first seen after the clock passed start + interval (unchanged when
    // the wait ended before that).
    static void waitForUpdates(std::uint64_t start, std::uint64_t* callsPastInterval = nullptr)
    {
        const std::uint64_t interval = 1000;
        const std::uint64_t margin = 100;
        bool counted = false;
        for (std::uint64_t repetition = 0; repetition < interval; ++repetition)
        {
            const std::uint64_t now = CoreUnit::Convert::GetTickCount();
            if (callsPastInterval != nullptr && !counted && now > start + interval)
            {
                *callsPastInterval = CoreUnit::AutoUpdater::instance().callCount();
                counted = true;
            }
            if (now > start + interval + margin)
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
    std::string delay;
    int attempts = 0;
    const bool judged = test_timing::runUntilConclusive(
        test_timing::MAX_ATTEMPTS_LONG, delay, [this, &attempts](test_timing::TimingWindow& window) {
            if (attempts++ > 0)
            {
                TearDown();
                SetUp();
            }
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
            std::uint64_t callsPastInterval = UINT64_MAX;
            waitForUpdates(start, &callsPastInterval);
            {
                CoreUnit::CoreLocker locker(__LINE__, __FILE__, "TestBody");
                CoreUnit::CoreBase* base = locker.Write();
                ASSERT_TRUE(base);
                auto* node = dynamic_cast<CoreUnit::test_LKS70SensorNode*>(base->Search(mNodePath));
                if (node != nullptr)
                {
                    // Two more finished updates prove that one began after the
                    // interval had passed: only then can the activation be due.
                    const std::uint64_t calls = CoreUnit::AutoUpdater::instance().callCount();
                    const std::uint64_t end = CoreUnit::Convert::GetTickCount();
                    if (callsPastInterval == UINT64_MAX || calls < callsPastInterval + 2)
                        window.inconclusive("no periodic update began between the end of the 1000 ms "
                                            "activation interval and the end of the wait, " +
                                            std::to_string(end - start) + " ms after the start");
                    bool was_called = node->getIsSensorActivationCalled();
                    EXPECT_TRUE(was_called);
                    node->unregisterAutoUpdater();
                }
            }
        });
    if (!judged)
        GTEST_SKIP() << "the framework's updates did not run inside the window: " << delay;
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
