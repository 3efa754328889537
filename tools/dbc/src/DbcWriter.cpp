/*
 * Turns a device list and the protocol node's value catalogue into a CAN database text, and names
 * single frames by the same definitions. messagesOf builds the whole database in memory as Message
 * and Signal records: the units' frames first, then a message pair per protocol device. writeDbc
 * passes these records through one writer per DBC section, and frameName decodes a frame's
 * multiplexers against them. Both work from the same records, so a name given to a frame matches
 * the database. Nothing is kept between calls.
 */
#include "DbcWriter.h"

#include "zysensors/LKS70Frames.h"
#include "zysensors/QuiloMessage.h"
#include "zysensors/QuiloValue.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

namespace QuiloDbc {

using CoreUnit::QuiloCommProtocolNode;
using namespace QuiloProtocol;

namespace {

// Bit 31 of a DBC message id marks a 29-bit identifier.
constexpr std::uint32_t kExtendedFlag = 0x80000000u;

// The network node for our side of the bus. It is the sender or a receiver in each message, so
// writePreamble must list it under BU_ with the same spelling.
const char* const kPlugin = "SensorPlugin";

// Fifteen significant digits in plain decimals: some DBC readers drop a signal
// whose factor or range is written with an exponent.
std::string number(double v)
{
    // Rounding through text first drops binary noise: 0.1 + 0.2 is held as 0.30000000000000004,
    // prints as 0.3 with 15 digits, and is read back as the double whose shortest form is 0.3.
    char rounded[32];
    std::snprintf(rounded, sizeof rounded, "%.15g", v);
    // Fixed notation can be long: the largest double has 309 digits before the point, and tiny
    // ones need over 320 characters.
    char plain[400];
    const auto written = std::to_chars(plain, plain + sizeof plain, std::strtod(rounded, nullptr),
                                       std::chars_format::fixed);
    // std::to_chars writes no terminating null, so the end pointer sets the length.
    return std::string(plain, written.ptr);
}

// Pads to two digits, so 5 becomes 0x05; larger numbers simply grow.
std::string hex(unsigned v)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%02X", v);
    return buffer;
}

// Used for the BU_ list as well as for senders and receivers, which must agree to the letter. The
// id is promoted to int, so it prints as a decimal number and not as a character.
std::string controllerName(unsigned char id)
{
    return "Controller_" + std::to_string(id);
}

// Shares the rule of controllerName: one spelling for the node list and the messages.
std::string unitName(unsigned char id)
{
    return "LKS70_" + std::to_string(id);
}

// A type code is 4 x class + bytes - 1, so dropping the two low bits leaves the class. Code 7 is 4
// x 1 + 3: class 1 (signed), four bytes.
unsigned typeClass(unsigned short type)
{
    return type >> 2;
}

// "signed 32-bit", "32-bit float": the type code's own composition.
std::string typeText(unsigned short type)
{
    // For code 7 the four payload bytes give "32-bit", and class 1 makes it "signed 32-bit".
    const std::string bits = std::to_string(8 * QuiloPayloadLength(type)) + "-bit";
    switch (typeClass(type))
    {
    case 0: return "unsigned " + bits;
    case 1: return "signed " + bits;
    default: return bits + " float";
    }
}

// Prefers the code name, then the name text, then a name made from the number: value 12 without
// either becomes Value12. The result identifies the signal in every later section and in
// frameName's answer.
std::string signalName(const QuiloCommProtocolNode::WireValue& v)
{
    if (v.codeName)
        return v.codeName;
    return v.name ? v.name : "Value" + std::to_string(v.number);
}

// Filled by position in brace lists throughout, so a new field belongs at the end with a default;
// one inserted further up would shift the arguments of every list.
struct Signal
{
    std::string name;
    std::string mux; // "", "M", "m<N>", or "m<N>M" for a multiplexer that is multiplexed itself
    // Counted from the lowest bit of byte 0, little-endian: 32 is the lowest bit of byte 4, where
    // payloads begin.
    unsigned startBit;
    unsigned bits;
    bool isSigned;
    bool isFloat;
    // Physical value per raw count; the offset is written as 0 for all signals.
    double factor;
    std::string unit;
    std::string comment;
    // 0 means not cyclic, and writeCycleTimes then writes no entry.
    int cycleMs = 0;
    std::string values; // VAL_ text: 3 "ack" 2 "value" ...
    std::string muxer = ""; // the multiplexer an "m<N>" signal follows (SG_MUL_VAL_); empty: none
};

// Also filled by position, so the order of the fields matters here too.
struct Message
{
    // The identifier as the DBC text spells it, with kExtendedFlag already set for the protocol
    // messages. frameName compares against this form.
    std::uint32_t dbcId;
    std::string name;
    std::string sender;
    // One node name, or several joined by commas without spaces, as the NMT message has.
    std::string receivers;
    std::string comment;
    std::vector<Signal> signals;
    unsigned length = 8;
    int cycleMs = 0; // GenMsgCycleTime: the message is on the bus at least this often; 0: not cyclic
};

// Signal `s` present only where `muxer` has the value `value`.
Signal multiplexed(Signal s, const std::string& muxer, unsigned value, bool isMuxer = false)
{
    // Sets mux and muxer together; the rest of the code relies on a signal with a muxer also
    // having a mux of the form "m<N>". Value 2 with isMuxer gives "m2M".
    s.mux = "m" + std::to_string(value) + (isMuxer ? "M" : "");
    s.muxer = muxer;
    return s;
}

// The multiplexer value of an "m<N>" or "m<N>M" signal.
unsigned muxValue(const Signal& s)
{
    // std::stoul stops at the first character that is no digit, so "m2M" gives 2. Call it only for
    // signals with a muxer: for a plain "M" nothing is left to parse and it throws.
    return static_cast<unsigned>(std::stoul(s.mux.substr(1)));
}

// A float signal's range is written [0|0], which readers take for "no limit".
std::string range(const Signal& s)
{
    if (s.isFloat)
        return "[0|0]";
    // Needs 1 to 63 bits, since the shifts are done in 64 bits. A signed 24-bit signal runs from
    // -8388608 to 8388607; with a factor of 0.001 the range reads [-8388.608|8388.607].
    const double rawMin = s.isSigned ? -static_cast<double>(std::uint64_t{1} << (s.bits - 1)) : 0.0;
    const double rawMax = s.isSigned ? static_cast<double>((std::uint64_t{1} << (s.bits - 1)) - 1)
                                     : static_cast<double>((std::uint64_t{1} << s.bits) - 1);
    return "[" + number(rawMin * s.factor) + "|" + number(rawMax * s.factor) + "]";
}

// Serves both the Kind signal's VAL_ line and the shared value table, so the two agree. The
// writers add the closing semicolon.
std::string kindValues()
{
    return std::to_string(QUILO_KIND_ACK) + " \"acknowledgement\" " + std::to_string(QUILO_KIND_VALUE) +
           " \"value\" " + std::to_string(QUILO_KIND_HEARTBEAT) + " \"heartbeat\"";
}

std::string ackValues()
{
    return "1 \"ok\" 0 \"not ok\"";
}

std::string typeCodeValues()
{
    // Four bits allow 16 codes. Those without a payload length are left out, and the separator is
    // written only once there is text before it.
    std::string text;
    for (int code = 15; code >= 0; --code)
        if (QuiloPayloadLength(static_cast<unsigned short>(code)) > 0)
            text += (text.empty() ? "" : " ") + std::to_string(code) + " \"" +
                    typeText(static_cast<unsigned short>(code)) + "\"";
    return text;
}

// The message's kind decides what it carries, as the library's parser reads it:
//   Kind      M               heartbeat, value, acknowledgement
//   NotRequest m2M on Kind    a value message either asks for a value or carries one
//   ValueNo   m1M on NotRequest   the payload signal of that number
// so a value carries no acknowledgement result and a request no value. The
// heartbeat's payload follows Kind (added with the catalogue); acknowledgements
// come only from the controller.
std::vector<Signal> header(bool fromController)
{
    // Three signals share byte 1 (RequestedValueNo, ValueNo, AckValueNo), and only the
    // multiplexers tell which applies. The flags are byte 3, so flag bit n is signal bit 24 + n. A
    // flag byte of 0x3B reads: not a heartbeat, not a request, no acknowledgement expected, type
    // code 7.
    std::vector<Signal> s;
    // The root of the multiplexer tree: it has no muxer, which is where frameName's search upwards
    // ends.
    s.push_back({"Kind", "M", 0, 8, false, false, 1.0, "", "Message kind", 0, kindValues()});
    s.push_back({"NotHeartbeat", "", 24, 1, false, false, 1.0, "", "Flag bit 0: 1 in every message but the heartbeat",
                 0, ""});
    s.push_back(multiplexed({"NotRequest", "", 25, 1, false, false, 1.0, "",
                             "Flag bit 1: 0 when the message asks the controller for the value", 0, ""},
                            "Kind", QUILO_KIND_VALUE, true));
    // frameName looks for this signal by its name, so a new name must be changed there too.
    s.push_back(multiplexed({"RequestedValueNo", "", 8, 8, false, false, 1.0, "",
                             "In a request: the number of the value asked for; it carries no value", 0, ""},
                            "NotRequest", 0));
    // payload() hangs the values on this name and frameName searches for it; the three must stay
    // the same.
    s.push_back(multiplexed({"ValueNo", "", 8, 8, false, false, 1.0, "",
                             "Value number; the payload signal of that number applies", 0, ""},
                            "NotRequest", 1, true));
    if (fromController)
    {
        // The Ack prefix has a use: frameName leaves signals that start with it out of a frame's
        // name.
        s.push_back(multiplexed({"AckValueNo", "", 8, 8, false, false, 1.0, "",
                                 "In an acknowledgement: the number of the value acknowledged", 0, ""},
                                "Kind", QUILO_KIND_ACK));
        s.push_back(multiplexed({"AckResult", "", 16, 8, false, false, 1.0, "",
                                 "In an acknowledgement: whether the value was accepted", 0, ackValues()},
                                "Kind", QUILO_KIND_ACK));
    }
    s.push_back({"ExpectsAck", "", 26, 1, false, false, 1.0, "",
                 "Flag bit 2: the sender waits for an acknowledgement", 0, ""});
    s.push_back({"TypeCode", "", 27, 4, false, false, 1.0, "",
                 "Flag bits 3 to 6: the payload's type (4 x class + bytes - 1; 0 in acknowledgements)", 0,
                 typeCodeValues()});
    return s;
}

Signal payload(const QuiloCommProtocolNode::WireValue& v, bool fromController)
{
    // Needs a payload length above 0, a wireScale other than 0 and a unit that is not null, though
    // it may be empty. A wireScale of 1000 gives the factor 0.001, so raw 1500 reads as 1.5.
    Signal s{signalName(v), "", 32, 8u * v.payloadLength, typeClass(v.type) == 1,
             typeClass(v.type) == 2, 1.0 / v.wireScale, v.unit, "", 0, ""};
    // The heartbeat is its own kind; every other value travels in value messages.
    s = v.number == QUILO_VALUE_wHeartbeatStatus ? multiplexed(s, "Kind", QUILO_KIND_HEARTBEAT)
                                                 : multiplexed(s, "ValueNo", v.number);
    // Builds text such as "Value 5 Depth: signed 32-bit: m x 1000. Every 100 ms, acknowledged by
    // the controller". A scale of 1 leaves out the multiplier, and an empty unit is left out as
    // well.
    std::string text = "Value " + std::to_string(v.number) + " " + s.name + (v.name ? "" : " (no name text)") + ": " +
                       typeText(v.type);
    if (v.wireScale != 1.0)
        text += std::string(": ") + (*v.unit ? v.unit + std::string(" ") : "") + "x " + number(v.wireScale);
    else if (*v.unit)
        text += std::string(": ") + v.unit;
    if (fromController)
        text += ". Sent by the controller";
    else
    {
        // The interval describes our own sending, so only this direction gets a cycle time; the
        // controller's copy of the signal keeps 0.
        if (v.interval > 0)
        {
            text += ". Every " + std::to_string(v.interval) + " ms";
            s.cycleMs = v.interval;
        }
        else
            text += ". When a command triggers it";
        text += v.acknowledged ? ", acknowledged by the controller" : ", not acknowledged";
        if (v.fromController)
            text += "; the controller sends it too";
    }
    s.comment = text;
    return s;
}

std::string nmtStateValues()
{
    return std::to_string(Sensors::kLks70NmtPreOperational) + " \"pre-operational\" " +
           std::to_string(Sensors::kLks70NmtOperational) + " \"operational\" " +
           std::to_string(Sensors::kLks70NmtStopped) + " \"stopped\" " + std::to_string(Sensors::kLks70NmtBootUp) +
           " \"boot-up\"";
}

// The reading status codes with the library's own texts.
std::string readingStatusValues()
{
    // Counts down from this enumerator to 0, so it has to be the highest status code: a code added
    // above it would get no text.
    std::string text;
    for (int code = static_cast<int>(Sensors::ELKS70STATUS::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE);
         code >= 0; --code)
        text += (text.empty() ? "" : " ") + std::to_string(code) + " \"" +
                Sensors::LKS70Sensor::getLKS70Status(static_cast<Sensors::ELKS70STATUS>(code)).ToStdString() +
                "\"";
    return text;
}

// What an LKS-70 unit sends by itself: its heartbeat and its reading.
std::vector<Message> unitFrames(unsigned char id, const std::string& unit)
{
    const int cycle = static_cast<int>(Sensors::kLks70TransmitPeriodMs);
    const std::string every = " every " + std::to_string(cycle) + " ms";
    // A CANopen node id has seven bits; the mask keeps the id from running into the base part of
    // the identifier. Without kExtendedFlag this is an 11-bit identifier.
    Message heartbeat{Sensors::kLks70HeartbeatBase + (id & 0x7Fu), "Heartbeat_" + std::to_string(id), unit, kPlugin,
                      "Heartbeat of LKS-70 unit " + std::to_string(id) + every + "; after " +
                          std::to_string(Sensors::kLks70HeartbeatTimeoutMs) +
                          " ms without a frame of the unit the library takes it for gone",
                      {}, 1, cycle};
    heartbeat.signals.push_back(
        {"NmtState", "", 0, 8, false, false, 1.0, "", "The unit's NMT state", cycle, nmtStateValues()});
    // The sensor counts in fractions of a metre, so the factor is the inverse of the counts per
    // metre.
    const double metres = 1.0 / Sensors::kLks70CountsPerMetre;
    // The four signals fill the eight bytes exactly: 24 + 24 + 8 + 8 = 64 bits.
    Message reading{Sensors::kLks70ReadingBase + (id & 0x7Fu), "Reading_" + std::to_string(id), unit, kPlugin,
                    "Reading of LKS-70 unit " + std::to_string(id) + " (TPDO1)" + every, {}, 8, cycle};
    reading.signals.push_back(
        {"DistanceMin", "", 0, 24, true, false, metres, "m", "Smallest distance measured", cycle, ""});
    reading.signals.push_back(
        {"DistanceMax", "", 24, 24, true, false, metres, "m", "Largest distance measured", cycle, ""});
    reading.signals.push_back({"Quality", "", 48, 8, false, false, 1.0, "", "Quality of the reading", cycle, ""});
    reading.signals.push_back({"ReadingStatus", "", 56, 8, false, false, 1.0, "", "Status of the reading", cycle,
                               readingStatusValues()});
    return {heartbeat, reading};
}

// Escapes double quotes only, so a "b" comes out as "a \"b\"". The VAL_ texts bring their own
// quotes and must not pass through here.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
}

Message sdoMessage(unsigned char id, bool request)
{
    // Request and answer differ in base identifier and have sender and receiver swapped.
    Message m{(request ? Sensors::kLks70SdoRequestBase : Sensors::kLks70SdoResponseBase) + (id & 0x7Fu),
              (request ? "SdoRequest_" : "SdoResponse_") + std::to_string(id), request ? kPlugin : unitName(id),
              request ? unitName(id) : kPlugin,
              request ? "SDO to LKS-70 unit " + std::to_string(id) +
                            ": after the NMT start the distance node writes 0 to object 0x2002/0"
                      : "SDO answer of LKS-70 unit " + std::to_string(id),
              {}};
    // The command bytes in decimal, as VAL_ needs them: 47 is 0x2F, 128 is 0x80 and 96 is 0x60.
    m.signals.push_back({"SdoCommand", "", 0, 8, false, false, 1.0, "", "Command specifier", 0,
                         request ? "47 \"download 1 byte\"" : "128 \"abort\" 96 \"download done\""});
    // Little-endian like the rest: object 0x2002 travels as the bytes 02 20.
    m.signals.push_back({"SdoIndex", "", 8, 16, false, false, 1.0, "", "Object index", 0, ""});
    m.signals.push_back({"SdoSubIndex", "", 24, 8, false, false, 1.0, "", "Object sub-index", 0, ""});
    m.signals.push_back({"SdoData", "", 32, 32, false, false, 1.0, "",
                         request ? "Data written (its first byte for a 1-byte download)"
                                 : "0 when done; the abort code after an abort",
                         0, ""});
    return m;
}

// The units' frames: the NMT start they share, then per unit its SDO pair and
// what it sends by itself.
std::vector<Message> unitMessages(const std::set<unsigned char>& unitIds)
{
    std::vector<Message> messages;
    // Without units the NMT message would have no receiver to name, so it is left out too.
    if (unitIds.empty())
        return messages;
    // The set yields ascending ids without duplicates; units 1 and 2 give "LKS70_1,LKS70_2".
    std::string allUnits;
    for (unsigned char id : unitIds)
        allUnits += (allUnits.empty() ? "" : ",") + unitName(id);
    Message nmt{Sensors::kLks70NmtIdentifier, "NMT", kPlugin, allUnits,
                "CANopen network management: the distance node starts its units with it", {}};
    nmt.signals.push_back({"NmtCommand", "", 0, 8, false, false, 1.0, "", "Command specifier", 0,
                           "130 \"reset communication\" 129 \"reset node\" 128 \"enter pre-operational\" "
                           "2 \"stop remote node\" 1 \"start remote node\""});
    nmt.signals.push_back({"NmtNodeId", "", 8, 8, false, false, 1.0, "", "Node addressed; 0 addresses all", 0, ""});
    messages.push_back(nmt);
    for (unsigned char id : unitIds)
    {
        messages.push_back(sdoMessage(id, true));
        messages.push_back(sdoMessage(id, false));
        // The loop keeps the returned vector alive until it ends, so its messages can be moved
        // out.
        for (Message& m : unitFrames(id, unitName(id)))
            messages.push_back(std::move(m));
    }
    return messages;
}

// One protocol device's messages each way, a payload signal per catalogue value
// (sorted by number, as engineers look them up).
std::vector<Message> controllerMessages(unsigned char id, const std::vector<QuiloCommProtocolNode::WireValue>& sorted)
{
    const std::string controller = controllerName(id);
    const std::string device = std::to_string(id) + " (" + hex(id) + ")";
    // The flag is part of the stored id, marking the identifier as 29-bit for DBC readers and for
    // frameName.
    Message out{kExtendedFlag | (QUILO_CAN_ID_TO_CONTROLLER + id), "ToController_" + std::to_string(id), kPlugin,
                controller,
                "The protocol node's messages to the drilling controller of device " + device +
                    ": kind, value number, 0, flags, payload little-endian in bytes 4 to 7",
                header(false)};
    Message in{kExtendedFlag | (QUILO_CAN_ID_FROM_CONTROLLER + id), "FromController_" + std::to_string(id),
               controller, kPlugin,
               "The drilling controller's messages to the protocol node of device " + device +
                   ": its values, and acknowledgements of the node's values (kind 3, result in byte 2)",
               header(true)};
    // Intervals of 500, 0 and 100 leave out.cycleMs at 100: 0 means triggered and does not count.
    // The controller's message stays at 0, as the catalogue's intervals describe our sending.
    for (const auto& v : sorted)
    {
        // Such a value has no bits to describe, and range() would shift by bits - 1.
        if (v.payloadLength == 0)
            continue;
        out.signals.push_back(payload(v, false));
        if (v.fromController)
            in.signals.push_back(payload(v, true));
        // The identifier is on the bus at least as often as its most frequent cyclic value.
        if (v.interval > 0 && (out.cycleMs == 0 || v.interval < out.cycleMs))
            out.cycleMs = v.interval;
    }
    return {out, in};
}

// Must be written first: the messages refer to the nodes listed under BU_. The ids come in the
// same order as in the messages.
void writePreamble(std::ostream& dbc, const std::set<unsigned char>& protocolIds, const std::set<unsigned char>& unitIds)
{
    dbc << "VERSION \"\"\n\n\nNS_ :\n\tCM_\n\tBA_DEF_\n\tBA_\n\tVAL_\n\tBA_DEF_DEF_\n\tVAL_TABLE_\n\tSIG_VALTYPE_\n"
        << "\tSG_MUL_VAL_\n\n"
        << "BS_:\n\nBU_: " << kPlugin;
    for (unsigned char id : protocolIds)
        dbc << " " << controllerName(id);
    for (unsigned char id : unitIds)
        dbc << " " << unitName(id);
    // These named tables stand on their own; the signals get their texts from the VAL_ lines of
    // writeSignalDetails.
    dbc << "\n\nVAL_TABLE_ QuiloKind " << kindValues() << " ;\n"
        << "VAL_TABLE_ QuiloAckResult " << ackValues() << " ;\n"
        << "VAL_TABLE_ QuiloTypeCode " << typeCodeValues() << " ;\n\n";
}

void writeMessages(std::ostream& dbc, const std::vector<Message>& messages)
{
    for (const Message& m : messages)
    {
        dbc << "BO_ " << m.dbcId << " " << m.name << ": " << m.length << " " << m.sender << "\n";
        // A line reads: SG_ NotRequest m2M : 25|1@1+ (1,0) [0|1]. The 1 after @ means
        // little-endian. Floats take the minus sign as well, and SIG_VALTYPE_ later marks them as
        // floats.
        for (const Signal& s : m.signals)
            dbc << " SG_ " << s.name << (s.mux.empty() ? "" : " " + s.mux) << " : " << s.startBit << "|" << s.bits
                << "@1" << (s.isSigned || s.isFloat ? "-" : "+") << " (" << number(s.factor) << ",0) " << range(s)
                << " " << quoted(s.unit) << " " << m.receivers << "\n";
        dbc << "\n";
    }
}

void writeComments(std::ostream& dbc, const std::vector<Message>& messages, const std::string& source)
{
    dbc << "\nCM_ " << quoted("Generated by quilo_dbc from the protocol node's catalogue for the tree " + source +
                              "; regenerate rather than edit.")
        << ";\n";
    for (const Message& m : messages)
    {
        // Comments, and the sections after them, address a signal by message id and name, so a
        // name may occur only once in a message.
        dbc << "CM_ BO_ " << m.dbcId << " " << quoted(m.comment) << ";\n";
        for (const Signal& s : m.signals)
            dbc << "CM_ SG_ " << m.dbcId << " " << s.name << " " << quoted(s.comment) << ";\n";
    }
}

void writeCycleTimes(std::ostream& dbc, const std::vector<Message>& messages)
{
    // Attributes are defined before they are assigned. With a default of 0, only messages and
    // signals with a cycle need a line of their own.
    dbc << "BA_DEF_ BO_  \"GenMsgCycleTime\" INT 0 65535;\n"
        << "BA_DEF_ SG_  \"GenSigCycleTime\" INT 0 65535;\n"
        << "BA_DEF_DEF_  \"GenMsgCycleTime\" 0;\n"
        << "BA_DEF_DEF_  \"GenSigCycleTime\" 0;\n";
    for (const Message& m : messages)
        if (m.cycleMs > 0)
            dbc << "BA_ \"GenMsgCycleTime\" BO_ " << m.dbcId << " " << m.cycleMs << ";\n";
    for (const Message& m : messages)
        for (const Signal& s : m.signals)
            if (s.cycleMs > 0)
                dbc << "BA_ \"GenSigCycleTime\" SG_ " << m.dbcId << " " << s.name << " " << s.cycleMs << ";\n";
}

// Value tables, float types and the multiplexer values, each a section of its own.
void writeSignalDetails(std::ostream& dbc, const std::vector<Message>& messages)
{
    for (const Message& m : messages)
        for (const Signal& s : m.signals)
            if (!s.values.empty())
                dbc << "VAL_ " << m.dbcId << " " << s.name << " " << s.values << " ;\n";
    // Type 1 stands for a 32-bit IEEE float; without this line a reader would take the bits for a
    // signed integer.
    for (const Message& m : messages)
        for (const Signal& s : m.signals)
            if (s.isFloat)
                dbc << "SIG_VALTYPE_ " << m.dbcId << " " << s.name << " : 1;\n";
    // The format wants ranges, so a single value is written twice: RequestedValueNo follows
    // NotRequest with 0-0.
    for (const Message& m : messages)
        for (const Signal& s : m.signals)
            if (!s.muxer.empty())
                dbc << "SG_MUL_VAL_ " << m.dbcId << " " << s.name << " " << s.muxer << " " << muxValue(s) << "-"
                    << muxValue(s) << ";\n";
}

// Every message of the database, in the order it lists them: the units', then each controller's.
std::vector<Message> messagesOf(const Devices& devices, const std::vector<QuiloCommProtocolNode::WireValue>& catalogue)
{
    // The sets drop ids listed twice and sort the rest, so the order in the device list does not
    // affect the result.
    const std::set<unsigned char> protocolIds(devices.protocolIds.begin(), devices.protocolIds.end());
    const std::set<unsigned char> unitIds(devices.unitIds.begin(), devices.unitIds.end());
    // By value number, as engineers look them up.
    std::vector<QuiloCommProtocolNode::WireValue> sorted = catalogue;
    // Sorts a copy, as the caller's catalogue is const; entries with equal numbers keep their
    // catalogue order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.number < b.number; });

    std::vector<Message> messages = unitMessages(unitIds);
    for (unsigned char id : protocolIds)
        for (Message& m : controllerMessages(id, sorted))
            messages.push_back(std::move(m));
    return messages;
}

// A signal's raw value in a frame (little-endian, as every signal here is).
std::uint64_t rawValue(const Signal& s, const unsigned char* data, unsigned length)
{
    // Byte i lands at bit 8 x i. Bytes beyond the frame's length stay 0, so a short frame reads as
    // if filled up with zeros. For 02 05 00 03, ValueNo (start 8) gives 5 and NotRequest (bit 25)
    // gives 1.
    std::uint64_t all = 0;
    for (unsigned i = 0; i < length && i < 8; ++i)
        all |= std::uint64_t{data[i]} << (8 * i);
    // Shifting a 64-bit number by 64 is undefined, hence the separate case. The result is not
    // sign-extended, which suits the unsigned multiplexers it is used for.
    const std::uint64_t mask = s.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << s.bits) - 1;
    return (all >> s.startBit) & mask;
}

} // namespace

// Gives the message name followed by the payload signals the frame carries. The message list is
// built anew on each call, which counts when many frames are named.
std::string frameName(const Devices& devices, const std::vector<QuiloCommProtocolNode::WireValue>& catalogue,
                      std::uint32_t id, bool extended, const unsigned char* data, unsigned length)
{
    // Keeps an 11-bit and a 29-bit identifier of the same number apart.
    const std::uint32_t dbcId = extended ? (kExtendedFlag | id) : id;
    for (const Message& m : messagesOf(devices, catalogue))
    {
        if (m.dbcId != dbcId)
            continue;
        const auto find = [&](const std::string& name) {
            return std::find_if(m.signals.begin(), m.signals.end(), [&](const Signal& s) { return s.name == name; });
        };
        // A multiplexed signal is there when its multiplexer is, with its value.
        const std::function<bool(const Signal&)> present = [&](const Signal& s) {
            // Recursion climbs from a payload over ValueNo and NotRequest to Kind, and each level
            // must match. So an acknowledgement whose byte 1 holds 5 does not pass for value 5.
            // std::function lets the lambda call itself.
            if (s.muxer.empty())
                return true;
            const auto muxer = find(s.muxer);
            return muxer != m.signals.end() && present(*muxer) && rawValue(*muxer, data, length) == muxValue(s);
        };
        std::string name = m.name;
        for (const Signal& s : m.signals)
        {
            // Leaves out the plain header fields, the multiplexers themselves, whatever this frame
            // does not carry, and the acknowledgement fields. What remains is a payload signal or
            // RequestedValueNo.
            if (s.muxer.empty() || s.mux.back() == 'M' || !present(s) || s.name.rfind("Ack", 0) == 0)
                continue;
            if (s.name != "RequestedValueNo")
            {
                name += " " + s.name;
                continue;
            }
            // A request names the value asked for.
            const std::uint64_t asked = rawValue(s, data, length);
            // Cannot use present() here, because ValueNo is absent from a request; the number is
            // compared directly. A request for value 5 becomes "ToController_1 request" and that
            // signal's name; an unlisted number adds nothing.
            for (const Signal& v : m.signals)
                if (v.muxer == "ValueNo" && muxValue(v) == asked)
                    name += " request " + v.name;
        }
        return name;
    }
    // Empty tells the caller that no message of these devices has this identifier.
    return "";
}

std::string writeDbc(const Devices& devices, const std::vector<QuiloCommProtocolNode::WireValue>& catalogue,
                     const std::string& source)
{
    // The same sets as in messagesOf, so the node list covers exactly the devices whose messages
    // follow.
    const std::set<unsigned char> protocolIds(devices.protocolIds.begin(), devices.protocolIds.end());
    const std::set<unsigned char> unitIds(devices.unitIds.begin(), devices.unitIds.end());
    const std::vector<Message> messages = messagesOf(devices, catalogue);

    // The order of the calls is the order of the sections: nodes, then messages, then the
    // comments, attributes and signal details that refer to them.
    std::ostringstream dbc;
    writePreamble(dbc, protocolIds, unitIds);
    writeMessages(dbc, messages);
    writeComments(dbc, messages, source);
    writeCycleTimes(dbc, messages);
    writeSignalDetails(dbc, messages);
    return dbc.str();
}

} // namespace QuiloDbc
