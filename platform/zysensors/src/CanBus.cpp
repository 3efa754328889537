/*
 * Carries CAN frames between endpoints inside the process: CanNetwork maps adapter ids to buses,
 * and a CanBus passes each accepted frame to its subscribers. A send applies the scripted fault
 * and the offline state, then records and queues the frame; a thread that finds no delivery in
 * progress works through the queue in order. Observers run with the bus lock released, so they may
 * send or unsubscribe, and what they send on the same bus goes out after the current frame. Other
 * senders normally wait, within limits, until their frame is out. A CanSubscription ends its
 * subscription when reset or destroyed.
 */
#include "zysensors/CanBus.h"

#include "zysensors/CanDumpLog.h"
#include "zysensors/SensorManager.h"

#include <atomic>
#include <utility>

namespace Sensors {

// ---------------------------------------------------------------- CanSubscription

CanSubscription::CanSubscription(std::weak_ptr<CanBus> bus, std::uint64_t id, CanEndpointId endpoint)
    : mBus(std::move(bus)), mId(id), mEndpoint(endpoint)
{
}

// This can block while another thread is inside the observer. Do not destroy a subscription while
// holding a lock that the observer needs, or neither thread gets on.
CanSubscription::~CanSubscription()
{
    reset();
}

// The source is left with id 0, so its destructor does not end the subscription that has moved
// here.
CanSubscription::CanSubscription(CanSubscription&& other) noexcept
    : mBus(std::move(other.mBus)), mId(std::exchange(other.mId, 0)), mEndpoint(other.mEndpoint)
{
}

CanSubscription& CanSubscription::operator=(CanSubscription&& other) noexcept
{
    if (this != &other)
    {
        // Ends the subscription held so far; once its id is overwritten, nothing could unsubscribe
        // it any more.
        reset();
        mBus = std::move(other.mBus);
        mId = std::exchange(other.mId, 0);
        mEndpoint = other.mEndpoint;
    }
    return *this;
}

void CanSubscription::reset()
{
    // Id 0 means no subscription, which makes a second reset() do nothing.
    if (mId == 0)
        return;
    // The bus is held weakly, so a subscription does not keep it alive and may outlive it; then
    // there is nothing left to unsubscribe.
    if (auto bus = mBus.lock())
        bus->unsubscribe(mId);
    mId = 0;
    mBus.reset();
}

// ------------------------------------------------------------------------- CanBus

std::shared_ptr<CanBus> CanBus::create(int cuaId)
{
    // A bus must be owned by a shared_ptr: subscribe() hands out weak_from_this(), which would be
    // empty otherwise, and the subscription could not end itself.
    return std::shared_ptr<CanBus>(new CanBus(cuaId));
}

CanBus::CanBus(int cuaId) : mCuaId(cuaId)
{
}

CanEndpointId CanBus::newEndpoint()
{
    // One counter serves all buses, so an endpoint stays distinct across adapters and threads.
    // Relaxed order suffices because only uniqueness counts.
    static std::atomic<CanEndpointId> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

CanSubscription CanBus::subscribe(Observer observer)
{
    // With a fresh endpoint the subscriber hears every sender, as long as nobody sends under the
    // endpoint it was given.
    return subscribe(newEndpoint(), std::move(observer));
}

CanSubscription CanBus::subscribe(CanEndpointId endpoint, Observer observer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const std::uint64_t id = mNextSubscriberId++;
    mSubscribers.emplace(id, Subscriber{endpoint, std::make_shared<Observer>(std::move(observer))});
    return CanSubscription(weak_from_this(), id, endpoint);
}

void CanBus::unsubscribe(std::uint64_t id)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mSubscribers.erase(id);
    // The caller may destroy what the observer uses as soon as we return, so wait
    // for a call in progress on another thread. From inside the call itself there
    // is nothing to wait for.
    if (mDeliveringThread == std::this_thread::get_id())
        return;
    // Only a call to this very subscriber is waited for. deliverQueued() clears the id and
    // notifies after each call; there is no time limit, unlike in sendFrame().
    mChanged.wait(lock, [&] { return mCallingSubscriber != id; });
}

// The caller must hold mMutex, since this uses up the shared fault.
CanFaultAction CanBus::takeFault(const _TGENERIC_CAN_FRAME& frame)
{
    if (mFault.action == CanFaultAction::None || mFault.count == 0)
        return CanFaultAction::None;
    // Frames with another identifier pass without using up the count.
    if (mFault.matchIdentifier && mFault.identifier != frame.identifier)
        return CanFaultAction::None;
    const CanFaultAction action = mFault.action;
    // With a count of 2, the first match leaves 1 and the second removes the fault. The action was
    // copied before that, so the second frame still gets it.
    if (mFault.count != CAN_FAULT_UNLIMITED && --mFault.count == 0)
        mFault = CAN_FAULT_NONE;
    return action;
}

namespace {

// Observer calls in progress on this thread, on any bus. A thread inside one
// never waits for another thread's delivery: that thread may be waiting for it.
thread_local int tObserverCalls = 0;

// A count and not a flag, because calls nest: an observer that sends on another bus may deliver
// there itself, taking the count from 1 to 2 and back. The destructor also runs when an observer
// throws.
struct ObserverCall
{
    ObserverCall() { ++tObserverCalls; }
    ~ObserverCall() { --tObserverCalls; }
    ObserverCall(const ObserverCall&) = delete;
    ObserverCall& operator=(const ObserverCall&) = delete;
};

} // namespace

CanSendResult CanBus::send(const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender, std::uint64_t wireMicros)
{
    return sendFrame(frame, sender, false, wireMicros);
}

// Waits neither for room in the queue nor for another thread's delivery. If no delivery is in
// progress, it still runs the observers itself before it returns.
CanSendResult CanBus::sendWithoutWaiting(const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender,
                                         std::uint64_t wireMicros)
{
    return sendFrame(frame, sender, true, wireMicros);
}

CanSendResult CanBus::sendFrame(const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender, bool neverWait,
                                std::uint64_t wireMicros)
{
    if (frame.dataLength > 8)
        return CanSendResult::InvalidFrame;

    std::unique_lock<std::mutex> lock(mMutex);
    // The fault comes before the offline check, so frames sent to an offline bus use it up too. A
    // dropped frame reports Sent, so its sender cannot tell, but it is neither recorded nor
    // counted as sent.
    switch (takeFault(frame))
    {
    case CanFaultAction::Drop:
        ++mCounters.droppedByFault;
        return CanSendResult::Sent;
    case CanFaultAction::Fail:
        ++mCounters.failedByFault;
        return CanSendResult::Failed;
    case CanFaultAction::None:
        break;
    }

    if (mOffline)
    {
        ++mCounters.refused;
        return CanSendResult::QueueFull;
    }

    const bool deliveringHere = mDelivering && mDeliveringThread == std::this_thread::get_id();
    // The delivering thread must not wait, as it is the one that empties the queue. A thread
    // inside an observer of another bus must not either, because two such threads could wait for
    // each other.
    const bool mayWait = !neverWait && !deliveringHere && tObserverCalls == 0;
    if (mQueue.size() >= kTransmitQueueCapacity)
    {
        if (mayWait)
        {
            ++mWaitingForRoom;
            // The wait gives up the lock so that the deliverer can take frames out. It may also
            // end by timeout, so the size is tested again below.
            mTurn.wait_for(lock, kQueueFullWait, [&] { return mQueue.size() < kTransmitQueueCapacity; });
            --mWaitingForRoom;
        }
        if (mQueue.size() >= kTransmitQueueCapacity)
        {
            ++mCounters.refused;
            return CanSendResult::QueueFull;
        }
    }

    CanBusFrame sent;
    // Numbered under the same lock that orders the queue, so mDelivered reaching this number means
    // that this frame and all before it are out.
    sent.sequence = ++mSequence;
    sent.tick = SensorManager::getTickCount();
    sent.cuaId = mCuaId;
    sent.sender = sender;
    sent.frame = frame;
    ++mCounters.sent;
    if (mRecordCapacity > 0)
    {
        if (mRecord.size() >= mRecordCapacity)
            mRecord.pop_front();
        mRecord.push_back(sent);
    }
    mQueue.push_back(sent);
    mQueue.back().wallMicros = wireMicros; // the record keeps 0
    if (mQueue.size() > mCounters.queuePeak)
        mCounters.queuePeak = mQueue.size();
    // Wakes waitForSentCount(), which looks at the counter raised above.
    mChanged.notify_all();

    if (deliveringHere)
        return CanSendResult::Sent; // goes out right after the current observer call
    if (mDelivering)
    {
        if (!mayWait)
            return CanSendResult::Sent;
        ++mWaitingForTurn;
        // Also ends when the deliverer stops before reaching this frame. The first waiter to get
        // the lock then takes over below, while the others find mDelivering set again and wait on.
        mTurn.wait_for(lock, kDeliveryWait, [&] { return mDelivered >= sent.sequence || !mDelivering; });
        --mWaitingForTurn;
        if (mDelivered >= sent.sequence)
            return CanSendResult::Sent;
        if (mDelivering)
        {
            // Still held up: the delivering thread keeps going while nobody waits.
            ++mCounters.turnTimeouts;
            return CanSendResult::Sent;
        }
    }
    deliverQueued(lock, sent.sequence);
    return CanSendResult::Sent;
}

// The lock must be held on entry and is held again on return, but it is released around the log
// and each observer call. Bus state may therefore change between those points.
void CanBus::deliverQueued(std::unique_lock<std::mutex>& lock, std::uint64_t ownSequence)
{
    mDelivering = true;
    mDeliveringThread = std::this_thread::get_id();

    // Leaves the bus usable even if an observer breaks its contract and throws.
    struct EndOfDelivery
    {
        CanBus& bus;
        std::unique_lock<std::mutex>& lock;
        ~EndOfDelivery()
        {
            // An exception from an observer arrives here with the lock released, and the members
            // below may only be changed under it.
            if (!lock.owns_lock())
                lock.lock();
            bus.mCallingSubscriber = 0;
            bus.mDelivering = false;
            bus.mDeliveringThread = std::thread::id();
            bus.mChanged.notify_all();
            if (bus.mWaitingForTurn > 0 || bus.mWaitingForRoom > 0)
                bus.mTurn.notify_all();
        }
    } end{*this, lock};

    // Handing over takes a finished batch, the caller's own frame delivered and a sender waiting.
    // Without a waiting sender the loop drains the queue, as nobody else would.
    std::size_t deliveredHere = 0;
    while (!mQueue.empty())
    {
        // Hand over to a waiting sender; it delivers its own frame and what follows.
        if (mDelivered >= ownSequence && deliveredHere >= kDeliveryBatch && mWaitingForTurn > 0)
            break;

        // Taken out before the observers run, so its place is free for frames they send.
        CanBusFrame frame = mQueue.front();
        mQueue.pop_front();
        if (mWaitingForRoom > 0)
            mTurn.notify_all();

        // Observers may subscribe or unsubscribe while the lock is off, which rules out iterating
        // over mSubscribers. Someone who joins after this point first gets the next frame. The
        // list can be a member because only one thread delivers at a time.
        mCallList.clear();
        for (const auto& entry : mSubscribers)
            mCallList.push_back(entry.first);

        // In the order of the wire, and off the bus lock: the log may be slow.
        // Subscribers get the logged time stamp, so what they pass on matches the log.
        if (CanDumpLog::wanted())
        {
            lock.unlock();
            const std::uint64_t logged = CanDumpLog::write(mCuaId, frame.frame, frame.wallMicros);
            if (logged != 0)
                frame.wallMicros = logged;
            lock.lock();
        }
        // Still zero if the sender gave no time and the log returned none; then the current time
        // is used.
        if (frame.wallMicros == 0)
            frame.wallMicros = CanDumpLog::nowMicros();

        for (std::size_t i = 0; i < mCallList.size(); ++i)
        {
            const std::uint64_t id = mCallList[i];
            const auto found = mSubscribers.find(id); // it may have left meanwhile
            if (found == mSubscribers.end() || found->second.endpoint == frame.sender)
                continue;
            // Shares ownership, so the observer outlives its own call even if it unsubscribes and
            // its entry is erased.
            const std::shared_ptr<Observer> observer = found->second.observer;
            // Set before the lock is released, so an unsubscribe() on another thread sees the call
            // and waits for it.
            mCallingSubscriber = id;
            lock.unlock();
            {
                ObserverCall call;
                (*observer)(frame);
            }
            lock.lock();
            mCallingSubscriber = 0;
            mChanged.notify_all();
        }
        // Raised only after the last observer has returned, so a sender that sees its number here
        // knows that its frame was handled.
        mDelivered = frame.sequence;
        ++deliveredHere;
    }
}

std::vector<CanBusFrame> CanBus::getRecord() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return std::vector<CanBusFrame>(mRecord.begin(), mRecord.end());
}

void CanBus::clearRecord()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecord.clear();
}

std::size_t CanBus::getRecordCapacity() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecordCapacity;
}

void CanBus::setRecordCapacity(std::size_t capacity)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Lowering the capacity drops the oldest entries first. A capacity of 0 empties the record and
    // stops recording.
    mRecordCapacity = capacity;
    while (mRecord.size() > mRecordCapacity)
        mRecord.pop_front();
}

void CanBus::setFault(const CanFault& fault)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replaces a running fault together with what was left of its count.
    mFault = fault;
}

CanFault CanBus::getFault() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFault;
}

void CanBus::setOffline(bool offline)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Affects new sends only: frames already queued are still delivered.
    mOffline = offline;
}

bool CanBus::isOffline() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOffline;
}

CanBusCounters CanBus::getCounters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

bool CanBus::waitForSentCount(std::uint64_t total, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts accepted frames, which may not have been delivered yet; those taken by a fault do not
    // count. A total already reached returns true at once, a timeout false.
    return mChanged.wait_for(lock, timeout, [&] { return mCounters.sent >= total; });
}

// --------------------------------------------------------------------- CanNetwork

std::shared_ptr<CanBus> CanNetwork::open(int cuaId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // For a new id this inserts an empty pointer, which is then filled under the same lock, so two
    // callers get the same bus.
    auto& bus = mBuses[cuaId];
    if (!bus)
        bus = CanBus::create(cuaId);
    return bus;
}

std::shared_ptr<CanBus> CanNetwork::find(int cuaId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mBuses.find(cuaId);
    return found == mBuses.end() ? nullptr : found->second;
}

CanSendResult CanNetwork::send(int cuaId, const _TGENERIC_CAN_FRAME& frame, CanEndpointId sender)
{
    std::shared_ptr<CanBus> bus;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mBuses.find(cuaId);
        if (found == mBuses.end())
        {
            // Opening the adapter later does not clear this count; closeAll() does.
            ++mUnserved[cuaId];
            return CanSendResult::NoAdapter;
        }
        // Holding a share keeps the bus alive for the send below if closeAll() runs meanwhile.
        bus = found->second;
    }
    // Sent without the network lock: observers may open buses or send elsewhere.
    return bus->send(frame, sender);
}

std::uint64_t CanNetwork::getUnservedFrameCount(int cuaId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mUnserved.find(cuaId);
    return found == mUnserved.end() ? 0 : found->second;
}

std::uint64_t CanNetwork::getUnservedFrameCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::uint64_t total = 0;
    for (const auto& entry : mUnserved)
        total += entry.second;
    return total;
}

std::vector<int> CanNetwork::getServedAdapters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<int> adapters;
    for (const auto& entry : mBuses)
        adapters.push_back(entry.first);
    return adapters;
}

void CanNetwork::closeAll()
{
    std::map<int, std::shared_ptr<CanBus>> closed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Destroying a bus destroys its observers, and what they hold could call back into the
        // network, which must not happen with mMutex held.
        closed.swap(mBuses);
        mUnserved.clear();
    }
    // The buses die here, outside the lock, if nobody else holds them.
}

} // namespace Sensors
