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

// Holds a bus subscription while it lives; its observer reaches the tree the documented way.
class ListeningNode : public iNode
{
public:
    ListeningNode(iNode* parent, const String& name) : iNode(parent, name)
    {
        mSubscription = Sensors::SensorManager::getInstance()->openBus(kCua)->subscribe([](const Sensors::CanBusFrame&) {
            CoreLocker locker(__LINE__, __FILE__, "observer");
            if (CoreBase* root = locker.Write())
                root->Search("Listener");
            ++gHeard;
        });
    }
    // Waits for a running observer call, like every node that drops a subscription.
    ~ListeningNode() override { mSubscription.reset(); }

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
