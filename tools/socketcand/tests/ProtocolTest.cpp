#include "socketcand/Protocol.h"

#include "zysensors/CanFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace SocketCand;
using Sensors::makeCanFrame;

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
        MessageStream stream;
        std::vector<std::string> messages;
        for (const std::string& read : c.reads)
            EXPECT_EQ(takeMessages(stream, read.data(), read.size(), messages), 0u) << c.name;
        EXPECT_EQ(messages, c.messages) << c.name;
    }
}

TEST(SocketcandProtocol, AnOverlongMessageIsCountedOnceAndTheNextOneIsReadAgain)
{
    MessageStream stream;
    std::vector<std::string> messages;
    const std::string junk(MAX_MESSAGE_LENGTH + 1, 'x');
    EXPECT_EQ(takeMessages(stream, junk.data(), junk.size(), messages), 1u);
    EXPECT_EQ(takeMessages(stream, junk.data(), junk.size(), messages), 0u); // the same message goes on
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
    } rows[] = {{MAX_MESSAGE_LENGTH - 1, true}, {MAX_MESSAGE_LENGTH, true}, {MAX_MESSAGE_LENGTH + 1, false}};
    EXPECT_EQ(MAX_MESSAGE_LENGTH, 1024u);
    for (const auto& row : rows)
    {
        const std::string body = "<" + std::string(row.length - 1, 'x');
        // Whole, and cut into two reads at the limit: the same either way.
        for (const std::size_t cut : {body.size(), std::size_t{1}})
        {
            MessageStream stream;
            std::vector<std::string> messages;
            const std::size_t dropped = takeMessages(stream, body.data(), cut, messages) +
                                        takeMessages(stream, body.data() + cut, body.size() - cut, messages);
            EXPECT_EQ(dropped, row.kept ? 0u : 1u) << row.length;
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
    };
    for (const auto& row : rows)
        EXPECT_EQ(quotePeerText(row.text), row.quoted) << row.text;
    EXPECT_EQ(quotePeerText("abcdef", 4), "\"a...\"");
    EXPECT_EQ(quotePeerText("abcdef", 2), "\"..\"");
    EXPECT_EQ(quotePeerText("ab", 2), "\"ab\"");
}

TEST(SocketcandProtocol, SplitWordsRefusesWhatIsNoMessage)
{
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

TEST(SocketcandProtocol, FramesAsServersWriteThem)
{
    const struct
    {
        const char* message;
        bool ok;
        _TGENERIC_CAN_FRAME frame;
    } cases[] = {
        {"< frame 123 1700000000.123456 11223344 >", true, makeCanFrame(0x123, false, {0x11, 0x22, 0x33, 0x44})},
        {"< frame 7FF 0.000000 0102030405060708 >", true, makeCanFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"< frame 1FFFFFFF 1.0 aa >", true, makeCanFrame(0x1FFFFFFF, true, {0xAA})},
        {"< frame 00000001 1.0 >", true, makeCanFrame(1, true, {})}, // no data word at all
        {"< frame 0 1.0 >", true, makeCanFrame(0, false, {})},
        {"< frame 800 1.0 00 >", false, {}},             // above 11 bits in the short form
        {"< frame 20000000 1.0 00 >", false, {}},        // above 29 bits
        {"< frame 123 1.0 ABC >", false, {}},            // half a byte
        {"< frame 123 1.0 010203040506070809 >", false, {}}, // nine bytes
        {"< frame 123 1.0 GG >", false, {}},
        {"< frame 123 >", false, {}},
        {"< frame 123 1.0 00 extra >", false, {}},
    };
    for (const auto& c : cases)
    {
        _TGENERIC_CAN_FRAME frame;
        std::string error;
        EXPECT_EQ(parseFrame(wordsOf(c.message), frame, error), c.ok) << c.message << ": " << error;
        if (c.ok)
        {
            EXPECT_TRUE(sameFrame(frame, c.frame)) << c.message;
        }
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
    EXPECT_EQ(formatSend(frames[0]), "< send 123 2 DE AD >");
    EXPECT_EQ(formatSend(frames[3]), "< send 00000001 0 >");
    EXPECT_EQ(formatSend(frames[4]), "< send 321 3 >");
    for (const auto& sent : frames)
    {
        _TGENERIC_CAN_FRAME read;
        std::string error;
        ASSERT_TRUE(parseSend(wordsOf(formatSend(sent)), read, error)) << formatSend(sent) << ": " << error;
        EXPECT_TRUE(sameFrame(read, sent)) << formatSend(sent);
    }
}
