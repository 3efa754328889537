#pragma once

#include "zysensors/QuiloValue.h"
#include "zysensors/Sensor.h"

#include <cstdint>
#include <string>

namespace Sensors {

// The drilling-controller endpoint of the library: sends the node's messages to the
// controller and holds the latest record of every value number the controller sent.
class QuiloCommProtocol : public Sensor
{
public:
    // Lifetime given to received records unless set otherwise.
    static constexpr long long kDefaultReceivedLifetimeMs = 2000;

    QuiloCommProtocol(SensorManager* manager = nullptr, int sensorId = 0, int cuaId = 0);

    // Healthy while the controller talks: a message has arrived and the last one
    // is at most the received-value lifetime old (a negative lifetime never runs
    // out). setDataValid() overrides this until clearDataValid().
    bool getIsDataValid() const override;

    // Puts the 8-byte message on the device's adapter (framing in QuiloMessage.h).
    // `length` is the payload length, 0 to 4. False, and nothing sent, for a null
    // message, a longer payload, a device unknown to the library, or when the bus
    // does not take the frame.
    bool SendValue(unsigned char* message, unsigned char length);

    // The received values, by number.
    QuiloProtocol::QuiloValueMap GetCopyOfValues() const { return mReceived; }
    // The same records without the copy, for the owner of this device copy.
    const QuiloProtocol::QuiloValueMap& GetValues() const { return mReceived; }

    // A readable description (XML) of the device and its received values.
    std::string ToXML() const;

    // Receiving side: one message from the controller, arrived at `tick`.
    // A value message sets the record's type and value (SetValueFromArray), clears
    // its ack-received flag and stamps it; an acknowledgement sets ack received and
    // ack ok and stamps it (SetAckTickCount too), leaving the value. A record first seen is created with
    // interval QUILO_INTERVAL_NONE and the received-value lifetime. The device's last
    // message tick moves to `tick`. A malformed message (null, unknown kind, a type
    // code without an encoding) changes nothing but the rejected count: false.
    bool ReceiveMessage(const unsigned char* message, std::uint64_t tick);
    // Puts a record in as received, replacing the one of its number.
    void SetReceivedValue(const QuiloProtocol::QuiloValue& value);
    void ClearReceivedValues() { mReceived.clear(); }

    void setReceivedValueLifetime(long long lifetimeMs) { mReceivedLifetime = lifetimeMs; }
    long long getReceivedValueLifetime() const { return mReceivedLifetime; }
    std::uint64_t getReceivedMessageCount() const { return mReceivedCount; }
    std::uint64_t getRejectedMessageCount() const { return mRejectedCount; }

private:
    QuiloProtocol::QuiloValueMap mReceived;
    long long mReceivedLifetime = kDefaultReceivedLifetimeMs;
    std::uint64_t mReceivedCount = 0;
    std::uint64_t mRejectedCount = 0;
};

} // namespace Sensors
