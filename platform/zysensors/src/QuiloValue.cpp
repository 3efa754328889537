/*
 * Keeps one Quilo value with its type, timing and the flags of its send and acknowledgement cycle.
 * SetTriggerSend marks the value as waiting to go out, and SetIsSent(true) ends that wait. The
 * reset methods each clear a different subset of the flags and leave the value itself alone.
 */
#include "zysensors/QuiloValue.h"

#include <cstring>

namespace QuiloProtocol {

// A length of 0 marks an unsupported type code; SetValueFromArray refuses such a type.
unsigned short QuiloPayloadLength(unsigned short typeCode)
{
    switch (typeCode)
    {
    case QUILO_TYPE_UINT8:
    case QUILO_TYPE_INT8: return 1;
    case QUILO_TYPE_UINT16:
    case QUILO_TYPE_INT16: return 2;
    case QUILO_TYPE_UINT32:
    case QUILO_TYPE_INT32:
    case QUILO_TYPE_FLOAT32: return 4;
    default: return 0;
    }
}

QuiloValue::QuiloValue(unsigned short type, unsigned short number, int intervalMs, long long lifetimeMs)
    : mType(type), mNumber(number), mInterval(intervalMs), mLifetime(lifetimeMs)
{
}

int QuiloValue::GetIntervalInMilliseconds() const
{
    // A requested value that expects an answer reports the one-time interval from SetTriggerSend
    // until SetIsSent(true), then its normal interval again.
    if (mRequested && mExpectingAnswer && mAwaitingSend)
        return QUILO_INTERVAL_ONCE;
    return mInterval;
}

// On failure the old value stays in place.
bool QuiloValue::SetValueFromArray(const unsigned char* bytes, unsigned short length)
{
    const unsigned short expected = QuiloPayloadLength(mType);
    if (bytes == nullptr || expected == 0 || length != expected)
        return false;

    std::uint32_t raw = 0;
    for (unsigned short i = 0; i < length; ++i)
        raw |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);

    switch (mType)
    {
    case QUILO_TYPE_UINT8:
    case QUILO_TYPE_UINT16:
    case QUILO_TYPE_UINT32: mValue = static_cast<double>(raw); break;
    // The narrowing cast restores the sign: byte 0xFE gives raw 254 and the value -2.
    case QUILO_TYPE_INT8: mValue = static_cast<std::int8_t>(raw); break;
    case QUILO_TYPE_INT16: mValue = static_cast<std::int16_t>(raw); break;
    case QUILO_TYPE_INT32: mValue = static_cast<std::int32_t>(raw); break;
    case QUILO_TYPE_FLOAT32:
    {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        mValue = f;
        break;
    }
    }
    return true;
}

void QuiloValue::SetIsSent(bool sent)
{
    mSent = sent;
    if (sent)
    {
        mTriggerPending = false;
        mAwaitingSend = false;
    }
}

// Not a plain getter: each call returns the current state and flips it, so successive calls
// alternate.
bool QuiloValue::GetJitterToggle()
{
    const bool current = mJitterToggle;
    mJitterToggle = !mJitterToggle;
    return current;
}

void QuiloValue::SetTriggerSend(unsigned long long tick)
{
    mTriggerSendTime = tick;
    mTriggerPending = true;
    mAwaitingSend = true;
}

void QuiloValue::ResetSendState()
{
    mRequested = false;
    mExpectingAnswer = false;
    mExpectingAck = false;
    mSent = false;
    mAckOk = false;
    mTriggerPending = false;
    mAwaitingSend = false;
}

void QuiloValue::ResetReceiverState()
{
    mAckReceived = false;
}

// Drops the request and its expectations but, unlike ResetSendState, leaves the sent,
// acknowledgement and pending-trigger flags.
void QuiloValue::Clear()
{
    mRequested = false;
    mExpectingAnswer = false;
    mExpectingAck = false;
}

} // namespace QuiloProtocol
