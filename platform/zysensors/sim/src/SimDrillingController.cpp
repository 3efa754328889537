/*
 * Stands in for a drilling controller on a simulated CAN bus. The bus delivers frames to onFrame,
 * which records the message and queues any answer with the tick it is due; step() takes the due
 * answers out of the queue and sends them with the periodic drilling length. In threaded mode
 * run() sleeps until the next due tick and calls step(); otherwise the test must call it. One
 * mutex guards settings, records and queue, and it is released before a frame goes to the bus.
 */
#include "zysim/SimDrillingController.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ZySim {
namespace {

template <typename T>
void keepLast(std::deque<T>& records, const T& record)
{
    // Dropping one record before adding one holds the size at the limit: the 4097th record pushes
    // out the first.
    if (records.size() == SimDrillingController::kRecordLimit)
        records.pop_front();
    records.push_back(record);
}

} // namespace

SimDrillingController::SimDrillingController(unsigned char deviceId, int cuaId)
    : SimDrillingController(deviceId, cuaId, Options())
{
}

SimDrillingController::SimDrillingController(unsigned char deviceId, int cuaId, Options options)
    : mDeviceId(deviceId), mCuaId(cuaId), mOptions(options)
{
    auto* manager = Sensors::SensorManager::getInstance();
    // A protocol device already known on this adapter is kept with its state. One with this id on
    // another adapter counts as not found here and is replaced.
    if (!manager->getQuiloCommProtocol(deviceId, cuaId).getIsFound())
        manager->putQuiloCommProtocol(Sensors::QuiloCommProtocol(nullptr, deviceId, cuaId));
    // The first drilling length is due at once. This and the bus must be set before the thread
    // starts, since run() uses both.
    mNextLength = Sensors::SensorManager::getTickCount();
    mBus = manager->openBus(cuaId);
    mSubscription = mBus->subscribe([this](const Sensors::CanBusFrame& frame) { onFrame(frame); });
    if (mOptions.threaded)
        mThread = std::thread([this] { run(); });
}

SimDrillingController::~SimDrillingController()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the mutex so that run() cannot miss it between testing mStop and starting to
        // wait.
        mStop = true;
    }
    mWake.notify_all();
    if (mThread.joinable())
        mThread.join();
    // Only after the join, because a step() still running on the thread sends with this
    // subscription's endpoint.
    mSubscription.reset();
}

void SimDrillingController::setAckMode(AckMode mode, std::uint32_t lateDelayMs)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAckMode = mode;
    mLateDelay = lateDelayMs;
}

void SimDrillingController::setRequestReply(RequestReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequestReply = reply;
}

void SimDrillingController::setAnswerLatency(std::uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Applies to messages that arrive from now on; answers already queued keep their due tick.
    mOptions.answerLatencyMs = milliseconds;
}

void SimDrillingController::setSaveHoleLevel(double level)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The level is copied into the answer when the request arrives, so a change made during the
    // latency does not reach that answer.
    mSaveHoleLevel = level;
}

void SimDrillingController::setDrillingLength(double length)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDrillingLength = length;
}

void SimDrillingController::setLengthInterval(std::uint32_t milliseconds)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOptions.lengthIntervalMs = milliseconds;
        // Restarts the grid at the current tick, so a length is due immediately; the wake-up lets
        // the thread notice before its present wait ends.
        mNextLength = Sensors::SensorManager::getTickCount();
    }
    mWake.notify_all();
}

void SimDrillingController::onFrame(const Sensors::CanBusFrame& busFrame)
{
    unsigned char id = 0;
    QuiloProtocol::QuiloMessage parsed;
    // The order matters: the id is filled in by the first test, and the length is checked before
    // the parser reads the data.
    if (!QuiloProtocol::IsProtocolFrame(busFrame.frame, QuiloProtocol::QUILO_CAN_ID_TO_CONTROLLER, id) ||
        id != mDeviceId || busFrame.frame.dataLength != QuiloProtocol::QUILO_MESSAGE_SIZE ||
        !QuiloProtocol::ParseMessage(busFrame.frame.data, parsed))
        return;

    std::vector<Answer> now; // answers without latency leave from here
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (parsed.kind == QuiloProtocol::QUILO_KIND_HEARTBEAT)
        {
            keepLast(mHeartbeats, busFrame.tick);
            ++mHeartbeatTotal;
            return;
        }
        keepLast(mReceived, Received{parsed.number, parsed.value, parsed.isRequest, parsed.expectsAck, busFrame.tick});
        ++mReceivedTotal;
        // A request leaves the last value of its number as it was.
        if (parsed.hasValue && !parsed.isRequest)
            mLastValues[parsed.number] = parsed.value;

        // Latency counts from the frame's bus tick, not from the time of handling: a message at
        // tick 1000 with latency 2 is answered at 1002.
        const std::uint64_t due = busFrame.tick + mOptions.answerLatencyMs;
        const bool levelRequest = parsed.isRequest && parsed.number == kValueSaveHoleLevel;
        if (levelRequest && mRequestReply == RequestReply::Answer)
        {
            Answer answer{due, {}};
            QuiloProtocol::BuildValueMessage(kValueSaveHoleLevel, kFloatTypeCode, mSaveHoleLevel, answer.message);
            mAnswers.push_back(answer);
        }
        // A level request that also expects an ack gets both in Answer mode, the level queued
        // first.
        const bool acknowledge = parsed.expectsAck || (levelRequest && mRequestReply == RequestReply::Acknowledge);
        if (acknowledge && mAckMode != AckMode::Silent)
        {
            // Late replaces the latency instead of adding to it: with the default delay, a message
            // at tick 1000 is acknowledged at 2500.
            Answer answer{mAckMode == AckMode::Late ? busFrame.tick + mLateDelay : due, {}};
            QuiloProtocol::BuildAckMessage(parsed.number, mAckMode != AckMode::NotOk, answer.message);
            mAnswers.push_back(answer);
        }
        // With latency 0 the due answers leave within this call. A late acknowledgement stays
        // queued for step().
        if (mOptions.answerLatencyMs == 0)
        {
            // Answers not yet due move to the front and the due ones form the tail, both in queue
            // order, so one range can be cut off.
            auto ready = std::stable_partition(mAnswers.begin(), mAnswers.end(),
                                               [&](const Answer& a) { return a.due > busFrame.tick; });
            now.assign(ready, mAnswers.end());
            mAnswers.erase(ready, mAnswers.end());
        }
    }
    mWake.notify_all();
    for (const Answer& answer : now)
        send(answer.message);
}

void SimDrillingController::send(const unsigned char* message)
{
    // Counted before sending, so whoever receives the acknowledgement already finds it in
    // ackCount(). The lock covers the counter alone, as the bus may call onFrame, which takes the
    // same mutex.
    if (message[0] == QuiloProtocol::QUILO_KIND_ACK)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAcks;
    }
    mBus->send(QuiloProtocol::MakeFrame(QuiloProtocol::QUILO_CAN_ID_FROM_CONTROLLER, mDeviceId, message),
               mSubscription.endpoint());
}

void SimDrillingController::step()
{
    const std::uint64_t now = Sensors::SensorManager::getTickCount();
    std::vector<Answer> due;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto ready = std::stable_partition(mAnswers.begin(), mAnswers.end(),
                                           [&](const Answer& a) { return a.due > now; });
        due.assign(ready, mAnswers.end());
        mAnswers.erase(ready, mAnswers.end());
        if (mOptions.lengthIntervalMs > 0 && now >= mNextLength)
        {
            Answer length{now, {}};
            QuiloProtocol::BuildValueMessage(kValueDrillingLength, kFloatTypeCode, mDrillingLength, length.message);
            due.push_back(length);
            ++mLengths;
            // On a grid, skipping what was missed.
            const std::uint64_t interval = mOptions.lengthIntervalMs;
            // With interval 100, a length due at 1000 but sent at 1250 moves the next to 1000 + (2
            // + 1) * 100 = 1300: one length goes out, not three.
            mNextLength += ((now - mNextLength) / interval + 1) * interval;
        }
    }
    // The lock is released: a send may deliver the node's pending frames to onFrame.
    for (const Answer& answer : due)
        send(answer.message);
}

void SimDrillingController::run()
{
    ::prctl(PR_SET_NAME, "sim-controller", 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop)
    {
        const std::uint64_t now = Sensors::SensorManager::getTickCount();
        // Without earlier work the loop looks again after at most about 50 ms.
        std::uint64_t next = now + 50;
        for (const Answer& a : mAnswers)
            next = std::min(next, a.due);
        if (mOptions.lengthIntervalMs > 0)
            next = std::min(next, mNextLength);
        // Here next is at least one tick ahead, so the wait is 500 microseconds or more; 3 ms
        // ahead gives 2500. After any wake-up the loop works out the due tick afresh.
        if (next > now)
        {
            // The tick is whole milliseconds: wake just after the due one begins.
            mWake.wait_for(lock, std::chrono::microseconds((next - now) * 1000 - 500));
            continue;
        }
        // step() locks the mutex itself, and std::mutex is not recursive.
        lock.unlock();
        step();
        lock.lock();
    }
}

std::optional<double> SimDrillingController::lastValue(unsigned char number) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mLastValues.find(number);
    if (found == mLastValues.end())
        return std::nullopt;
    return found->second;
}

std::vector<SimDrillingController::Received> SimDrillingController::received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return {mReceived.begin(), mReceived.end()};
}

std::vector<std::uint64_t> SimDrillingController::heartbeatTicks() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return {mHeartbeats.begin(), mHeartbeats.end()};
}

std::uint64_t SimDrillingController::receivedTotal() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceivedTotal;
}

std::uint64_t SimDrillingController::heartbeatTotal() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeartbeatTotal;
}

// Counts acknowledgements as they leave, ok and not ok alike; a queued late one is not yet
// included.
unsigned int SimDrillingController::ackCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAcks;
}

unsigned int SimDrillingController::lengthCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLengths;
}

// Settings and queued answers survive, so an acknowledgement queued before the call is counted
// after it.
void SimDrillingController::clearRecords()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReceived.clear();
    mHeartbeats.clear();
    mReceivedTotal = 0;
    mHeartbeatTotal = 0;
    mLastValues.clear();
    mAcks = 0;
    mLengths = 0;
}

} // namespace ZySim
