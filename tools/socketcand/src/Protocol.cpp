/*
 * Translates between the text of the socketcand protocol and CAN frames, and reads the channel and
 * listen address texts. Incoming bytes go through takeMessages(), which cuts the stream at each
 * '>', then splitWords(), and then parseSend() or parseFrame() depending on the direction.
 * formatSend() is the way back out. The only state between calls is the MessageStream, which the
 * caller keeps, one per connection. The parsers write their results only on success, so a refused
 * input leaves the caller's frame, host or port as it was.
 */
#include "socketcand/Protocol.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace SocketCand {

namespace {

// Takes one to maxDigits digits in either case, without sign or prefix. Callers pass at most 8,
// which is what fits into 32 bits without overflow.
bool parseHex(const std::string& text, std::size_t maxDigits, std::uint32_t& value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    std::uint32_t v = 0;
    for (const char c : text)
    {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Shifts the earlier digits up by one place: "1F" gives 1, then 1 * 16 + 15 = 31.
        v = v * 16 + static_cast<std::uint32_t>(digit);
    }
    value = v;
    return true;
}

bool parseIdentifier(const std::string& text, _TGENERIC_CAN_FRAME& frame, std::string& error)
{
    std::uint32_t id = 0;
    if (!parseHex(text, 8, id))
    {
        error = "bad identifier";
        return false;
    }
    // The number of digits, not the value, selects the kind of identifier: "123" is a standard one
    // and "00000123" an extended one with the same value. With fewer than eight digits, "1234" is
    // refused as it exceeds 0x7FF.
    const bool extended = text.size() == 8;
    if ((extended && id > 0x1FFFFFFFu) || (!extended && id > 0x7FFu))
    {
        error = "identifier out of range";
        return false;
    }
    frame.identifier = id;
    frame.extendedId = extended ? 1 : 0;
    return true;
}

// "SECONDS.MICROSECONDS" as socketcand servers write it: digits, and up to six after a point.
bool parseFrameTime(const std::string& text, std::uint64_t& micros)
{
    constexpr std::size_t kMaxSecondDigits = 12; // beyond the year 30000; in microseconds below 2^63
    constexpr std::size_t kMaxFractionDigits = 6;
    const char* const digits = "0123456789";
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    // The checks on length and digits come before std::stoull, which would throw on an empty,
    // non-numeric or too large text.
    if (whole.empty() || whole.size() > kMaxSecondDigits || whole.find_first_not_of(digits) != std::string::npos)
        return false;
    // A point must be followed by digits: "12" is a valid time, "12." is not.
    if (point != std::string::npos &&
        (fraction.empty() || fraction.size() > kMaxFractionDigits ||
         fraction.find_first_not_of(digits) != std::string::npos))
        return false;
    std::uint64_t value = std::stoull(whole) * 1000000u;
    // The first digit after the point is worth 100000 microseconds, and each further one a tenth
    // of that. "12.05" becomes 12000000 + 0 + 5 * 10000 = 12050000, so a short fraction needs no
    // padding.
    std::uint64_t scale = 100000;
    for (const char digit : fraction)
    {
        value += static_cast<std::uint64_t>(digit - '0') * scale;
        scale /= 10;
    }
    micros = value;
    return true;
}

} // namespace

// Appends the new bytes, hands out each complete message including its '>', and keeps the
// unfinished rest for the next call. Returns how many messages went over the limit. Whitespace
// between messages stays in front of the following one and counts towards its length.
std::size_t takeMessages(MessageStream& stream, const char* data, std::size_t size,
                         std::vector<std::string>& messages)
{
    std::size_t overlong = 0;
    stream.pending.append(data, size);
    std::size_t begin = 0;
    std::size_t end;
    while ((end = stream.pending.find('>', begin)) != std::string::npos)
    {
        // This '>' ends a message whose beginning was thrown away earlier and which was counted
        // then; its tail is dropped and normal reading resumes behind it.
        if (stream.discarding)
            stream.discarding = false;
        else if (end - begin > kMaxMessageLength)
            ++overlong; // the limit holds however the message arrived, whole or in pieces
        else
            messages.push_back(stream.pending.substr(begin, end + 1 - begin));
        begin = end + 1;
    }
    // Erasing once after the loop avoids moving the remaining bytes for every message.
    stream.pending.erase(0, begin);
    if (stream.pending.size() > kMaxMessageLength)
    {
        // Without a '>' in sight the text is dropped, so a peer that never ends its message cannot
        // make the buffer grow from call to call.
        stream.pending.clear();
        // Counts an overlong message once, even if it fills the buffer several times before its
        // '>' arrives.
        if (!stream.discarding)
            ++overlong;
        stream.discarding = true;
    }
    return overlong;
}

// Expects one message from '<' to '>', with whitespace allowed before it but not after. "\n< send
// 123 0 >" gives {"send", "123", "0"}. On failure words is left empty.
bool splitWords(const std::string& message, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    const std::size_t first = message.find_first_not_of(" \t\r\n");
    // The tests guarantee a '<' and a separate '>' behind it, so the length taken below cannot
    // wrap; the '<' alone fails on its last character. A second '<' means that an earlier message
    // was never closed.
    if (first == std::string::npos || message[first] != '<' || message.back() != '>' ||
        message.find('<', first + 1) != std::string::npos)
    {
        error = "malformed message";
        return false;
    }
    std::istringstream in(message.substr(first + 1, message.size() - first - 2));
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
    {
        error = "empty message";
        return false;
    }
    return true;
}

// Reads a client's request, in which each data byte is a word of its own. words[0] is not
// examined, so the caller must have recognised the command already.
bool parseSend(const std::vector<std::string>& words, _TGENERIC_CAN_FRAME& frame, std::string& error)
{
    if (words.size() < 3)
    {
        error = "send needs an identifier and a length";
        return false;
    }
    _TGENERIC_CAN_FRAME parsed;
    if (!parseIdentifier(words[1], parsed, error))
        return false;
    std::uint32_t length = 0;
    // The length is read as hexadecimal with up to two digits, so "8" and "08" are the same;
    // values above 8 are refused before they can index past the data.
    if (!parseHex(words[2], 2, length) || length > 8)
    {
        error = "bad length";
        return false;
    }
    // python-can sends a remote request as its length without data bytes.
    const bool remote = words.size() == 3 && length > 0;
    // "send 123 2 11 22" has 3 + 2 words and passes; one byte fewer or more is refused. "send 123
    // 0" passes too, as an ordinary frame without data.
    if (!remote && words.size() != 3 + length)
    {
        error = "length does not match the data";
        return false;
    }
    parsed.remoteRequest = remote ? 1 : 0;
    parsed.dataLength = static_cast<std::uint16_t>(length);
    if (!remote)
        for (std::uint32_t i = 0; i < length; ++i)
        {
            std::uint32_t byte = 0;
            if (!parseHex(words[3 + i], 2, byte))
            {
                error = "bad data byte";
                return false;
            }
            parsed.data[i] = static_cast<std::uint8_t>(byte);
        }
    frame = parsed;
    return true;
}

// Reads a server's report, which unlike a send has a time instead of a length and packs all data
// into one word.
bool parseFrame(const std::vector<std::string>& words, _TGENERIC_CAN_FRAME& frame, std::uint64_t& micros,
                std::string& error)
{
    // The data word is left out altogether for a frame without data.
    if (words.size() != 3 && words.size() != 4)
    {
        error = "frame needs an identifier, a time and the data";
        return false;
    }
    _TGENERIC_CAN_FRAME parsed;
    if (!parseIdentifier(words[1], parsed, error))
        return false;
    std::uint64_t time = 0;
    if (!parseFrameTime(words[2], time))
    {
        error = "bad time";
        return false;
    }
    const std::string data = words.size() == 4 ? words[3] : std::string();
    // Two digits make a byte, so an odd count is refused, and 16 digits are the 8 bytes a frame
    // holds.
    if (data.size() % 2 != 0 || data.size() > 16)
    {
        error = "bad data";
        return false;
    }
    for (std::size_t i = 0; i < data.size() / 2; ++i)
    {
        std::uint32_t byte = 0;
        if (!parseHex(data.substr(2 * i, 2), 2, byte))
        {
            error = "bad data";
            return false;
        }
        parsed.data[i] = static_cast<std::uint8_t>(byte);
    }
    // The message carries no length, so it follows from the digits: "DEADBE" is 3 bytes.
    parsed.dataLength = static_cast<std::uint16_t>(data.size() / 2);
    frame = parsed;
    micros = time;
    return true;
}

// Pads an extended identifier to eight digits and a standard one to three, the difference by which
// parseIdentifier() tells them apart: 0x123 is written "00000123" or "123". A length above 8 is
// written as 8, matching the number of bytes the loop below emits.
std::string formatSend(const _TGENERIC_CAN_FRAME& frame)
{
    char text[64];
    int n = frame.extendedId
                ? std::snprintf(text, sizeof text, "< send %08" PRIX32 " %u", frame.identifier & 0x1FFFFFFFu,
                                frame.dataLength > 8 ? 8u : frame.dataLength)
                : std::snprintf(text, sizeof text, "< send %03" PRIX32 " %u", frame.identifier & 0x7FFu,
                                frame.dataLength > 8 ? 8u : frame.dataLength);
    std::string out(text, static_cast<std::size_t>(n));
    // A remote request keeps its length but gets no data bytes, the form that parseSend()
    // recognises: "< send 123 4 >".
    if (!frame.remoteRequest)
        for (unsigned i = 0; i < frame.dataLength && i < 8; ++i)
        {
            n = std::snprintf(text, sizeof text, " %02X", frame.data[i]);
            out.append(text, static_cast<std::size_t>(n));
        }
    out += " >";
    return out;
}

// Makes text from a peer fit for a one-line message: leading whitespace goes, line breaks and tabs
// become spaces, and other bytes outside printable ASCII become '?'.
std::string quotePeerText(const std::string& text, std::size_t maxLength)
{
    std::string out = "\"";
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r' ||
                                   text[begin] == '\n'))
        ++begin;
    const std::size_t length = text.size() - begin;
    const bool cut = length > maxLength;
    // The dots count towards maxLength: with a limit of 10, a longer text keeps 7 characters and
    // gets "...". At a limit of 3 or less only dots remain.
    const std::size_t kept = cut ? (maxLength > 3 ? maxLength - 3 : 0) : length;
    for (std::size_t i = begin; i < begin + kept; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\r' || c == '\n')
            out += ' ';
        else if (c < 0x20 || c > 0x7E)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    if (cut)
        out.append(std::min<std::size_t>(3, maxLength), '.');
    out += '"';
    return out;
}

bool parseChannel(const std::string& text, int& cuaId)
{
    // Refusing leading zeros gives each adapter one spelling: "can0" is valid, "can01" is not. At
    // most 12 characters leave nine digits, which cannot overflow even a 32-bit long.
    if (text.size() < 4 || text.size() > 12 || text.compare(0, 3, "can") != 0 || (text[3] == '0' && text.size() > 4))
        return false;
    long n = 0;
    for (std::size_t i = 3; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + (text[i] - '0');
    }
    if (n > 1000000)
        return false;
    cuaId = static_cast<int>(n);
    return true;
}

// Accepts PORT alone, which keeps the loopback default, or HOST:PORT. "[::1]:8080" gives host
// "::1" and port 8080.
bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error)
{
    std::string hostPart = "127.0.0.1";
    std::string portPart = text;
    // The last colon separates the port, since an IPv6 host has colons of its own. A bare "::1" is
    // split into ":" and "1", and the colon left in the host part leads to the hint about
    // brackets.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos)
    {
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        // An IPv6 address is written in brackets, so that its colons and the port's are told apart.
        if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']')
            hostPart = hostPart.substr(1, hostPart.size() - 2);
        else if (hostPart.find_first_of("[]:") != std::string::npos)
        {
            error = "write an IPv6 host in brackets, as in [::1]:PORT, not '" + text + "'";
            return false;
        }
        if (hostPart.empty())
        {
            error = "empty host in '" + text + "'";
            return false;
        }
    }
    // At most five digits keep std::stoul from throwing, but still let through values such as
    // 99999, which the range check below refuses.
    if (portPart.empty() || portPart.size() > 5 || portPart.find_first_not_of("0123456789") != std::string::npos)
    {
        error = "bad port in '" + text + "' (expected [HOST:]PORT, PORT 0 to 65535)";
        return false;
    }
    const unsigned long value = std::stoul(portPart);
    if (value > 65535)
    {
        error = "port out of range in '" + text + "'";
        return false;
    }
    host = hostPart;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace SocketCand
