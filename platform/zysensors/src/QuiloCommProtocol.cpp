/*
 * Represents one Quilo controller: it sends 8-byte messages to it and keeps the latest value and
 * acknowledgement for each message number. Incoming messages go through ParseMessage, and accepted
 * ones update a record in mReceived and the tick from which getIsDataValid derives freshness.
 * Outgoing messages are wrapped in a frame and passed to the SensorManager. The class has no lock
 * of its own; SensorManager calls ReceiveMessage under its table lock.
 */
#include "zysensors/QuiloCommProtocol.h"

#include "zysensors/QuiloMessage.h"
#include "zysensors/SensorManager.h"

#include <cstdio>

namespace Sensors {
namespace {

std::string escapeXml(const std::string& text)
{
    std::string out;
    // Escaping in a single pass keeps the ampersands it adds from being escaped again. Apostrophes
    // can stay as they are because ToXML puts attributes in double quotes.
    for (const char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

const char* boolText(bool b)
{
    return b ? "true" : "false";
}

} // namespace

QuiloCommProtocol::QuiloCommProtocol(SensorManager* manager, int sensorId, int cuaId)
    : Sensor(manager, sensorId, cuaId, SENSOR_TYPE_QUILO_PROTOCOL)
{
}

// A forced flag takes precedence over the age check. Otherwise a last tick of 0 means nothing was
// received, and a negative lifetime means data does not expire. With a lifetime of 500 and a last
// tick of 1000, data is valid at 1500 and invalid at 1501.
bool QuiloCommProtocol::getIsDataValid() const
{
    if (!getIsFound())
        return false;
    if (getIsDataValidForced())
        return Sensor::getIsDataValid();
    const std::uint64_t last = getLastMessageTick();
    if (last == 0)
        return false;
    if (mReceivedLifetime < 0)
        return true;
    const std::uint64_t now = SensorManager::getTickCount();
    // Testing now <= last first keeps the unsigned subtraction from wrapping to a huge age when
    // the message carries a later tick.
    return now <= last || now - last <= static_cast<std::uint64_t>(mReceivedLifetime);
}

// MakeFrame copies a full QUILO_MESSAGE_SIZE bytes, so message must point to that many whatever
// length says; length is only checked against the payload limit of 4. Calling this on a found
// device inside a device edit makes sendFrame throw.
bool QuiloCommProtocol::SendValue(unsigned char* message, unsigned char length)
{
    if (message == nullptr || length > 4 || !getIsFound())
        return false;
    SensorManager* manager = getManager() ? getManager() : SensorManager::getInstance();
    const _TGENERIC_CAN_FRAME frame = QuiloProtocol::MakeFrame(
        QuiloProtocol::QUILO_CAN_ID_TO_CONTROLLER, static_cast<unsigned char>(GetSensorID()), message);
    return manager->sendFrame(GetCUAID(), frame) == CanSendResult::Sent;
}

bool QuiloCommProtocol::ReceiveMessage(const unsigned char* message, std::uint64_t tick)
{
    QuiloProtocol::QuiloMessage parsed;
    // An acknowledgement carries no value, while the other kinds need a decodable one. A rejected
    // message leaves the records and the last tick untouched, so it does not keep old data valid.
    if (!QuiloProtocol::ParseMessage(message, parsed) ||
        (parsed.kind != QuiloProtocol::QUILO_KIND_ACK && !parsed.hasValue))
    {
        ++mRejectedCount;
        return false;
    }

    auto found = mReceived.find(parsed.number);
    if (found == mReceived.end())
    {
        // An acknowledgement can arrive before any value with its number. The record then starts
        // with the parser's default type code, and the first value message sets the real one.
        found = mReceived
                    .emplace(parsed.number, QuiloProtocol::QuiloValue(parsed.typeCode, parsed.number,
                                                                      QuiloProtocol::QUILO_INTERVAL_NONE,
                                                                      mReceivedLifetime))
                    .first;
    }
    QuiloProtocol::QuiloValue& record = found->second;
    if (parsed.kind == QuiloProtocol::QUILO_KIND_ACK)
    {
        record.SetIsAckReceivedYet(true);
        record.SetIsAckOK(parsed.ackOk);
        record.SetAckTickCount(tick);
    }
    else
    {
        // The type has to be set first, because SetValueFromArray decodes by the record's type and
        // refuses a length that does not match it.
        record.SetValueType(parsed.typeCode);
        record.SetValueFromArray(message + 4, parsed.payloadLength);
        // A value is not an acknowledgement: a stale ack flag would make the newer
        // stamp look like a fresh ack.
        record.SetIsAckReceivedYet(false);
    }
    record.SetTickCount(tick);
    setLastMessageTick(tick);
    ++mReceivedCount;
    return true;
}

void QuiloCommProtocol::SetReceivedValue(const QuiloProtocol::QuiloValue& value)
{
    // The key is the low byte of the value number, so 300 is stored under 44. An existing record
    // is replaced whole, while the counters and the last tick stay as they are.
    mReceived[static_cast<unsigned char>(value.GetValueNo())] = value;
}

std::string QuiloCommProtocol::ToXML() const
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "<QuiloCommProtocol id=\"%d\" cua=\"%d\" found=\"%s\" received=\"%llu\" rejected=\"%llu\" status=\"",
                  GetSensorID(), GetCUAID(), boolText(getIsFound()),
                  static_cast<unsigned long long>(mReceivedCount), static_cast<unsigned long long>(mRejectedCount));
    std::string xml = line;
    // The status text has no fixed length, so it is appended to the string and not formatted into
    // the 256-byte buffer.
    xml += escapeXml(getStatus().utf8_string());
    xml += "\">\n";
    for (const auto& entry : mReceived)
    {
        const QuiloProtocol::QuiloValue& v = entry.second;
        std::snprintf(line, sizeof line,
                      "  <value no=\"%u\" type=\"%u\" value=\"%.9g\" tick=\"%llu\" ack_received=\"%s\" ack_ok=\"%s\"/>\n",
                      static_cast<unsigned>(entry.first), static_cast<unsigned>(v.GetValueType()), v.GetValue(),
                      v.GetTickCount(), boolText(v.GetIsAckReceivedYet()), boolText(v.GetIsAckOK()));
        xml += line;
    }
    xml += "</QuiloCommProtocol>\n";
    return xml;
}

} // namespace Sensors
