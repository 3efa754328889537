#pragma once

#include "zysensors/CanFrame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The socketcand protocol as plain functions from bytes to messages and from
// messages to frames, shared by the server and the client so that both ends read
// the protocol the same way and it can be tested without a socket.
namespace SocketCand {

// A message longer than this without its closing '>' is thrown away.
constexpr std::size_t kMaxMessageLength = 1024;

// The time the state machines of both ends are given; tests pass it by hand.
using SessionClock = std::chrono::steady_clock;
using SessionTime = SessionClock::time_point;

// Bytes received so far that do not yet end a message.
struct MessageStream
{
    std::string pending;
    bool discarding = false; // the rest of an over-long message, up to its '>', is thrown away
};

// Appends to `messages` every message that the bytes complete ("< ... >", with
// whatever blanks came before it), in order. Returns the number of over-long
// messages begun in these bytes, which are dropped.
std::size_t takeMessages(MessageStream& stream, const char* data, std::size_t size,
                         std::vector<std::string>& messages);

// The words between '<' and '>'; false with a reason when the message is not one.
bool splitWords(const std::string& message, std::vector<std::string>& words, std::string& error);

// "send ID LEN B0 ..." in hex; an 8-digit ID is a 29-bit one.
bool parseSend(const std::vector<std::string>& words, _TGENERIC_CAN_FRAME& frame, std::string& error);
// "frame ID SECONDS.MICROSECONDS HEXDATA" as socketcand servers write it; `micros`
// is the frame's time in microseconds since the epoch. A frame without data bytes
// carries no remote flag in this form and is read as data.
bool parseFrame(const std::vector<std::string>& words, _TGENERIC_CAN_FRAME& frame, std::uint64_t& micros,
                std::string& error);
// "< send ID LEN B0 ... >"; a remote frame as its length without data bytes.
std::string formatSend(const _TGENERIC_CAN_FRAME& frame);

// What a peer said, fit for a one-line report: in double quotes, blanks at its
// start dropped, line breaks and tabs as blanks, any other byte that is not
// printable ASCII as '?', and at most `maxLength` characters between the quotes
// (the last three "..." when it was cut).
std::string quotePeerText(const std::string& text, std::size_t maxLength = 80);

// "can2", not "can02" nor "can": the adapter number of a channel name.
bool parseChannel(const std::string& text, int& cuaId);

// "[HOST:]PORT" -> host/port, an IPv6 host in brackets; false with a one-line reason.
bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error);

} // namespace SocketCand
