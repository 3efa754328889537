#pragma once

#include "zysensors/zysensors.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ZySim {

// How the controller acknowledges a value sent with the expect-ack bit.
enum class AckMode
{
    Ok,     // acknowledges ok after the answer latency
    NotOk,  // acknowledges not ok after the answer latency
    Late,   // acknowledges ok after the late delay instead
    Silent, // never acknowledges
};

// How the controller replies to the save-hole-level request.
enum class RequestReply
{
    Answer,      // with its level, as value 41
    Acknowledge, // with an acknowledgement by the ack mode instead, and no level
};

// Print the names in googletest's messages (found by argument-dependent lookup).
void PrintTo(AckMode mode, std::ostream* os);
void PrintTo(RequestReply reply, std::ostream* os);

// A drilling controller on adapter `cuaId`, talking to protocol device
// `deviceId` (the protocol node's "id": the library's device number).
//
// It decodes the node's messages with the library's parser and keeps the last
// value of every number, the last kRecordLimit messages and the ticks of the last
// kRecordLimit heartbeats (older ones dropped first), with running totals of both. It acknowledges values
// that expect an ack, answers the save-hole-level request (value 41) with its
// own level, and sends its drilling length (value 40) periodically.
//
// Answers leave after the answer latency (2 ms by default): a real controller's
// round trip is of that order, and the node counts an acknowledgement only when
// it is stamped later than the millisecond of the trigger. Latency 0 answers at
// once, from inside the bus delivery.
//
// With `threaded` the controller sends its delayed answers and its drilling
// length from a thread of its own, on the real clock. Without it nothing leaves
// except through step(), for tests on the manual clock.
class SimDrillingController
{
public:
    struct Options
    {
        bool threaded = true;
        std::uint32_t answerLatencyMs = 2;
        std::uint32_t lengthIntervalMs = 100; // 0: the drilling length is not sent
    };

    struct Received
    {
        unsigned char number = 0;
        double value = 0.0;
        bool isRequest = false;
        bool expectsAck = false;
        std::uint64_t tick = 0;
    };

    static constexpr unsigned char kValueDrillingLength = 40;
    static constexpr unsigned char kValueSaveHoleLevel = 41;
    static constexpr unsigned short kFloatTypeCode = 11;
    // Messages and heartbeat ticks kept: about two minutes of a node's position
    // traffic, so that a long run does not grow without bound.
    static constexpr std::size_t kRecordLimit = 4096;

    SimDrillingController(unsigned char deviceId, int cuaId);
    SimDrillingController(unsigned char deviceId, int cuaId, Options options);
    ~SimDrillingController();
    SimDrillingController(const SimDrillingController&) = delete;
    SimDrillingController& operator=(const SimDrillingController&) = delete;

    void setAckMode(AckMode mode, std::uint32_t lateDelayMs = 1500);
    void setRequestReply(RequestReply reply);
    void setAnswerLatency(std::uint32_t milliseconds);
    void setSaveHoleLevel(double level);
    void setDrillingLength(double length);
    // 0 stops the periodic drilling length.
    void setLengthInterval(std::uint32_t milliseconds);

    // Sends what is due at the current tick; the thread calls it by itself.
    void step();

    std::optional<double> lastValue(unsigned char number) const;
    // The last kRecordLimit messages other than heartbeats, oldest first.
    std::vector<Received> received() const;
    // Ticks of the last kRecordLimit heartbeats, oldest first.
    std::vector<std::uint64_t> heartbeatTicks() const;
    // Every message and heartbeat since construction or clearRecords().
    std::uint64_t receivedTotal() const;
    std::uint64_t heartbeatTotal() const;
    unsigned int ackCount() const;
    unsigned int lengthCount() const;
    void clearRecords();

private:
    struct Answer
    {
        std::uint64_t due;
        unsigned char message[QuiloProtocol::QUILO_MESSAGE_SIZE];
    };

    void onFrame(const Sensors::CanBusFrame& frame);
    void send(const unsigned char* message);
    void run();

    const unsigned char mDeviceId;
    const int mCuaId;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    Options mOptions;
    AckMode mAckMode = AckMode::Ok;
    RequestReply mRequestReply = RequestReply::Answer;
    std::uint32_t mLateDelay = 1500;
    double mSaveHoleLevel = 0.0;
    double mDrillingLength = 0.0;
    std::uint64_t mNextLength = 0;
    std::vector<Answer> mAnswers;
    std::map<unsigned char, double> mLastValues;
    std::deque<Received> mReceived;
    std::deque<std::uint64_t> mHeartbeats;
    std::uint64_t mReceivedTotal = 0;
    std::uint64_t mHeartbeatTotal = 0;
    unsigned int mAcks = 0;
    unsigned int mLengths = 0;
    bool mStop = false;
    std::shared_ptr<Sensors::CanBus> mBus;
    Sensors::CanSubscription mSubscription;
    std::thread mThread;
};

} // namespace ZySim
