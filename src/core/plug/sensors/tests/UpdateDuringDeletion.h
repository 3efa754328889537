#pragma once

// Deleting a node while the updater thread runs its periodic update: the node
// class under test must unregister first thing in its own destructor, so that
// the update still runs on a whole object of that class.

#include "core/AutoUpdater.h"
#include "zyclock/TickClock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <typeinfo>

namespace UpdateDuringDeletion {

// Derives from the class under test and forgets to unregister itself. Its
// update holds until the deleter is waiting, then notes the dynamic type it
// still has.
template <class Node>
class Held : public Node
{
public:
    using Node::Node;
    void onAutoUpdate(double) override
    {
        entered = true;
        while (!release)
            std::this_thread::yield();
        const CoreUnit::iNode& self = *this;
        stillWhole = typeid(self) == typeid(Node);
    }
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> release{false};
    static inline std::atomic<bool> stillWhole{false};
};

// Runs the node's update in one thread and deletes the node in another while
// the update holds. True when the update saw a whole object of class Node.
template <class Node, class... Args>
bool updateSawWholeNode(Args&&... args)
{
    ZyClock::ManualClockScope clock;
    auto& updater = CoreUnit::AutoUpdater::instance();
    auto* node = new Held<Node>(std::forward<Args>(args)...);
    node->registerAutoUpdater(0.01);
    ZyClock::TickClock::advance(10);
    int ran = 0;
    std::thread stepper([&] { ran = updater.runDueUpdates(); });
    while (!Held<Node>::entered)
        std::this_thread::yield();
    std::thread deleter([node] { delete node; });
    // The registration goes first thing in the unregistering destructor, which then waits.
    while (updater.isRegistered(node))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Held<Node>::release = true;
    stepper.join();
    deleter.join();
    return ran == 1 && Held<Node>::stillWhole;
}

} // namespace UpdateDuringDeletion
