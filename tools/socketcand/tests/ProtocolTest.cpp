/*
 * Feeds fixed texts to the socketcand protocol functions and checks the results, the refusals and
 * their reasons, without opening a socket. The path under test runs from raw bytes through
 * takeMessages, which cuts them into messages and keeps an unfinished one in a MessageStream, to
 * splitWords, and from there to parseFrame or parseSend. formatSend is checked against literal
 * texts and by reading its output back. Most tests walk a table of rows and print the row's text
 * or length on failure. Peer text quoting, channel names and listen addresses are tested on their
 * own at the text level.
 */
#include "socketcand/Protocol.h"

#include "zysensors/CanFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace SocketCand;
using Sensors::makeCanFrame;

// Two remote requests are equal once identifier, flags and length agree, whatever their data bytes
// hold, since such a frame carries no data. Comparing the lengths first lets the loop below use
// a's length for both frames.
bool sameFrame(const _TGENERIC_CAN_FRAME& a, const _TGENERIC_CAN_FRAME& b)
{
    if (a.identifier != b.identifier || a.extendedId != b.extendedId || a.remoteRequest != b.remoteRequest ||
        a.dataLength != b.dataLength)
        return false;
    for (unsigned i = 0; i < a.dataLength && !a.remoteRequest; ++i)
        if (a.data[i] != b.data[i])
            return false;
    return true;
}

// EXPECT_TRUE does not stop the test, so a message that fails to split is reported here and the
// words are returned anyway. Rows meant to be refused by parseFrame or parseSend must therefore
// still be well formed between '<' and '>', or they fail here as well.
std::vector<std::string> wordsOf(const std::string& message)
{
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(splitWords(message, words, error)) << message << ": " << error;
    return words;
}

} // namespace

TEST(SocketcandProtocol, MessagesAreCutAtTheirEndWhateverTheReadsLookLike)
{
    // Servers write several messages per packet, with or without blanks, and TCP cuts them anywhere.
    const struct
    {
        const char* name;
        std::vector<std::string> reads;
        // Blanks before a '<' stay with the message that follows, so "\n  < echo >" is expected
        // with its newline. Removing them is left to splitWords.
        std::vector<std::string> messages;
    } cases[] = {
        {"one per read", {"< hi >", "< ok >"}, {"< hi >", "< ok >"}},
        {"several in one read, no blanks", {"< ok >< frame 1 0.0 >< echo >"}, {"< ok >", "< frame 1 0.0 >", "< echo >"}},
        {"blanks between", {" < ok >\n  < echo >"}, {" < ok >", "\n  < echo >"}},
        {"split inside a message", {"< fra", "me 12", "3 1.5 AA >"}, {"< frame 123 1.5 AA >"}},
        {"split just before the end", {"< ok ", ">"}, {"< ok >"}},
        {"nothing complete", {"< frame 1"}, {}},
    };
    for (const auto& c : cases)
    {
        // The stream carries the unfinished part from one read to the next, so each case needs its
        // own, or "< frame 1" of one case would leak into another.
        MessageStream stream;
        std::vector<std::string> messages;
        // takeMessages appends to messages, which is why two reads with one message each end up as
        // two entries. Its return value is the number of messages dropped for their length, here
        // none.
        for (const std::string& read : c.reads)
            EXPECT_EQ(takeMessages(stream, read.data(), read.size(), messages), 0u) << c.name;
        EXPECT_EQ(messages, c.messages) << c.name;
    }
}

TEST(SocketcandProtocol, AnOverlongMessageIsCountedOnceAndTheNextOneIsReadAgain)
{
    MessageStream stream;
    std::vector<std::string> messages;
    // One byte over the limit and without a '>', so the drop has to be counted as soon as the
    // limit is passed, not when the end arrives.
    const std::string junk(kMaxMessageLength + 1, 'x');
    EXPECT_EQ(takeMessages(stream, junk.data(), junk.size(), messages), 1u);
    EXPECT_EQ(takeMessages(stream, junk.data(), junk.size(), messages), 0u); // the same message goes on
    // The first '>' here only ends the message being dropped, and "< ok >" after it must come out
    // whole. This shows that the stream leaves its dropping state at the next end.
    const std::string rest = "x >< ok >";
    EXPECT_EQ(takeMessages(stream, rest.data(), rest.size(), messages), 0u);
    EXPECT_EQ(messages, std::vector<std::string>{"< ok >"});
}

TEST(SocketcandProtocol, TheLengthLimitKeepsAMessageOf1024BytesAndDropsOneOf1025)
{
    // Each row: the bytes before the closing '>', and whether the message is kept.
    const struct
    {
        std::size_t length;
        bool kept;
    } rows[] = {{kMaxMessageLength - 1, true}, {kMaxMessageLength, true}, {kMaxMessageLength + 1, false}};
    // The rows are built from the constant and would follow it to another value, so the literal
    // pins the limit itself.
    EXPECT_EQ(kMaxMessageLength, 1024u);
    for (const auto& row : rows)
    {
        // The '<' counts towards the length, so body has exactly row.length bytes: for 1024 that
        // is one '<' and 1023 'x'. The closing '>' comes later and is not counted, so the longest
        // message kept is 1025 bytes with it.
        const std::string body = "<" + std::string(row.length - 1, 'x');
        // Whole, and cut into two reads at the limit: the same either way.
        for (const std::size_t cut : {body.size(), std::size_t{1}})
        {
            MessageStream stream;
            std::vector<std::string> messages;
            const std::size_t dropped = takeMessages(stream, body.data(), cut, messages) +
                                        takeMessages(stream, body.data() + cut, body.size() - cut, messages);
            EXPECT_EQ(dropped, row.kept ? 0u : 1u) << row.length;
            // The '>' completes a kept body or ends a dropped one. A dropped body was already
            // counted when it passed the limit, so this call must return 0 in both cases.
            EXPECT_EQ(takeMessages(stream, ">< ok >", 7, messages), 0u);
            const std::vector<std::string> expected =
                row.kept ? std::vector<std::string>{body + ">", "< ok >"} : std::vector<std::string>{"< ok >"};
            EXPECT_EQ(messages, expected) << row.length;
        }
    }
}

TEST(SocketcandProtocol, APeersTextIsQuotedPrintableAndAtMost80Characters)
{
    const struct
    {
        // A std::string and not a char pointer, because one row starts with a zero byte and needs
        // its explicit length of 8. In that row each unprintable byte gives one '?', so the two
        // bytes of a UTF-8 character give two. Tabs and line ends become blanks instead, and
        // leading ones are dropped.
        std::string text;
        std::string quoted;
    } rows[] = {
        {"oops>", "\"oops>\""},
        {"  \r\n< ok >", "\"< ok >\""},
        {"a\r\nb\tc", "\"a  b c\""},
        {std::string("\x00\x1b[2J\x7f\xc3\xa9", 8), "\"??[2J???\""},
        {std::string(80, 'x'), "\"" + std::string(80, 'x') + "\""},
        {std::string(81, 'x'), "\"" + std::string(77, 'x') + "...\""},
        {"", "\"\""},
        {"a~b\x7f", "\"a~b?\""},
        {"   ", "\"\""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(quotePeerText(row.text), row.quoted) << row.text;
    // The limit counts the dots but not the quotes: with 4, one letter and three dots remain, just
    // as 81 characters become 77 and three dots under the default of 80. A limit below three
    // leaves room for dots alone, and text that just fits is not shortened.
    EXPECT_EQ(quotePeerText("abcdef", 4), "\"a...\"");
    EXPECT_EQ(quotePeerText("abcdef", 2), "\"..\"");
    EXPECT_EQ(quotePeerText("ab", 2), "\"ab\"");
}

TEST(SocketcandProtocol, SplitWordsRefusesWhatIsNoMessage)
{
    // In order: no '<', nothing between the brackets, a second '<' inside, blanks only, and no
    // '>'.
    const char* const bad[] = {"ok >", "<  >", "< a < b >", "   ", "< ok"};
    for (const char* message : bad)
    {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(splitWords(message, words, error)) << message;
        EXPECT_FALSE(error.empty()) << message;
    }
    EXPECT_EQ(wordsOf("\r\n<\tframe  123 0.5\t>"), (std::vector<std::string>{"frame", "123", "0.5"}));
}

TEST(SocketcandProtocol, TheLengthLimitHoldsForAMessageThatArrivesWholeWithItsEnd)
{
    // Each row: the bytes before the closing '>', written in one piece with it and the next message.
    const struct
    {
        std::size_t length;
        bool kept;
    } rows[] = {{kMaxMessageLength, true}, {kMaxMessageLength + 1, false}, {3021, false}};
    for (const auto& row : rows)
    {
        // The fixed start has 13 characters and "1 " adds two, so with length - 15 zeros exactly
        // length bytes stand before the first '>'. The limit must hold even though the end is
        // already in the same read, where a search for '>' alone would accept the message.
        const std::string bytes = "< send 123 1 " + std::string(row.length - 15, '0') + "1 >< ok >";
        MessageStream stream;
        std::vector<std::string> messages;
        EXPECT_EQ(takeMessages(stream, bytes.data(), bytes.size(), messages), row.kept ? 0u : 1u) << row.length;
        EXPECT_EQ(messages.size(), row.kept ? 2u : 1u) << row.length;
        EXPECT_EQ(messages.back(), "< ok >") << row.length;
    }
}

TEST(SocketcandProtocol, FramesAsServersWriteThem)
{
    // Each row: the message, whether it is read, the frame and its time in microseconds.
    const struct
    {
        const char* message;
        bool ok;
        // The number of digits selects the format, not the value: "00000001" is an extended frame
        // with identifier 1, while "0" is a standard one. In refused rows the empty frame and the
        // zero time are fillers that are not compared.
        _TGENERIC_CAN_FRAME frame;
        // The fraction counts from the left, as decimals do: 2.05 is 2 seconds and 050000
        // microseconds, so 2050000, whereas reading "05" as a number would give 2000005.
        std::uint64_t micros;
    } cases[] = {
        {"< frame 123 1700000000.123456 11223344 >", true, makeCanFrame(0x123, false, {0x11, 0x22, 0x33, 0x44}),
         1700000000123456u},
        {"< frame 7FF 0.000000 0102030405060708 >", true, makeCanFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}), 0},
        {"< frame 1FFFFFFF 1.0 aa >", true, makeCanFrame(0x1FFFFFFF, true, {0xAA}), 1000000},
        {"< frame 00000001 1.0 >", true, makeCanFrame(1, true, {}), 1000000}, // no data word at all
        {"< frame 0 1.0 >", true, makeCanFrame(0, false, {}), 1000000},
        {"< frame 0 7 >", true, makeCanFrame(0, false, {}), 7000000},        // whole seconds
        {"< frame 0 2.05 >", true, makeCanFrame(0, false, {}), 2050000},     // the fraction is not microseconds
        {"< frame 0 2.000001 >", true, makeCanFrame(0, false, {}), 2000001},
        {"< frame 0 999999999999.999999 >", true, makeCanFrame(0, false, {}), 999999999999999999u},
        {"< frame 800 1.0 00 >", false, {}, 0},             // above 11 bits in the short form
        {"< frame 20000000 1.0 00 >", false, {}, 0},        // above 29 bits
        {"< frame 123 1.0 ABC >", false, {}, 0},            // half a byte
        {"< frame 123 1.0 010203040506070809 >", false, {}, 0}, // nine bytes
        {"< frame 123 1.0 GG >", false, {}, 0},
        {"< frame 123 >", false, {}, 0},
        {"< frame 123 1.0 00 extra >", false, {}, 0},
    };
    for (const auto& c : cases)
    {
        _TGENERIC_CAN_FRAME frame;
        // A value that no row expects, so that a write to micros by a refused frame shows up
        // below.
        std::uint64_t micros = 12345;
        std::string error;
        EXPECT_EQ(parseFrame(wordsOf(c.message), frame, micros, error), c.ok) << c.message << ": " << error;
        if (c.ok)
        {
            EXPECT_TRUE(sameFrame(frame, c.frame)) << c.message;
            EXPECT_EQ(micros, c.micros) << c.message;
        }
        else
            EXPECT_EQ(micros, 12345u) << c.message << ": a refused frame leaves the time as it was";
    }
}

TEST(SocketcandProtocol, WhatTheClientSendsTheServerReadsBack)
{
    // Both ends share the parser, so the round trip shows that the client writes what socketcand reads.
    const _TGENERIC_CAN_FRAME frames[] = {
        makeCanFrame(0x123, false, {0xDE, 0xAD}),       makeCanFrame(0x7FF, false, {}),
        makeCanFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}), makeCanFrame(0x1, true, {}),
        makeCanFrame(0x321, false, {0, 0, 0}, true),    makeCanFrame(0x18FF0001, true, {0, 0, 0, 0}, true),
    };
    // These literals fix the text itself, which a round trip cannot do if writer and reader share
    // a mistake. Standard identifiers take three digits and extended ones eight, and a remote
    // request gives its length without data bytes.
    EXPECT_EQ(formatSend(frames[0]), "< send 123 2 DE AD >");
    EXPECT_EQ(formatSend(frames[3]), "< send 00000001 0 >");
    EXPECT_EQ(formatSend(frames[4]), "< send 321 3 >");
    for (const auto& sent : frames)
    {
        _TGENERIC_CAN_FRAME read;
        std::string error;
        // ASSERT ends the test here, because read holds no usable frame to compare after a
        // refusal. A length of 0 without bytes is read as a data frame, so the remote requests in
        // the list have lengths above zero.
        ASSERT_TRUE(parseSend(wordsOf(formatSend(sent)), read, error)) << formatSend(sent) << ": " << error;
        EXPECT_TRUE(sameFrame(read, sent)) << formatSend(sent);
    }
}

TEST(SocketcandProtocol, SendsAreReadOrRefusedWithTheirReason)
{
    // Each row: a "send" message, and either the frame it gives or the reason it is refused.
    const struct
    {
        // A length is one digit from 0 to 8, so "9", "A" and "001" are refused. Data words have
        // one or two hex digits, and their count must match the length. No data words at all with
        // a length above zero means a remote request, so "< send 123 1 >" is accepted while "<
        // send 123 2 01 >" is not.
        const char* message;
        const char* error; // null: accepted
        _TGENERIC_CAN_FRAME frame;
    } rows[] = {
        {"< send >", "send needs an identifier and a length", {}},
        {"< send 123 >", "send needs an identifier and a length", {}},
        {"< send 12G 0 >", "bad identifier", {}},
        {"< send 123456789 0 >", "bad identifier", {}}, // nine digits
        {"< send 800 0 >", "identifier out of range", {}},
        {"< send 20000000 0 >", "identifier out of range", {}},
        {"< send 7FF 0 >", nullptr, makeCanFrame(0x7FF, false, {})},
        {"< send 1FFFFFFF 0 >", nullptr, makeCanFrame(0x1FFFFFFF, true, {})},
        {"< send 00000800 0 >", nullptr, makeCanFrame(0x800, true, {})},
        {"< send 199 1 9F >", nullptr, makeCanFrame(0x199, false, {0x9F})},
        {"< send 1ff 2 ff a0 >", nullptr, makeCanFrame(0x1FF, false, {0xFF, 0xA0})},
        {"< send 123 9 >", "bad length", {}},
        {"< send 123 A >", "bad length", {}}, // ten, in hex
        {"< send 123 8 1 2 3 4 5 6 7 8 9 >", "length does not match the data", {}},
        {"< send 123 001 >", "bad length", {}},
        {"< send 123 x >", "bad length", {}},
        {"< send 123 1 >", nullptr, makeCanFrame(0x123, false, {0}, true)}, // a remote request of length 1
        {"< send 123 8 >", nullptr, makeCanFrame(0x123, false, {0, 0, 0, 0, 0, 0, 0, 0}, true)},
        {"< send 123 0 >", nullptr, makeCanFrame(0x123, false, {})},
        {"< send 123 2 01 >", "length does not match the data", {}},
        {"< send 123 1 01 02 >", "length does not match the data", {}},
        {"< send 123 1 GG >", "bad data byte", {}},
        {"< send 123 1 001 >", "bad data byte", {}},
        {"< send 123 8 1 2 3 4 5 6 7 8 >", nullptr, makeCanFrame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8})},
    };
    for (const auto& row : rows)
    {
        // Filled with an identifier that no row uses, so that the check after a refusal can tell
        // an untouched frame from one written halfway.
        _TGENERIC_CAN_FRAME frame = makeCanFrame(0x555, true, {0x55});
        std::string error;
        const bool ok = parseSend(wordsOf(row.message), frame, error);
        EXPECT_EQ(ok, row.error == nullptr) << row.message << ": " << error;
        if (row.error)
        {
            EXPECT_EQ(error, row.error) << row.message;
            EXPECT_EQ(frame.identifier, 0x555u) << row.message << ": a refused message leaves the frame as it was";
        }
        else
            EXPECT_TRUE(sameFrame(frame, row.frame)) << row.message;
    }
}

TEST(SocketcandProtocol, FramesAreReadOrRefusedWithTheirReason)
{
    const struct
    {
        const char* message;
        // Each row breaks one rule, so the expected reason does not depend on the order of the
        // parser's checks. A time needs digits before the point, and one to six after it if there
        // is a point. Twelve digits of seconds are accepted in the test above and thirteen refused
        // here. Signs, exponents, "NaN" and "inf" are refused too, though a general floating-point
        // reader such as strtod takes them.
        const char* error;
    } rows[] = {
        {"< frame 123 >", "frame needs an identifier, a time and the data"},
        {"< frame 123 1.0 00 xx >", "frame needs an identifier, a time and the data"},
        {"< frame 12G 1.0 00 >", "bad identifier"},
        {"< frame 800 1.0 00 >", "identifier out of range"},
        {"< frame 123 1.0 ABC >", "bad data"},
        {"< frame 123 1.0 010203040506070809 >", "bad data"},
        {"< frame 123 1.0 0G >", "bad data"},
        {"< frame 123 NaN 00 >", "bad time"},
        {"< frame 123 inf 00 >", "bad time"},
        {"< frame 123 -1.5 00 >", "bad time"},
        {"< frame 123 1e400 00 >", "bad time"},
        {"< frame 123 123456789012345678901234567890 00 >", "bad time"},
        {"< frame 123 abc 00 >", "bad time"},
        {"< frame 123 1. 00 >", "bad time"},
        {"< frame 123 .5 00 >", "bad time"},
        {"< frame 123 1.1234567 00 >", "bad time"},
        {"< frame 123 1.2.3 00 >", "bad time"},
        {"< frame 123 1234567890123.0 00 >", "bad time"}, // thirteen digits of seconds
        {"< frame 123 1.+1 00 >", "bad time"},
        {"< frame 123 +1.1 00 >", "bad time"},
        {"< frame 123 1.5x 00 >", "bad time"},
    };
    for (const auto& row : rows)
    {
        _TGENERIC_CAN_FRAME frame;
        std::uint64_t micros = 0;
        std::string error;
        EXPECT_FALSE(parseFrame(wordsOf(row.message), frame, micros, error)) << row.message;
        EXPECT_EQ(error, row.error) << row.message;
    }
}

TEST(SocketcandProtocol, SplitWordsFindsTheWordsWithOrWithoutBlanksAndStartsAfresh)
{
    EXPECT_EQ(wordsOf("<ok>"), std::vector<std::string>{"ok"});
    EXPECT_EQ(wordsOf("<send 1 0>"), (std::vector<std::string>{"send", "1", "0"}));
    // Old content must be replaced, not extended: splitWords starts afresh where takeMessages
    // appends.
    std::vector<std::string> words{"left", "over"};
    std::string error;
    ASSERT_TRUE(splitWords("< echo >", words, error));
    EXPECT_EQ(words, std::vector<std::string>{"echo"});
    // words still holds "echo" from the call before, so the empty check below shows that a refusal
    // clears it too. Brackets with nothing inside have their own reason, apart from the one for a
    // missing bracket.
    EXPECT_FALSE(splitWords("<  >", words, error));
    EXPECT_EQ(error, "empty message");
    EXPECT_TRUE(words.empty());
    EXPECT_FALSE(splitWords("ok >", words, error));
    EXPECT_EQ(error, "malformed message");
}

TEST(SocketcandProtocol, AnOverlongMessageHoldsNoMoreThanTheLimitWhileItIsThrownAway)
{
    MessageStream stream;
    std::vector<std::string> messages;
    // Three rounds bring 9216 bytes without a '>', all one message. If the stream kept what it
    // drops, a peer that never ends its message could make pending grow without bound.
    const std::string junk(3 * kMaxMessageLength, 'x');
    for (int i = 0; i < 3; ++i)
    {
        takeMessages(stream, junk.data(), junk.size(), messages);
        EXPECT_LE(stream.pending.size(), kMaxMessageLength) << i;
    }
    EXPECT_TRUE(messages.empty());
}

TEST(SocketcandProtocol, FormatSendWritesAtMostEightBytesWhateverTheLengthSays)
{
    _TGENERIC_CAN_FRAME frame = makeCanFrame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8});
    // A length above eight must be written as 8 and followed by eight bytes. Following dataLength
    // would read past the data of a classic CAN frame and give a text that parseSend refuses as a
    // bad length.
    frame.dataLength = 12;
    EXPECT_EQ(formatSend(frame), "< send 123 8 01 02 03 04 05 06 07 08 >");
    // Only the flag changes, and the same identifier goes from three digits to eight. Were the
    // width taken from the value, the reader would take this frame for a standard one.
    frame.extendedId = 1;
    EXPECT_EQ(formatSend(frame), "< send 00000123 8 01 02 03 04 05 06 07 08 >");
    frame.dataLength = 9;
    EXPECT_EQ(formatSend(frame), "< send 00000123 8 01 02 03 04 05 06 07 08 >");
    frame.extendedId = 0;
    EXPECT_EQ(formatSend(frame), "< send 123 8 01 02 03 04 05 06 07 08 >");
    frame.extendedId = 1;
    frame.dataLength = 8;
    EXPECT_EQ(formatSend(frame), "< send 00000123 8 01 02 03 04 05 06 07 08 >");
    // The length is limited for a remote request as well, although no data bytes follow it.
    frame.remoteRequest = 1;
    frame.dataLength = 12;
    EXPECT_EQ(formatSend(frame), "< send 00000123 8 >");
    // Identifiers too large for their format still come out within the range that the reader
    // accepts, 29 bits for extended and 11 bits for standard.
    EXPECT_EQ(formatSend(makeCanFrame(0xFFFFFFFF, true, {})), "< send 1FFFFFFF 0 >");
    EXPECT_EQ(formatSend(makeCanFrame(0xFFFF, false, {})), "< send 7FF 0 >");
}

TEST(SocketcandProtocol, ChannelNamesAreCanAndADecimalNumber)
{
    const struct
    {
        const char* text;
        bool ok;
        // Numbers up to 1000000 are taken and 1000001 is refused. "can0" is valid but "can01" is
        // not, so each channel has one spelling, and "can12345678901" would not even fit a 32-bit
        // int.
        int cua;
    } rows[] = {
        {"can0", true, 0},     {"can1", true, 1},          {"can12", true, 12},    {"can1000000", true, 1000000},
        {"can1000001", false, 0}, {"can", false, 0},       {"can01", false, 0},    {"vcan0", false, 0},
        {"can1x", false, 0},   {"can999999999", false, 0}, {"CAN1", false, 0},     {"can12345678901", false, 0},
    };
    for (const auto& row : rows)
    {
        // Since 0 is a valid channel number, -1 marks the untouched value that a refusal must
        // leave behind.
        int cua = -1;
        EXPECT_EQ(parseChannel(row.text, cua), row.ok) << row.text;
        EXPECT_EQ(cua, row.ok ? row.cua : -1) << row.text;
    }
}

TEST(ListenAddress, ParsesHostAndPortOrRefusesWithAReason)
{
    // Which "[HOST:]PORT" texts are taken, and what they give.
    struct Case
    {
        const char* text;
        bool ok;
        const char* host;
        // Port 0 is accepted, and a port without a host gives 127.0.0.1. An IPv6 host needs
        // brackets, which are removed from the result, because in "::1:80" the colon before the
        // port cannot be told from those of the address.
        std::uint16_t port;
    };
    const Case cases[] = {
        {"29536", true, "127.0.0.1", 29536},  {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535}, {"localhost:7", true, "localhost", 7},
        {"", false, "", 0},                     {"65536", false, "", 0},
        {"host:", false, "", 0},                {":80", false, "", 0},
        {"12x", false, "", 0},                  {"-1", false, "", 0},
        {"127.0.0.1:99999999999", false, "", 0},
        {"[::1]:29536", true, "::1", 29536},   {"[::]:0", true, "::", 0},
        {"::1:80", false, "", 0},               {"[::1]", false, "", 0},
        {"[]:80", false, "", 0},                {"[::1:80", false, "", 0},
        {"012345", false, "", 0}, // six digits, though below 65536
    };
    for (const Case& c : cases)
    {
        // Neither start value is expected by a row, so an accepted text passes only if both host
        // and port are really written.
        std::string host = "unchanged", error;
        std::uint16_t port = 1;
        EXPECT_EQ(SocketCand::parseListenAddress(c.text, host, port, error), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
        else
        {
            EXPECT_FALSE(error.empty()) << c.text;
            // The reason must stay on one line.
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.text;
        }
    }
    // Empty brackets are an empty host, not an unbracketed IPv6 one.
    std::string host, error;
    std::uint16_t port = 0;
    EXPECT_FALSE(SocketCand::parseListenAddress("[]:80", host, port, error));
    // The exact text matters here, since the table above only asks for some reason and would also
    // pass with the one for a different mistake.
    EXPECT_EQ(error, "empty host in '[]:80'");
}
