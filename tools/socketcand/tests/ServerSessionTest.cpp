#include "socketcand/ServerSession.h"

#include "zysensors/CanFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace SocketCand;
using Sensors::makeCanFrame;

const SessionTime kStart = SessionTime() + 1000s;

// One client of the server in manual time: adapter 1 is served, no other.
class ServerSessionTest : public testing::Test
{
protected:
    ServerSessionTest() { options.firstFrameDelay = 250ms; }

    ServerSession& session()
    {
        if (!mSession)
            mSession = std::make_unique<ServerSession>(
                "127.0.0.1:4242", [this](int cua) { lookedUp.push_back(cua); return cua == 1; }, options, kStart);
        return *mSession;
    }
    // What the client would read: the output, taken as written.
    std::string take(SessionTime now = kStart)
    {
        std::string text = session().output();
        session().wrote(text.size(), now);
        return text;
    }
    ServerSessionEvents say(const std::string& text, SessionTime now = kStart)
    {
        ServerSessionEvents events;
        session().receive(text.data(), text.size(), now, events);
        return events;
    }
    // Greeted, channel can1 open, raw mode, all replies taken.
    void toRawMode(SessionTime now = kStart)
    {
        EXPECT_EQ(take(), "< hi >");
        say("< open can1 >", now);
        EXPECT_EQ(take(), "< ok >");
        EXPECT_TRUE(say("< rawmode >", now).subscribe);
        EXPECT_EQ(take(), "< ok >");
    }

    ServerSessionOptions options;
    std::vector<int> lookedUp;

private:
    std::unique_ptr<ServerSession> mSession;
};

// The message as a reader sees it: without the blanks of the raw-mode layout.
std::string trimmed(const std::string& block)
{
    std::string text = block.substr(block.find('<'));
    const std::size_t last = text.find_last_not_of(" >");
    return text.substr(0, last + 1) + " >";
}

} // namespace

TEST_F(ServerSessionTest, TheHandshakeAnswersEachStepAndAsksForTheSubscriptionOnce)
{
    EXPECT_EQ(take(), "< hi >");
    const auto opened = say("< open can1 >");
    EXPECT_FALSE(opened.subscribe);
    EXPECT_EQ(lookedUp, std::vector<int>{1});
    EXPECT_EQ(session().stage(), ServerSession::Stage::ChannelOpen);
    EXPECT_EQ(session().channel(), 1);
    EXPECT_EQ(take(), "< ok >");
    const auto raw = say("< rawmode >");
    EXPECT_TRUE(raw.subscribe);
    EXPECT_EQ(raw.malformed, 0u);
    EXPECT_EQ(session().stage(), ServerSession::Stage::Raw);
    // The "< ok >" to rawmode goes out as the handshake's replies do, not in the raw-mode layout.
    EXPECT_EQ(take(), "< ok >");
    EXPECT_FALSE(say("< rawmode >").subscribe);
    EXPECT_EQ(trimmed(take()), "< error already in rawmode >");
}

TEST_F(ServerSessionTest, RequestsOutOfOrderOrUnknownGetOneErrorEach)
{
    // Each row: what the client says in a stage, and the error it gets.
    EXPECT_EQ(take(), "< hi >");
    const struct
    {
        const char* request;
        const char* reply;
    } beforeOpen[] = {
        {"< rawmode >", "< error no channel open >"},
        {"< send 123 0 >", "< error send needs rawmode >"},
        {"< open can9 >", "< error channel can9 is not served >"},
        {"< open can01 >", "< error bad channel name can01 >"},
        {"< open >", "< error open needs a channel (canN) >"},
        {"< bcmmode >", "< error unknown command bcmmode >"},
        {"oops>", "< error malformed message >"},
        {"< echo now >", "< error unknown command echo >"},
        {"< open can1 can2 >", "< error unknown command open >"},
        {"< rawmode now >", "< error unknown command rawmode >"},
        {"< echo >", "< echo >"},
    };
    std::uint64_t malformed = 0;
    for (const auto& row : beforeOpen)
    {
        malformed += say(row.request).malformed;
        EXPECT_EQ(take(), row.reply) << row.request;
    }
    EXPECT_EQ(malformed, 10u);
    say("< open can1 >");
    EXPECT_EQ(take(), "< ok >");
    EXPECT_EQ(say("< open can1 >").malformed, 1u);
    EXPECT_EQ(take(), "< error a channel is already open >");
}

TEST_F(ServerSessionTest, SendsInRawModeBecomeFramesForTheBusInOrder)
{
    toRawMode();
    const auto events = say("< send 123 2 AA BB >< send 1F20005B 0 >< send 800 0 >< send 7FF 1 01 >");
    ASSERT_EQ(events.framesToBus.size(), 3u);
    EXPECT_EQ(events.framesToBus[0].identifier, 0x123u);
    EXPECT_EQ(events.framesToBus[0].data[1], 0xBB);
    EXPECT_EQ(events.framesToBus[1].extendedId, 1);
    EXPECT_EQ(events.framesToBus[2].identifier, 0x7FFu);
    EXPECT_EQ(events.malformed, 1u);
    EXPECT_EQ(trimmed(take()), "< error identifier out of range >");
}

TEST_F(ServerSessionTest, FramesWaitForTheFirstFrameDelayAndTheLowWaterMark)
{
    toRawMode();
    EXPECT_FALSE(session().wantsFrames(kStart + 249ms));
    EXPECT_EQ(session().nextDeadline(kStart + 249ms), kStart + 250ms);
    EXPECT_TRUE(session().wantsFrames(kStart + 250ms));
    EXPECT_EQ(session().nextDeadline(kStart + 250ms), SessionTime::max());
    // Frames in the raw-mode layout: a blank, the message, blanks to a whole 64-byte block.
    session().addFrame(1700000000123456u, makeCanFrame(0x1F10005B, true, {1, 2, 3, 4, 5, 6, 7, 8}));
    const std::string frame = session().output();
    ASSERT_EQ(frame.size(), 64u);
    EXPECT_EQ(frame.rfind(" < frame 1F10005B 1700000000.123456 0102030405060708 ", 0), 0u) << frame;
    EXPECT_EQ(frame.back(), '>');
    // Up to the low-water mark of output waiting, and not at it.
    while (session().output().size() < ServerSession::kOutputLowWater)
        session().addFrame(1, makeCanFrame(0x001, false, {}));
    EXPECT_EQ(session().output().size(), ServerSession::kOutputLowWater);
    EXPECT_FALSE(session().wantsFrames(kStart + 1s));
    session().wrote(1, kStart);
    EXPECT_TRUE(session().wantsFrames(kStart + 1s));
}

TEST_F(ServerSessionTest, AClientNotInRawModeTenSecondsAfterItsGreetingIsClosed)
{
    // The deadline counts from "< hi >", whatever the client said meanwhile.
    EXPECT_EQ(session().nextDeadline(kStart), kStart + 10s);
    take();
    say("< open can1 >", kStart + 9s);
    take();
    ServerSessionEvents events;
    session().tick(kStart + 10s - 1ms, events);
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::None);
    EXPECT_TRUE(events.records.empty());
    session().tick(kStart + 10s, events);
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::NoRawMode);
    EXPECT_EQ(session().output(), "< error no rawmode within 10 s >");
    ASSERT_EQ(events.records.size(), 1u);
    EXPECT_EQ(events.records[0],
              "socketcand: closed the client 127.0.0.1:4242, which did not reach raw mode within 10 s");
    // Once closed, it says and asks nothing more.
    EXPECT_TRUE(say("< rawmode >", kStart + 10s).framesToBus.empty());
    EXPECT_FALSE(session().wantsInput());
    EXPECT_EQ(session().nextDeadline(kStart + 10s), SessionTime::max());
    session().tick(kStart + 20s, events);
    EXPECT_EQ(events.records.size(), 1u);
}

TEST_F(ServerSessionTest, AClientInRawModeHasNoDeadline)
{
    toRawMode(kStart + 9s);
    ServerSessionEvents events;
    session().tick(kStart + 1h, events);
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::None);
    EXPECT_TRUE(events.records.empty());
}

TEST(ServerSessionDeadline, TheDeadlineIsAnOptionSaidInSecondsOrMilliseconds)
{
    const struct
    {
        std::chrono::milliseconds deadline;
        const char* reply;
    } rows[] = {{3s, "< hi >< error no rawmode within 3 s >"}, {300ms, "< hi >< error no rawmode within 300 ms >"}};
    for (const auto& row : rows)
    {
        ServerSessionOptions options;
        options.rawModeDeadline = row.deadline;
        ServerSession session("peer", nullptr, options, kStart);
        ServerSessionEvents events;
        session.tick(kStart + row.deadline - 1ms, events);
        EXPECT_EQ(session.closeReason(), ServerSession::CloseReason::None);
        session.tick(kStart + row.deadline, events);
        EXPECT_EQ(session.output(), row.reply);
    }
}

TEST_F(ServerSessionTest, AClientThatEndsItsInputBeforeRawModeIsClosedOnceItsRepliesAreOut)
{
    say("< echo >");
    session().inputEnded();
    EXPECT_FALSE(session().wantsInput());
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::None);
    EXPECT_EQ(take(), "< hi >< echo >");
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::Finished);
}

TEST_F(ServerSessionTest, AClientThatEndsItsInputWithAllItsRepliesTakenIsClosedAtOnce)
{
    take();
    session().inputEnded();
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::Finished);
    EXPECT_TRUE(session().output().empty());
}

TEST(ServerSessionFrames, FramesAreWrittenAsSocketcandWritesThem)
{
    // Each row: a frame, the wall-clock time it went on the bus, and the message without its padding.
    _TGENERIC_CAN_FRAME remote = makeCanFrame(0x123, false, {1, 2});
    remote.remoteRequest = 1;
    _TGENERIC_CAN_FRAME tooLong = makeCanFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.dataLength = 9;
    const struct
    {
        _TGENERIC_CAN_FRAME frame;
        std::uint64_t micros;
        const char* message;
    } rows[] = {
        {makeCanFrame(0x123, false, {0x1F, 0xA5}), 1234567, "< frame 123 1.234567 1FA5 >"},
        {makeCanFrame(0xFFF, false, {}), 5, "< frame 7FF 0.000005 >"},
        {makeCanFrame(0xFFFFFFFF, true, {0xF0}), 1999999, "< frame 1FFFFFFF 1.999999 F0 >"},
        {remote, 1000000, "< frame 123 1.000000 >"},
        {tooLong, 0, "< frame 7FF 0.000000 0102030405060708 >"},
    };
    for (const auto& row : rows)
    {
        ServerSessionOptions options;
        options.firstFrameDelay = 0ms;
        ServerSession session("peer", [](int) { return true; }, options, kStart);
        session.wrote(session.output().size(), kStart);
        session.addFrame(row.micros, row.frame);
        EXPECT_EQ(trimmed(session.output()), row.message);
        EXPECT_EQ(session.output().size(), 64u);
    }
}

TEST_F(ServerSessionTest, AClientThatEndsItsInputInRawModeKeepsGettingFramesAfterOneBlankBlock)
{
    toRawMode();
    session().inputEnded();
    session().inputEnded();
    // Blanks only: whitespace between messages for a reader, a reset from a peer that has gone.
    EXPECT_EQ(session().output(), std::string(ServerSession::kMessageGrid, ' '));
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::None);
    take();
    EXPECT_EQ(session().closeReason(), ServerSession::CloseReason::None);
    EXPECT_TRUE(session().wantsFrames(kStart + 1s));
    // What comes after the end is not read.
    EXPECT_TRUE(say("< send 123 0 >").framesToBus.empty());
}

TEST(ServerSessionLimit, TheOutputLimitItselfIsKeptAndOneByteMoreCloses)
{
    // Each row: the limit, the echoes asked without reading, whether the client is closed.
    const struct
    {
        std::size_t limit;
        std::size_t echoes;
        bool closed;
    } rows[] = {
        {6 + 8 * 8, 8, false}, // "< hi >" and eight "< echo >" exactly at the limit
        {6 + 8 * 8 - 1, 8, true},
        {6 + 8 * 8, 9, true},
    };
    for (const auto& row : rows)
    {
        ServerSessionOptions options;
        options.outputLimit = row.limit;
        ServerSession session("peer", nullptr, options, kStart);
        std::string asked;
        for (std::size_t i = 0; i < row.echoes; ++i)
            asked += "< echo >";
        ServerSessionEvents events;
        session.receive(asked.data(), asked.size(), kStart, events);
        EXPECT_EQ(session.closeReason() == ServerSession::CloseReason::NotReading, row.closed)
            << row.limit << " " << row.echoes;
    }
}

TEST(ServerSessionLimit, RefusedFramesBeyondTheOutputLimitCloseTheClient)
{
    // Before raw mode a refusal's reply is its 35 bytes without padding.
    ServerSessionOptions options;
    options.outputLimit = 6 + 2 * 35;
    ServerSession session("peer", nullptr, options, kStart);
    session.busRefused(2);
    EXPECT_EQ(session.closeReason(), ServerSession::CloseReason::None);
    session.busRefused(1);
    EXPECT_EQ(session.closeReason(), ServerSession::CloseReason::NotReading);
    // Nothing more is added once closed.
    const std::size_t size = session.output().size();
    session.busRefused(5);
    EXPECT_EQ(session.output().size(), size);
}

TEST(ServerSessionLimit, AtTheDropLimitAClientIsClosedAsOneThatDoesNotRead)
{
    // Each row: the limit and the frames dropped for the client so far.
    const struct
    {
        std::uint64_t limit;
        std::uint64_t dropped;
        bool closed;
    } rows[] = {{5, 0, false}, {5, 4, false}, {5, 5, true}, {5, 6, true}, {0, 0, false}, {0, 1, true}};
    for (const auto& row : rows)
    {
        ServerSessionOptions options;
        options.dropLimit = row.limit;
        ServerSession session("peer", nullptr, options, kStart);
        session.framesDropped(row.dropped);
        EXPECT_EQ(session.closeReason() == ServerSession::CloseReason::NotReading, row.closed)
            << row.limit << " " << row.dropped;
        EXPECT_EQ(session.framesDropped(), row.dropped);
    }
}

TEST(ServerSessionLimit, AClientBeyondTheClientLimitIsToldSoAndClosed)
{
    ServerSession session("peer", [](int) { return true; }, ServerSessionOptions(), kStart, true);
    EXPECT_EQ(session.output(), "< error too many clients >");
    EXPECT_EQ(session.closeReason(), ServerSession::CloseReason::TooManyClients);
    EXPECT_FALSE(session.wantsInput());
}

TEST_F(ServerSessionTest, TheRawModeDeadlineSaysSoOnceInItsEvents)
{
    take();
    ServerSessionEvents events;
    session().tick(kStart + 10s - 1ms, events);
    EXPECT_FALSE(events.noRawMode);
    session().tick(kStart + 10s, events);
    EXPECT_TRUE(events.noRawMode);
    ServerSessionEvents later;
    session().tick(kStart + 11s, later);
    EXPECT_FALSE(later.noRawMode) << "counted once";
}

TEST(ServerSessionBusQueue, ReadsWaitWhileTheBusHasAFullQueueOfTheClientsFramesAndGoOnAtHalf)
{
    // Room for four frames: the fourth waiting pauses the reads, two taken of them let them go on.
    ServerSessionOptions options;
    options.busQueueFrames = 4;
    options.framesPerSecond = 0;
    ServerSession session("peer", [](int) { return true; }, options, kStart);
    ServerSessionEvents events;
    const std::string handshake = "< open can1 >< rawmode >< send 1 0 >< send 2 0 >< send 3 0 >";
    session.receive(handshake.data(), handshake.size(), kStart, events);
    EXPECT_FALSE(session.waitsForBus());
    EXPECT_EQ(session.busResumeAt(), SIZE_MAX);
    const std::string fourth = "< send 4 0 >";
    session.receive(fourth.data(), fourth.size(), kStart, events);
    EXPECT_TRUE(session.waitsForBus());
    EXPECT_EQ(session.busResumeAt(), 2u);
    session.busProgress(1, 0);
    EXPECT_TRUE(session.waitsForBus()) << "three still wait";
    session.busProgress(1, 1);
    EXPECT_FALSE(session.waitsForBus());
    EXPECT_EQ(session.busResumeAt(), SIZE_MAX);
    EXPECT_EQ(trimmed(session.output().substr(session.output().rfind('<') - 1)), "< error the bus refused the frame >");
    session.busProgress(10, 0);
    const std::string two = "< send 5 0 >< send 6 0 >< send 7 0 >";
    session.receive(two.data(), two.size(), kStart, events);
    EXPECT_FALSE(session.waitsForBus()) << "more taken than sent counts as none waiting";
}

TEST_F(ServerSessionTest, AnOverLongMessageGetsOneErrorAndTheNextIsReadAgain)
{
    take();
    const std::string huge = "< send " + std::string(5000, '1');
    EXPECT_EQ(say(huge).malformed, 1u);
    EXPECT_EQ(say(huge).malformed, 0u);
    EXPECT_EQ(say(" >< echo >").malformed, 0u);
    EXPECT_EQ(take(), "< error message too long >< echo >");
}

TEST_F(ServerSessionTest, WithoutALookupNoChannelIsServed)
{
    ServerSession bare("peer", nullptr, options, kStart);
    ServerSessionEvents events;
    const std::string open = "< open can1 >";
    bare.receive(open.data(), open.size(), kStart, events);
    EXPECT_EQ(bare.output(), "< hi >< error channel can1 is not served >");
    EXPECT_EQ(bare.stage(), ServerSession::Stage::Greeted);
}

TEST(ServerSessionLayout, RawModeMessagesFillWholeBlocks)
{
    // Each row: a message's length and the bytes it takes in raw mode.
    const struct
    {
        std::size_t length;
        std::size_t bytes;
    } rows[] = {{6, 64}, {63, 64}, {64, 128}, {127, 128}, {128, 192}};
    for (const auto& row : rows)
    {
        std::string body = "<" + std::string(row.length - 2, 'x') + ">";
        std::string out;
        appendRawModeMessage(out, body.data(), body.size());
        EXPECT_EQ(out.size(), row.bytes) << row.length;
        EXPECT_EQ(out.front(), ' ');
        EXPECT_EQ(out.back(), '>');
        EXPECT_EQ(out.compare(1, body.size() - 1, body, 0, body.size() - 1), 0) << out;
    }
    std::string out;
    appendRawModeMessage(out, "", 0);
    EXPECT_TRUE(out.empty());
}

TEST(ServerSessionBudget, AClientThatSendsFasterThanABusCarriesIsReadNoMoreUntilItsBudgetRefills)
{
    // Ten frames a second, in bursts of one: three frames at once are two in debt, paid in 200 ms.
    ServerSessionOptions options;
    options.framesPerSecond = 10;
    options.firstFrameDelay = 0ms;
    ServerSession session("peer", [](int) { return true; }, options, kStart);
    ServerSessionEvents events;
    const std::string handshake = "< open can1 >< rawmode >";
    session.receive(handshake.data(), handshake.size(), kStart, events);
    EXPECT_TRUE(session.inputAllowed(kStart));
    const std::string three = "< send 1 0 >< send 2 0 >< send 3 0 >";
    session.receive(three.data(), three.size(), kStart, events);
    EXPECT_EQ(events.framesToBus.size(), 3u) << "what was read is passed on";
    EXPECT_FALSE(session.inputAllowed(kStart));
    EXPECT_FALSE(session.inputAllowed(kStart + 199ms));
    EXPECT_TRUE(session.inputAllowed(kStart + 200ms));
    EXPECT_EQ(session.nextDeadline(kStart), kStart + 200ms + 1us);
    EXPECT_EQ(session.nextDeadline(kStart + 100ms), kStart + 200ms + 1us);
    EXPECT_EQ(session.nextDeadline(kStart + 200ms), SessionTime::max()) << "paid: nothing to wait for";
    // The budget refills up to one burst, not more.
    EXPECT_TRUE(session.inputAllowed(kStart + 1h));
    session.receive(three.data(), three.size(), kStart + 1h, events);
    EXPECT_FALSE(session.inputAllowed(kStart + 1h + 199ms));
}

TEST(ServerSessionBudget, EchoesAndJunkCostAsMuchAsFramesAndTheHandshakeNothing)
{
    // Ten a second in bursts of one: after the free handshake, any second request is in debt.
    const char* const requests[] = {"< echo >", "oops>", "< bcmmode >", "< send 1 0 >", "< open can1 >"};
    for (const char* first : requests)
        for (const char* second : requests)
        {
            ServerSessionOptions options;
            options.framesPerSecond = 10;
            ServerSession session("peer", [](int) { return true; }, options, kStart);
            ServerSessionEvents events;
            const std::string handshake = "< open can1 >< rawmode >";
            session.receive(handshake.data(), handshake.size(), kStart, events);
            ASSERT_TRUE(session.inputAllowed(kStart));
            const std::string two = std::string(first) + second;
            session.receive(two.data(), two.size(), kStart, events);
            EXPECT_FALSE(session.inputAllowed(kStart)) << two;
            EXPECT_TRUE(session.inputAllowed(kStart + 100ms)) << two;
        }
}

TEST(ServerSessionBudget, TheDefaultIsTenThousandFramesASecondInBurstsOfAThousand)
{
    ServerSessionOptions options;
    EXPECT_EQ(options.framesPerSecond, 10000u);
    options.firstFrameDelay = 0ms;
    ServerSession session("peer", [](int) { return true; }, options, kStart);
    ServerSessionEvents events;
    const std::string handshake = "< open can1 >< rawmode >";
    session.receive(handshake.data(), handshake.size(), kStart, events);
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst += "< send 1 0 >";
    session.receive(burst.data(), burst.size(), kStart, events);
    EXPECT_TRUE(session.inputAllowed(kStart)) << "a whole burst is allowed";
    session.receive("< send 1 0 >", 12, kStart, events);
    EXPECT_FALSE(session.inputAllowed(kStart));
    EXPECT_TRUE(session.inputAllowed(kStart + 100us));
}

TEST(ServerSessionBudget, NoLimitWithZero)
{
    ServerSessionOptions options;
    options.framesPerSecond = 0;
    ServerSession session("peer", [](int) { return true; }, options, kStart);
    ServerSessionEvents events;
    std::string many = "< open can1 >< rawmode >";
    for (int i = 0; i < 5000; ++i)
        many += "< send 1 0 >";
    session.receive(many.data(), many.size(), kStart, events);
    EXPECT_EQ(events.framesToBus.size(), 5000u);
    EXPECT_TRUE(session.inputAllowed(kStart));
    EXPECT_EQ(session.nextDeadline(kStart + 1s), SessionTime::max());
}

TEST(ServerSessionBudget, TheWaitIsTheDebtOverTheRateRoundedUpAndABurstIsOneFrameAtLeast)
{
    // Each row: frames a second, frames sent at once, the wait until the next read.
    const struct
    {
        std::uint32_t rate;
        int frames;
        std::chrono::microseconds wait;
    } rows[] = {
        {3, 3, 666667us},  // a burst of one frame: two in debt, 2/3 s
        {1, 2, 1000001us}, // one frame a second: one in debt
        {20, 4, 100001us}, // a burst of two: two in debt, 1/10 s
    };
    for (const auto& row : rows)
    {
        ServerSessionOptions options;
        options.framesPerSecond = row.rate;
        options.firstFrameDelay = 0ms;
        ServerSession session("peer", [](int) { return true; }, options, kStart);
        ServerSessionEvents events;
        std::string text = "< open can1 >< rawmode >";
        for (int i = 0; i < row.frames; ++i)
            text += "< send 1 0 >";
        session.receive(text.data(), text.size(), kStart, events);
        EXPECT_FALSE(session.inputAllowed(kStart)) << row.rate;
        EXPECT_EQ(session.nextDeadline(kStart), kStart + row.wait) << row.rate;
        // A clock that goes back refills nothing.
        EXPECT_FALSE(session.inputAllowed(kStart - 1h)) << row.rate;
    }
}

TEST(ServerSessionIdle, ANewcomerTakesTheSlotOfTheRawModeClientIdleLongestBeyondTheLimit)
{
    // Three raw-mode clients and one still greeting, all silent from the start; then some of them act.
    ServerSessionOptions options;
    options.idleLimit = 30s;
    std::vector<std::unique_ptr<ServerSession>> owned;
    std::vector<ServerSession*> sessions;
    for (const char* peer : {"sends", "reads", "silent", "greeting"})
    {
        owned.push_back(std::make_unique<ServerSession>(peer, [](int) { return true; }, options, kStart));
        sessions.push_back(owned.back().get());
        ServerSession& s = *owned.back();
        ServerSessionEvents events;
        const std::string handshake = std::string(peer) == "greeting" ? "" : "< open can1 >< rawmode >";
        s.receive(handshake.data(), handshake.size(), kStart, events);
        s.wrote(s.output().size(), kStart);
    }
    ServerSession& sends = *sessions[0];
    ServerSession& reads = *sessions[1];
    ServerSession& silent = *sessions[2];
    ServerSessionEvents events;
    sends.receive(" ", 1, kStart + 10s, events); // one byte is a sign of life
    sends.receive("", 0, kStart + 15s, events);  // nothing is none
    reads.addFrame(0, makeCanFrame(0x100, false, {1}));
    reads.wrote(1, kStart + 20s);
    reads.wrote(0, kStart + 25s);

    // Each row: the time, and the client to close then (null: none, every slot stays).
    const struct
    {
        std::chrono::milliseconds at;
        ServerSession* chosen;
    } rows[] = {
        {29999ms, nullptr},
        {30s, &silent}, // idle exactly the limit
        {39999ms, &silent},
        {45s, &silent}, // "sends" is idle too now, for less long
        {60s, &silent},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sessionToCloseForNewcomer(sessions, kStart + row.at), row.chosen) << row.at.count();

    ServerSessionEvents closed;
    silent.closeForNewcomer("127.0.0.1:5555", kStart + 45s, closed);
    EXPECT_EQ(silent.closeReason(), ServerSession::CloseReason::Idle);
    EXPECT_EQ(trimmed(silent.output()), "< error closed after 45 s idle, for a new client >");
    EXPECT_EQ(closed.records,
              std::vector<std::string>{
                  "socketcand: closed the client silent, idle in raw mode for 45 s, to make room for 127.0.0.1:5555"});
    // Closing, it is not chosen again: the next idle one is.
    EXPECT_EQ(sessionToCloseForNewcomer(sessions, kStart + 45s), &sends);
    // Neither an empty read nor an empty write was a sign of life.
    EXPECT_TRUE(sends.idle(kStart + 40s));
    EXPECT_TRUE(reads.idle(kStart + 50s));
    EXPECT_FALSE(reads.idle(kStart + 50s - 1ms));
    // A bus that cannot be served: its last words, then closed; and a closing client gets no more.
    ServerSession& greeting = *sessions[3];
    greeting.cannotServeBus();
    EXPECT_EQ(greeting.closeReason(), ServerSession::CloseReason::Unserved);
    EXPECT_EQ(greeting.output(), "< error cannot serve the bus >");
    silent.cannotServeBus();
    EXPECT_EQ(silent.closeReason(), ServerSession::CloseReason::Idle);
    EXPECT_EQ(trimmed(silent.output()), "< error closed after 45 s idle, for a new client >");
    // One that is not idle is not closed.
    ServerSessionEvents none;
    reads.closeForNewcomer("x", kStart + 45s, none);
    EXPECT_EQ(reads.closeReason(), ServerSession::CloseReason::None);
    EXPECT_TRUE(none.records.empty());
}
