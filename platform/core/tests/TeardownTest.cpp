#include "TestNodes.h"

#include "zysensors/SensorManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using namespace CoreUnit;

namespace {

constexpr int kCua = 7;
std::atomic<long> gHeard{0};
std::atomic<long> gEntered{0};   // observer calls that began, before they take the lock
std::atomic<int> gListeners{0};  // listening nodes alive

// Holds a bus subscription while it lives; its observer reaches the tree the documented way.
class ListeningNode : public iNode
{
public:
    ListeningNode(iNode* parent, const String& name) : iNode(parent, name)
    {
        ++gListeners;
        mSubscription = Sensors::SensorManager::getInstance()->openBus(kCua)->subscribe([](const Sensors::CanBusFrame&) {
            ++gEntered;
            CoreLocker locker(__LINE__, __FILE__, "observer");
            if (CoreBase* root = locker.Write())
                root->Search("Listener");
            ++gHeard;
        });
    }
    // Waits for a running observer call, like every node that drops a subscription.
    ~ListeningNode() override
    {
        mSubscription.reset();
        --gListeners;
    }

private:
    Sensors::CanSubscription mSubscription;
};

class ListeningFactory : public iNodeFactory
{
public:
    ListeningFactory() : iNodeFactory(nullptr, "listening")
    {
        Register("listener");
        RegisterElements();
    }
    iNode* Create(const String& type, TiXmlElement*, iNode* parent) override
    {
        return type == String("listener") ? new ListeningNode(parent, type) : nullptr;
    }
};

// Ends the program with a message instead of letting a deadlocked test hang.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit)
        : mThread([this, limit] {
              std::unique_lock<std::mutex> lock(mMutex);
              if (!mDone.wait_for(lock, limit, [this] { return mFinished; }))
              {
                  std::fprintf(stderr, "Watchdog: still running after %lld s, deadlocked at round %d\n",
                               static_cast<long long>(limit.count()), round.load());
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mDone.notify_all();
        mThread.join();
    }
    std::atomic<int> round{0};

private:
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mFinished = false;
    std::thread mThread;
};

} // namespace

TEST(Teardown, DeletingTheTreeWhileABusObserverTakesTheLockNeverDeadlocks)
{
    // A node drops its bus subscription while being destroyed as a sending thread keeps its observer,
    // which takes the write lock, busy: 100 tear-downs all end.
    coretest::ScratchDir scratch;
    const std::string file = scratch.write("t.xml", R"(<core><node name="Listener" type="listener"/></core>)");
    auto* manager = Sensors::SensorManager::getInstance();
    Watchdog watchdog(std::chrono::seconds(60));
    for (int round = 0; round < 100; ++round)
    {
        watchdog.round = round;
        manager->reset();
        auto boot = std::make_unique<CoreBoot>();
        boot->addNodeFactory(new ListeningFactory);
        ASSERT_TRUE(boot->Boot("Core", file));

        std::atomic<bool> stop{false};
        std::thread sender([&] {
            auto bus = manager->openBus(kCua);
            _TGENERIC_CAN_FRAME frame;
            frame.identifier = 0x181;
            frame.dataLength = 8;
            while (!stop)
                bus->send(frame);
        });
        const long heard = gHeard;
        while (gHeard < heard + 20)
            std::this_thread::yield();
        boot.reset();
        stop = true;
        sender.join();
    }
    manager->reset();
}

TEST(Teardown, DeletingANodeUnderTheLockWhileItsBusObserverWaitsForTheLockNeverDeadlocks)
{
    // deleteChild under the write lock, with the node's own observer blocked on that lock, returns at
    // once; the node leaves the tree then and is destroyed when the lock is released. 20 rounds.
    coretest::ScratchDir scratch;
    const std::string file = scratch.write("t.xml", "<core/>");
    auto* manager = Sensors::SensorManager::getInstance();
    manager->reset();
    Watchdog watchdog(std::chrono::seconds(30));
    CoreBoot boot(CoreBoot::Options{false});
    boot.addNodeFactory(new ListeningFactory);
    ASSERT_TRUE(boot.Boot("Core", file));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto bus = manager->openBus(kCua);
        _TGENERIC_CAN_FRAME frame;
        frame.identifier = 0x181;
        frame.dataLength = 8;
        while (!stop)
            bus->send(frame);
    });
    for (int round = 0; round < 20; ++round)
    {
        watchdog.round = round;
        {
            CoreLocker locker(__LINE__, __FILE__, "test");
            ASSERT_NE(locker.Write()->CreateChild("Listener", "listener", "", true), nullptr);
        }
        {
            CoreLocker locker(__LINE__, __FILE__, "test");
            CoreBase* root = locker.Write();
            // Wait for an observer call that has begun and not finished: with this lock held it
            // is in front of the lock or waiting for it. (A call may have begun just before the
            // lock was taken, so "a call began after now" could wait for ever.)
            while (gEntered == gHeard)
                std::this_thread::yield();
            EXPECT_TRUE(root->deleteChild(root->Search("Listener")));
            EXPECT_EQ(root->Search("Listener"), nullptr);
            EXPECT_EQ(gListeners, 1);
        }
        EXPECT_EQ(gListeners, 0) << "round " << round;
    }
    stop = true;
    sender.join();
    manager->reset();
}

TEST(Teardown, AChildDeletedUnderTheLockIsDestroyedWhenTheOutermostLockIsReleased)
{
    // A recursive hold defers the destruction to the last release; without the lock it is immediate.
    coretest::ScratchDir scratch;
    CoreBoot boot(CoreBoot::Options{false});
    boot.addNodeFactory(new ListeningFactory);
    ASSERT_TRUE(boot.Boot("Core", scratch.write("t.xml", "<core/>")));
    {
        CoreLocker outer(__LINE__, __FILE__, "outer");
        CoreBase* root = outer.Write();
        ASSERT_NE(root->CreateChild("Listener", "listener", "", true), nullptr);
        {
            CoreLocker inner(__LINE__, __FILE__, "inner");
            inner.Write();
            EXPECT_TRUE(root->deleteChild(root->Search("Listener")));
        }
        EXPECT_EQ(gListeners, 1);
    }
    EXPECT_EQ(gListeners, 0);

    CoreBase* root = nullptr;
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        root = locker.Write();
        root->CreateChild("Listener", "listener", "", true);
    }
    EXPECT_TRUE(root->deleteChild(root->Search("Listener")));
    EXPECT_EQ(gListeners, 0);
}
