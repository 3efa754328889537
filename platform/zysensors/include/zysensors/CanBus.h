#pragma once

#include "zysensors/CanFaults.h"
#include "zysensors/CanFrame.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Sensors {

class CanBus;

// Keeps one observer subscribed; unsubscribes when destroyed or reset. Move-only.
class CanSubscription
{
public:
    CanSubscription() = default;
    CanSubscription(std::weak_ptr<CanBus> bus, std::uint64_t id, CanEndpointId endpoint);
    ~CanSubscription();
    CanSubscription(CanSubscription&& other) noexcept;
    CanSubscription& operator=(CanSubscription&& other) noexcept;
    CanSubscription(const CanSubscription&) = delete;
    CanSubscription& operator=(const CanSubscription&) = delete;

    // After reset() returns, the observer is not running and is never called again
    // (unless reset() is called from inside the observer itself, which is allowed).
    // It waits for a call running on another thread, so do not reset while holding
    // a lock that the observer takes.
    void reset();
    bool isActive() const { return mId != 0; }
    // The endpoint to send as, so that the observer does not hear its own frames.
    CanEndpointId endpoint() const { return mEndpoint; }

private:
    std::weak_ptr<CanBus> mBus;
    std::uint64_t mId = 0;
    CanEndpointId mEndpoint = kCanEndpointHost;
};

struct CanBusCounters
{
    std::uint64_t sent = 0;           // frames that went on the wire (and into the record)
    std::uint64_t droppedByFault = 0;
    std::uint64_t failedByFault = 0;
    std::uint64_t refused = 0;        // frames refused with CanSendResult::QueueFull
    std::uint64_t queuePeak = 0;      // the most frames ever waiting for delivery at once
    std::uint64_t turnTimeouts = 0;   // senders that left their frame to a delivering thread after kDeliveryWait
};

// One in-process CAN bus: the adapter with one number.
//
// A frame that is sent gets the next sequence number and the current tick, goes
// into the bounded record and the transmit queue, and is then delivered to every
// observer except those of the sending endpoint, in sequence order. Only one
// thread delivers on a bus at a time, without the bus lock, so observers of one
// bus are never called concurrently, may send from inside their callback, and
// must not throw.
//
// Who delivers: normally the sending thread, before send() returns. If another
// thread is delivering at that moment, the sender waits until its frame has been
// delivered or the delivering thread hands the work over to it; a thread hands
// over once its own frame is out and it has delivered kDeliveryBatch frames, so
// nobody is held for long delivering other threads' frames. A frame sent from
// inside an observer call (of any bus) never waits: it goes out at once if nobody
// delivers on that bus, else the thread delivering there takes it (right after the
// current call, when that is this thread).
//
// The transmit queue holds at most kTransmitQueueCapacity frames. When it is
// full a sender waits up to kQueueFullWait for room (a sender inside an observer
// call does not wait), then gets CanSendResult::QueueFull; refused frames are
// counted and never go on the wire. Each sender's frames keep their order.
//
// Thread-safe throughout.
class CanBus : public std::enable_shared_from_this<CanBus>
{
public:
    using Observer = std::function<void(const CanBusFrame&)>;

    static constexpr std::size_t kDefaultRecordCapacity = 1024;
    static constexpr std::size_t kTransmitQueueCapacity = 64;
    static constexpr std::size_t kDeliveryBatch = 32;
    static constexpr std::chrono::milliseconds kQueueFullWait{50};
    // A sender gives up waiting for its turn after this long and leaves its frame
    // to the delivering thread; only an observer blocked on a lock that the sender
    // holds keeps the turn that long.
    static constexpr std::chrono::milliseconds kDeliveryWait{250};

    static std::shared_ptr<CanBus> create(int cuaId);

    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    int getCuaId() const { return mCuaId; }

    // `wireMicros` as for sendWithoutWaiting().
    CanSendResult send(const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender = kCanEndpointHost,
                       std::uint64_t wireMicros = 0);
    // As send(), for a thread that must keep reading a socket: it never waits. A full
    // transmit queue refuses the frame at once (QueueFull, counted), and while another
    // thread delivers, the frame is left to that thread, as from inside an observer.
    // `wireMicros` is when the frame was on a real wire (a kernel's receive time stamp,
    // a remote bench's frame time; microseconds since the epoch): the frame log and the
    // subscribers get it; 0 for now.
    CanSendResult sendWithoutWaiting(const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender,
                                     std::uint64_t wireMicros = 0);

    // A fresh endpoint, unique in the process.
    static CanEndpointId newEndpoint();
    // Subscribes as a fresh endpoint (see CanSubscription::endpoint()).
    CanSubscription subscribe(Observer observer);
    // Subscribes as a given endpoint; several observers may share one.
    CanSubscription subscribe(CanEndpointId endpoint, Observer observer);

    // The most recent frames on the wire, oldest first; at most the record capacity.
    std::vector<CanBusFrame> getRecord() const;
    void clearRecord();
    std::size_t getRecordCapacity() const;
    // Shrinking drops the oldest frames at once. A capacity of 0 records nothing.
    void setRecordCapacity(std::size_t capacity);

    // Replaces the current fault; CAN_FAULT_NONE switches it off.
    void setFault(const CanFault& fault);
    CanFault getFault() const;

    CanBusCounters getCounters() const;

    // A bus whose frames only matter on a remote bus (a bridge to a bench) has
    // nowhere to put them while the link is down. Meanwhile every frame is refused
    // as if the transmit queue were full (CanSendResult::QueueFull, counted in
    // refused), so senders see the loss at once instead of a queue that grows.
    void setOffline(bool offline);
    bool isOffline() const;

    // Waits until at least `total` frames have gone on the wire since the bus was
    // created (counters().sent), or the timeout passes (real time). True when reached.
    bool waitForSentCount(std::uint64_t total, std::chrono::milliseconds timeout) const;

private:
    explicit CanBus(int cuaId);

    struct Subscriber
    {
        CanEndpointId endpoint;
        std::shared_ptr<Observer> observer;
    };

    friend class CanSubscription;
    void unsubscribe(std::uint64_t id);
    CanSendResult sendFrame(const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender, bool neverWait,
                            std::uint64_t wireMicros);
    // The fault action that hits this frame, using up one count; with mMutex held.
    CanFaultAction takeFault(const _TGENERIC_CAN_FRAME& frame);
    // Delivers queued frames at least up to `ownSequence`; see the class comment.
    void deliverQueued(std::unique_lock<std::mutex>& lock, std::uint64_t ownSequence);

    const int mCuaId;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged; // sent count moved, or an observer call ended
    std::condition_variable mTurn;            // frames delivered, room in the queue, or delivery handed over
    std::uint64_t mSequence = 0;
    std::uint64_t mDelivered = 0;             // sequence of the last frame handed to the observers
    std::deque<CanBusFrame> mRecord;
    std::size_t mRecordCapacity = kDefaultRecordCapacity;
    std::deque<CanBusFrame> mQueue;
    std::size_t mWaitingForTurn = 0;          // senders waiting for their frame to be delivered
    std::size_t mWaitingForRoom = 0;
    std::vector<std::uint64_t> mCallList;     // used by the delivering thread only
    std::map<std::uint64_t, Subscriber> mSubscribers;
    std::uint64_t mNextSubscriberId = 1;
    bool mDelivering = false;
    std::thread::id mDeliveringThread;
    std::uint64_t mCallingSubscriber = 0; // 0: no observer call in progress
    CanFault mFault;
    CanBusCounters mCounters;
    bool mOffline = false;
};

// The set of buses, one per adapter number. An adapter is served once it has been
// opened; a frame for any other adapter number is counted and dropped.
class CanNetwork
{
public:
    // The bus of that adapter, created on the first call.
    std::shared_ptr<CanBus> open(int cuaId);
    // Null when nobody serves that adapter.
    std::shared_ptr<CanBus> find(int cuaId) const;
    CanSendResult send(int cuaId, const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender = kCanEndpointHost);

    std::uint64_t getUnservedFrameCount(int cuaId) const;
    std::uint64_t getUnservedFrameCount() const;
    std::vector<int> getServedAdapters() const;

    // Forgets every bus and every count. Holders of a bus keep a working but
    // detached bus that no send through the network reaches any more.
    void closeAll();

private:
    mutable std::mutex mMutex;
    std::map<int, std::shared_ptr<CanBus>> mBuses;
    std::map<int, std::uint64_t> mUnserved;
};

} // namespace Sensors
