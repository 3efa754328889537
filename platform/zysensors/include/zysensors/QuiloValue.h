#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>

// Definitions of the drilling-controller protocol that the driver, the protocol
// node and its suites share, and the protocol value record.
namespace QuiloProtocol {

// Send intervals in milliseconds.
constexpr int QUILO_INTERVAL_HEARTBEAT = 500;
constexpr int QUILO_INTERVAL_GPS_INFO = 200;
constexpr int QUILO_INTERVAL_NONE = -1; // sent only when triggered
constexpr int QUILO_INTERVAL_ONCE = -2; // reported while a triggered request waits to be sent

// Lifetime of a value that never goes stale.
constexpr long long QUILO_LIFETIME_UNLIMITED = -1;

// Type codes: 4 x class (0 unsigned, 1 signed, 2 floating point) + payload bytes - 1.
constexpr unsigned short QUILO_TYPE_UINT8 = 0;
constexpr unsigned short QUILO_TYPE_UINT16 = 1;
constexpr unsigned short QUILO_TYPE_UINT32 = 3;
constexpr unsigned short QUILO_TYPE_INT8 = 4;
constexpr unsigned short QUILO_TYPE_INT16 = 5;
constexpr unsigned short QUILO_TYPE_INT32 = 7;
constexpr unsigned short QUILO_TYPE_FLOAT32 = 11;

// Payload bytes of a type code; 0 for a code without an encoding (2, 6, 8, 9, 10, ...).
unsigned short QuiloPayloadLength(unsigned short typeCode);

// Value numbers.
constexpr unsigned char QUILO_VALUE_wHeartbeatStatus = 0;
constexpr unsigned char QUILO_VALUE_rYaw = 1;
constexpr unsigned char QUILO_VALUE_diLongitude = 2;
constexpr unsigned char QUILO_VALUE_diLatitude = 3;
constexpr unsigned char QUILO_VALUE_diAltitude = 4;
constexpr unsigned char QUILO_VALUE_bySatellites = 5;
constexpr unsigned char QUILO_VALUE_byDilution = 6;
constexpr unsigned char QUILO_VALUE_diSetHoleDepthVertical = 10;
constexpr unsigned char QUILO_VALUE_rSetHoleYaw = 11;
constexpr unsigned char QUILO_VALUE_rSetHoleAngleY = 12;
constexpr unsigned char QUILO_VALUE_diSetHoleLat = 13;
constexpr unsigned char QUILO_VALUE_diSetHoleLon = 14;
constexpr unsigned char QUILO_VALUE_diSetHoleAlt = 15;
constexpr unsigned char QUILO_VALUE_diSetHoleLength = 16;
constexpr unsigned char QUILO_VALUE_isSetHoleLatKm = 17;
constexpr unsigned char QUILO_VALUE_isSetHoleLonKm = 18;
constexpr unsigned char QUILO_VALUE_diActualHoleLat = 20;
constexpr unsigned char QUILO_VALUE_diActualHoleLon = 21;
constexpr unsigned char QUILO_VALUE_diActualHoleAlt = 22;
constexpr unsigned char QUILO_VALUE_isActualHoleLatKm = 23;
constexpr unsigned char QUILO_VALUE_isActualHoleLonKm = 24;
constexpr unsigned char QUILO_VALUE_rActualYaw = 25;
constexpr unsigned char QUILO_VALUE_rActualAngleY = 26;
constexpr unsigned char QUILO_VALUE_diActualHoleDepthVertical = 27;
constexpr unsigned char QUILO_VALUE_byStartDrill = 30;
constexpr unsigned char QUILO_VALUE_byTargetDepthReached = 31;
constexpr unsigned char QUILO_VALUE_byHoleFinished = 32;
constexpr unsigned char QUILO_VALUE_byDisableDrilling = 33;
constexpr unsigned char QUILO_VALUE_byDepthCalibration = 34;
constexpr unsigned char QUILO_VALUE_rKorvexLength = 40;
constexpr unsigned char QUILO_VALUE_rSaveHoleLevel = 41;

// Results of one handshake step and of a command call.
enum ReturnValue : int
{
    ANSWER_RECEIVED_OK = 4,
    COMMAND_SENT_ACK_OK = 3,
    COMMAND_SENT_OK_WAITING_FOR_ACK = 2,
    COMMAND_SENT_OK_FINISHED = 1,
    COMMAND_SENT_OK_NOT_FINISHED = 0,
    COMMAND_SENT_FAILED = -1,
    COMMAND_SENT_FATAL_ERROR = -2,
    COMMAND_SENT_ACK_TIMEOUT = -3,
};

// Command codes; 2, 5 and codes above 8 are not commands.
enum QUILOCommand : std::int32_t
{
    START_DRILL = 0,
    CALIBRATE_DEPTH = 1,
    DISABLE_DRILLING_KORVEX = 3,
    DISABLE_DRILLING_KDR = 4,
    HOLE_FINISHED = 6,
    REQUEST_SAVEHOLE_LEVEL = 7,
    TARGET_UPDATE = 8,
};

// State of the two-stage start-drill and target-update sequence.
enum CommandState : std::int32_t
{
    COMMAND_STATE_RESET = -1,
    COMMAND_STATE_FIRST = 0,
    COMMAND_STATE_SECOND = 1,
};

// The enumerator's name, or null for a number that is none of them.
const char* nameOf(ReturnValue result);

// googletest finds these by argument-dependent lookup and prints the enumerator's
// name, or the type and number for a value that has none. Without them a result
// code prints as a bare number.
void PrintTo(ReturnValue result, std::ostream* os);
void PrintTo(QUILOCommand command, std::ostream* os);
void PrintTo(CommandState state, std::ostream* os);

// One protocol value with its send and handshake state. A plain copyable value;
// not thread-safe.
//
// Ticks are milliseconds of Sensors::SensorManager::getTickCount().
//
// When a value is due (GetIsIntervalReached):
// - the tick count (SetTickCount) is the time the record was last looked at, so
//   the cyclic send stamps it before asking;
// - a value with a positive interval is due on its first ask and then whenever
//   its tick count is at least one interval past the last due moment; the record
//   keeps that moment itself, so asking repeatedly with one stamp answers true
//   once at most;
// - SetTriggerSend makes any value due once more: the next ask answers true and
//   uses the trigger up; so does sending (SetIsSent(true)).
// While a request is pending (requested, expecting an answer, triggered and not
// yet sent) GetIntervalInMilliseconds reports QUILO_INTERVAL_ONCE; once it is sent
// (SetIsSent(true), or the request flag cleared as sending does) or restarted
// (ResetSendState) the registered interval is reported again.
class QuiloValue
{
public:
    QuiloValue() = default;
    QuiloValue(unsigned short type, unsigned short number, int intervalMs, long long lifetimeMs);

    void SetValue(double value) { mValue = value; }
    double GetValue() const { return mValue; }
    unsigned short GetValueNo() const { return mNumber; }
    void SetValueType(unsigned short type) { mType = type; }
    unsigned short GetValueType() const { return mType; }

    int GetIntervalInMilliseconds() const;

    // Decodes `length` little-endian payload bytes by the record's type code: the
    // inverse of the protocol's payload encoding. The length must be the payload
    // length of the type code; otherwise (and for a code without an encoding or a
    // null pointer) nothing is read and the value stays unchanged: false.
    bool SetValueFromArray(const unsigned char* bytes, unsigned short length);

    // Requested: the next message asks the controller for the value.
    void SetRequestThis() { mRequested = true; }
    void ClearRequest() { mRequested = false; }
    bool GetIsRequested() const { return mRequested; }

    void SetExpectAnswer() { mExpectingAnswer = true; }
    void ClearExpectAnswer() { mExpectingAnswer = false; }
    bool GetIsExpectingAnswer() const { return mExpectingAnswer; }

    void SetExpectAck() { mExpectingAck = true; }
    void ClearExpectAck() { mExpectingAck = false; }
    bool GetIsExpectingAck() const { return mExpectingAck; }

    // Sending uses up a pending trigger.
    void SetIsSent(bool sent);
    bool GetIsSent() const { return mSent; }

    void SetIsAckReceivedYet(bool received) { mAckReceived = received; }
    bool GetIsAckReceivedYet() const { return mAckReceived; }
    // Tick of the last acknowledgement message received for the value (0: none).
    // The tick count is stamped by acknowledgements and values alike; this one
    // tells a request that was acknowledged from one that was answered.
    void SetAckTickCount(unsigned long long tick) { mAckTickCount = tick; }
    unsigned long long GetAckTickCount() const { return mAckTickCount; }
    void SetIsAckOK(bool ok) { mAckOk = ok; }
    bool GetIsAckOK() const { return mAckOk; }
    void SetIgnoreAck(bool ignore) { mAckIgnored = ignore; }
    bool GetIsAckIgnored() const { return mAckIgnored; }

    void SetFlagUseJitterOnValue(bool use = true) { mUseJitter = use; }
    bool GetFlagUseJitterOnValue() const { return mUseJitter; }
    // Alternates on every ask: false, true, false, ...
    bool GetJitterToggle();

    void SetTickCount(unsigned long long tick) { mTickCount = tick; }
    unsigned long long GetTickCount() const { return mTickCount; }

    // Stores the trigger time and makes the value due once.
    void SetTriggerSend(unsigned long long tick);
    unsigned long long GetTriggerSendTime() const { return mTriggerSendTime; }
    bool GetIsSendTriggered() const { return mTriggerPending; }

    // Inline: the protocol node asks every value twice on each 20 ms pass.
    bool GetIsIntervalReached()
    {
        if (mTriggerPending)
        {
            mTriggerPending = false;
            mLastDueTick = mTickCount;
            mEverDue = true;
            return true;
        }
        if (mInterval <= 0)
            return false;
        // Unsigned difference: a stamp behind the last due moment (a clock set back)
        // counts as long past, so the value never falls silent.
        if (mEverDue && mTickCount - mLastDueTick < static_cast<unsigned long long>(mInterval))
            return false;
        mLastDueTick = mTickCount;
        mEverDue = true;
        return true;
    }

    // Tick of the record that this one replaced in a received-values table.
    void SetLastTick(unsigned long long tick) { mLastTick = tick; }
    unsigned long long GetLastTick() const { return mLastTick; }
    void SetId(unsigned long long id) { mId = id; }
    unsigned long long GetId() const { return mId; }
    void SetLifeTimeTickCount(long long lifetimeMs) { mLifetime = lifetimeMs; }
    long long GetLifeTimeTickCount() const { return mLifetime; }

    // Ends the outgoing exchange: clears requested, expecting answer and ack, sent,
    // ack ok and a pending trigger. The ack-ignored setting stays.
    void ResetSendState();
    // Ends the incoming exchange: clears ack received.
    void ResetReceiverState();
    // Clears requested, expecting answer and expecting ack; the ack-ignored setting,
    // the sent flag and a pending trigger stay.
    void Clear();

private:
    double mValue = 0.0;
    unsigned short mType = 0;
    unsigned short mNumber = 0;
    int mInterval = 0;
    long long mLifetime = 0;

    bool mRequested = false;
    bool mExpectingAnswer = false;
    bool mExpectingAck = false;
    bool mSent = false;
    bool mAckReceived = false;
    bool mAckOk = false;
    bool mAckIgnored = false;
    bool mUseJitter = false;
    bool mJitterToggle = false;
    bool mTriggerPending = false; // due once more at the next ask
    bool mAwaitingSend = false;   // triggered and not sent since
    bool mEverDue = false;

    unsigned long long mTickCount = 0;
    unsigned long long mAckTickCount = 0;
    unsigned long long mTriggerSendTime = 0;
    unsigned long long mLastDueTick = 0;
    unsigned long long mLastTick = 0;
    unsigned long long mId = 0;
};

// Value number -> record, ascending.
using QuiloValueMap = std::map<unsigned char, QuiloValue>;

} // namespace QuiloProtocol
