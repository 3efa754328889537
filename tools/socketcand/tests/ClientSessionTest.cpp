#include "socketcand/ClientSession.h"

#include "zysensors/CanFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace SocketCand;
using Sensors::makeCanFrame;
using Kind = ClientEvent::Kind;

const SessionTime kStart = SessionTime() + 1000s;
const std::string kName = "socketcand://127.0.0.1:29536/can1";

std::vector<Kind> kindsOf(const std::vector<ClientEvent>& events)
{
    std::vector<Kind> kinds;
    for (const auto& e : events)
        kinds.push_back(e.kind);
    return kinds;
}

// The client's rules in manual time; `now` moves only when a test moves it.
struct Driver
{
    Driver() { options.channel = "can1"; }
    ClientSession& session()
    {
        if (!mSession)
            mSession = std::make_unique<ClientSession>(options, kName, now);
        return *mSession;
    }
    // What the server would read: the output, taken whole by the socket.
    std::string take()
    {
        std::string text = session().output();
        session().wrote(text.size(), now);
        return text;
    }
    std::vector<ClientEvent> hear(const std::string& text)
    {
        std::vector<ClientEvent> events;
        session().received(text.data(), text.size(), now, events);
        return events;
    }
    std::vector<ClientEvent> tickAt(SessionTime at)
    {
        now = at;
        std::vector<ClientEvent> events;
        session().tick(now, events);
        return events;
    }
    std::vector<ClientEvent> lose(const std::string& cause = "the server closed the connection")
    {
        std::vector<ClientEvent> events;
        session().linkFailed(now, cause, events);
        return events;
    }
    // Connected and online, the handshake's output taken; the events of the "< ok >".
    std::vector<ClientEvent> goOnline()
    {
        now = std::max(now, session().retryAt());
        EXPECT_TRUE(session().shouldConnect(now));
        session().connected(now);
        hear("< hi >");
        EXPECT_EQ(take(), "< open can1 >");
        hear("< ok >");
        EXPECT_EQ(take(), "< rawmode >");
        const auto events = hear("< ok >");
        EXPECT_TRUE(session().online());
        EXPECT_FALSE(events.empty());
        return events;
    }
    // An attempt that fails at once; the wait before the next one.
    std::chrono::milliseconds failAttempt()
    {
        now = std::max(now, session().retryAt());
        EXPECT_TRUE(session().shouldConnect(now));
        std::vector<ClientEvent> events;
        session().connectFailed(now, "Connection refused", events);
        EXPECT_TRUE(events.empty());
        return waitNow();
    }
    std::chrono::milliseconds waitNow()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(session().retryAt() - now);
    }

    ClientSessionOptions options;
    SessionTime now = kStart;

private:
    std::unique_ptr<ClientSession> mSession;
};

class ClientSessionTest : public testing::Test, public Driver
{
};

} // namespace

TEST_F(ClientSessionTest, TheFirstAttemptIsDueAtOnceAndOnlyOnce)
{
    EXPECT_EQ(session().stage(), ClientSession::Stage::Waiting);
    EXPECT_FALSE(session().linkOpen());
    EXPECT_EQ(session().nextDeadline(now), now);
    EXPECT_TRUE(session().shouldConnect(now));
    EXPECT_FALSE(session().shouldConnect(now));
    EXPECT_EQ(session().stage(), ClientSession::Stage::Connecting);
    EXPECT_TRUE(session().linkOpen());
    EXPECT_EQ(session().nextDeadline(now), now + 5s);
}

TEST_F(ClientSessionTest, TheHandshakeGoesStepByStepAndTheBusGoesOnlineOnlyWithTheOkToRawmode)
{
    ASSERT_TRUE(session().shouldConnect(now));
    // Nothing is heard before the connection stands.
    EXPECT_TRUE(hear("< hi >").empty());
    session().connected(now);
    EXPECT_EQ(session().stage(), ClientSession::Stage::Greeting);
    EXPECT_TRUE(hear("< hi >").empty());
    EXPECT_EQ(take(), "< open can1 >");
    EXPECT_TRUE(hear("< ok >").empty());
    EXPECT_EQ(take(), "< rawmode >");
    EXPECT_EQ(session().stage(), ClientSession::Stage::RawAsked);
    EXPECT_FALSE(session().wantsFrames());
    // Frames that come before the "< ok >" wait for it, in order, and are put on the bus after it.
    EXPECT_TRUE(hear("< frame 123 1.5 AA >< frame 1FFFFFFF 1.6 0102 >").empty());
    const auto events = hear("< ok >");
    ASSERT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Online, Kind::FrameToBus, Kind::FrameToBus}));
    EXPECT_EQ(events[1].frame.identifier, 0x123u);
    EXPECT_EQ(events[2].frame.identifier, 0x1FFFFFFFu);
    EXPECT_TRUE(session().online());
    EXPECT_TRUE(session().wantsFrames());
    // The first connection is no reconnect: no record.
    EXPECT_EQ(session().counters().reconnects, 0u);
}

TEST_F(ClientSessionTest, FramesBeforeTheOkBeyondTheLimitAreDroppedAndCounted)
{
    options.framesBeforeOk = 2;
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear("< hi >< ok >");
    hear("< frame 1 0.0 >< frame 2 0.0 >< frame 3 0.0 >< frame 4 0.0 XYZ >");
    const auto events = hear("< ok >");
    EXPECT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Online, Kind::FrameToBus, Kind::FrameToBus}));
    EXPECT_EQ(session().counters().framesBeforeOkDropped, 1u);
    EXPECT_EQ(session().counters().malformedMessages, 1u);
}

TEST_F(ClientSessionTest, AHostilePeerEndsTheAttemptWithOneLineAndNeverMore)
{
    // Each row: what the peer does, and the line that says why the attempt failed.
    const std::string megabyte = "< " + std::string(1 << 20, 'x');
    struct Row
    {
        const char* what;
        std::function<void(Driver&)> peer;
        std::string failure;
    };
    const Row rows[] = {
        {"a message without '<'", [](Driver& t) { t.hear("oops>"); },
         "unexpected \"oops>\" during the handshake"},
        {"an HTTP reply, then a close",
         [](Driver& t) {
             t.hear("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             std::vector<ClientEvent> events;
             t.session().linkFailed(t.now, "the server closed the connection", events);
         },
         "the server closed the connection during the handshake after \"HTTP/1.1 400 Bad Request  "
         "Content-Length: 0    \""},
        {"binary bytes", [](Driver& t) { t.hear(std::string("\x00\xff\x1b[2J<\x07>", 9)); },
         "unexpected \"???[2J<?>\" during the handshake"},
        {"a message of 1 MB", [&megabyte](Driver& t) { t.hear(megabyte); },
         "a message over 1024 bytes during the handshake: \"< " + std::string(75, 'x') + "...\""},
        {"an error to the greeting", [](Driver& t) { t.hear("< error go away >"); },
         "the server answered \"go away\""},
        {"an error to the open",
         [](Driver& t) {
             t.hear("< hi >");
             t.hear("< error channel can1 is not served >");
         },
         "the server answered \"channel can1 is not served\""},
        {"an error to the rawmode",
         [](Driver& t) {
             t.hear("< hi >< ok >");
             t.hear("< error no raw mode here >");
         },
         "the server answered \"no raw mode here\""},
        {"a close in the middle of the handshake",
         [](Driver& t) {
             t.hear("< hi >");
             std::vector<ClientEvent> events;
             t.session().linkFailed(t.now, "the server closed the connection", events);
         },
         "the server closed the connection during the handshake"},
        {"a server that never greets", [](Driver& t) { t.tickAt(t.now + 5s); },
         "no greeting within 5000 ms"},
        {"a server that greets and then says nothing",
         [](Driver& t) {
             t.hear("< hi >");
             t.tickAt(t.now + 5s);
         },
         "no answer to < open can1 > within 5000 ms"},
        {"a server that never answers the rawmode",
         [](Driver& t) {
             t.hear("< hi >< ok >");
             t.tickAt(t.now + 5s);
         },
         "no answer to < rawmode > within 5000 ms"},
        {"an ok where the greeting belongs", [](Driver& t) { t.hear("< ok >"); },
         "unexpected \"< ok >\" during the handshake"},
        {"a greeting with more words", [](Driver& t) { t.hear("< hi there >"); },
         "unexpected \"< hi there >\" during the handshake"},
        {"an ok with more words to the open",
         [](Driver& t) {
             t.hear("< hi >");
             t.hear("< ok fine >");
         },
         "unexpected \"< ok fine >\" during the handshake"},
        {"a long error", [](Driver& t) { t.hear("< error " + std::string(200, 'e') + " >"); },
         "the server answered \"" + std::string(77, 'e') + "...\""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        Driver t;
        ASSERT_TRUE(t.session().shouldConnect(t.now));
        t.session().connected(t.now);
        ASSERT_NO_THROW(row.peer(t));
        EXPECT_EQ(t.session().stage(), ClientSession::Stage::Waiting);
        EXPECT_EQ(t.session().failure(), row.failure);
        EXPECT_EQ(t.session().counters().failedAttempts, 1u);
        EXPECT_EQ(t.session().counters().losses, 0u);
        const std::string& line = t.session().failure();
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << line;
        // A failed attempt tells the loop to close its socket and wait.
        EXPECT_FALSE(t.session().linkOpen());
        EXPECT_TRUE(t.session().output().empty());
    }
}

TEST_F(ClientSessionTest, EveryFrameCarriesTheBenchsTimeWhetherHeldForTheOkOrNot)
{
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear("< hi >< ok >");
    hear("< frame 1 1700000000.25 >");
    auto events = hear("< ok >< frame 2 1700000001.000002 >");
    ASSERT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Online, Kind::FrameToBus, Kind::FrameToBus}));
    EXPECT_EQ(events[1].micros, 1700000000250000u);
    EXPECT_EQ(events[2].micros, 1700000001000002u);
}

TEST_F(ClientSessionTest, InRawModeFramesGoToTheBusAndErrorsAndJunkAreCounted)
{
    goOnline();
    const auto events = hear("< frame 123 1.5 AA >< error something >oops>< hi >< frame 800 1.0 >< echo >");
    ASSERT_EQ(kindsOf(events), std::vector<Kind>{Kind::FrameToBus});
    EXPECT_EQ(events[0].frame.data[0], 0xAA);
    EXPECT_EQ(session().counters().errorReplies, 1u);
    EXPECT_EQ(session().counters().malformedMessages, 3u);
    hear("< " + std::string(5000, 'x'));
    EXPECT_EQ(session().counters().malformedMessages, 4u);
    EXPECT_TRUE(session().online());
}

TEST_F(ClientSessionTest, KeepAliveEchoesGoOutEverySecondAndAnUnansweredOneLosesTheLinkAfterFourMore)
{
    // Defaults: a 5 s dead-link bound, an echo each fifth of it, four fifths for its answer.
    goOnline();
    const SessionTime online = now;
    EXPECT_EQ(session().nextDeadline(now), online + 1s);
    EXPECT_TRUE(tickAt(online + 1s - 1ms).empty());
    EXPECT_TRUE(session().output().empty());
    EXPECT_TRUE(tickAt(online + 1s).empty());
    EXPECT_EQ(take(), "< echo >");
    EXPECT_EQ(session().counters().keepAlives, 1u);
    // Answered: the next one a second later.
    hear(" < echo                                          >");
    EXPECT_EQ(session().nextDeadline(now), online + 2s);
    tickAt(online + 2s);
    EXPECT_EQ(take(), "< echo >");
    // Not answered: the link is lost four seconds after it went out, not a moment sooner.
    EXPECT_EQ(session().nextDeadline(now), online + 6s);
    EXPECT_TRUE(tickAt(online + 6s - 1ms).empty());
    EXPECT_TRUE(session().output().empty()) << "one echo at a time";
    const auto events = tickAt(online + 6s);
    ASSERT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Offline, Kind::Record}));
    EXPECT_EQ(events[1].level, 3);
    EXPECT_EQ(events[1].text, "socketcand: lost " + kName + ": no answer to < echo > within 4000 ms; reconnecting");
    EXPECT_EQ(session().counters().losses, 1u);
    EXPECT_FALSE(session().linkOpen());
}

TEST_F(ClientSessionTest, TheDeadLinkBoundIsAnOption)
{
    options.deadLinkTimeout = 1s;
    goOnline();
    const SessionTime online = now;
    tickAt(online + 200ms);
    EXPECT_EQ(take(), "< echo >");
    EXPECT_TRUE(tickAt(online + 1s - 1ms).empty());
    EXPECT_EQ(kindsOf(tickAt(online + 1s)), (std::vector<Kind>{Kind::Offline, Kind::Record}));
}

TEST_F(ClientSessionTest, OutputThatMakesNoProgressLosesTheLink)
{
    // A server that stops reading: the frames wait, and after the bound the link is given up.
    goOnline();
    const SessionTime online = now;
    session().addFrame(makeCanFrame(0x123, false, {1}), now);
    hear(" < echo >"); // answers, so only the output tells
    tickAt(online + 900ms);
    session().wrote(3, now); // some progress: the bound counts from here
    EXPECT_EQ(session().nextDeadline(now), online + 1s); // the echo comes first
    for (SessionTime t = online + 1s; t < online + 5900ms; t += 100ms)
    {
        const auto events = tickAt(t);
        ASSERT_TRUE(events.empty()) << (t - online).count();
        hear(" < echo >");
    }
    const auto events = tickAt(online + 5900ms);
    ASSERT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Offline, Kind::Record}));
    EXPECT_EQ(events[1].text, "socketcand: lost " + kName + ": the server took no data for 5000 ms; reconnecting");
    EXPECT_EQ(session().counters().framesLost, 1u);
    EXPECT_EQ(session().counters().framesToServer, 0u);
}

TEST_F(ClientSessionTest, AFrameCountsAsSentOnceThePeerAcknowledgedItAndAsLostOtherwise)
{
    goOnline();
    const std::string one = formatSend(makeCanFrame(0x101, false, {1}));
    for (std::uint8_t i = 0; i < 4; ++i)
        session().addFrame(makeCanFrame(0x101, false, {1}), now);
    EXPECT_EQ(session().framesInFlight(), 4u);
    session().wrote(3 * one.size() - 1, now); // the third frame is not all out
    session().unacknowledged(0);
    EXPECT_EQ(session().counters().framesToServer, 2u);
    session().unacknowledged(one.size()); // no going back
    EXPECT_EQ(session().counters().framesToServer, 2u);
    session().wrote(1, now);
    session().unacknowledged(one.size()); // the third frame's bytes are out but not acknowledged
    EXPECT_EQ(session().counters().framesToServer, 2u);
    session().unacknowledged(1);
    EXPECT_EQ(session().counters().framesToServer, 2u);
    session().unacknowledged(0);
    EXPECT_EQ(session().counters().framesToServer, 3u);
    EXPECT_EQ(session().framesInFlight(), 1u);
    // The fourth never left: lost with the link, never counted as sent.
    lose();
    EXPECT_EQ(session().counters().framesToServer, 3u);
    EXPECT_EQ(session().counters().framesLost, 1u);
    EXPECT_EQ(session().framesInFlight(), 0u);
    // Frames offered while the link is down are lost too.
    session().addFrame(makeCanFrame(0x101, false, {1}), now);
    EXPECT_EQ(session().counters().framesLost, 2u);
    EXPECT_TRUE(session().output().empty());
}

TEST_F(ClientSessionTest, WrittenButUnacknowledgedFramesAtALossAreLost)
{
    goOnline();
    session().addFrame(makeCanFrame(0x101, false, {}), now);
    session().addFrame(makeCanFrame(0x102, false, {}), now);
    take();
    session().unacknowledged(UINT64_MAX); // unknown: nothing counts as acknowledged
    lose("Connection reset by peer");
    EXPECT_EQ(session().counters().framesToServer, 0u);
    EXPECT_EQ(session().counters().framesLost, 2u);
}

TEST_F(ClientSessionTest, FramesAreTakenBelowTheLowWaterMarkOnly)
{
    goOnline();
    const auto frame = makeCanFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8});
    while (session().output().size() < ClientSession::kOutputLowWater)
    {
        ASSERT_TRUE(session().wantsFrames());
        session().addFrame(frame, now);
    }
    EXPECT_FALSE(session().wantsFrames());
    session().wrote(session().output().size() - ClientSession::kOutputLowWater, now);
    ASSERT_EQ(session().output().size(), ClientSession::kOutputLowWater);
    EXPECT_FALSE(session().wantsFrames());
    session().wrote(1, now);
    EXPECT_TRUE(session().wantsFrames());
}

TEST_F(ClientSessionTest, TheBackOffDoublesFromHalfASecondToItsCap)
{
    // Attempts that fail one after another; the waits between them.
    std::vector<long long> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(failAttempt().count());
    EXPECT_EQ(waits, (std::vector<long long>{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000}));
    EXPECT_EQ(session().counters().failedAttempts, 8u);
    // Nothing is due before the wait is over, and the attempt is due at its end.
    EXPECT_FALSE(session().shouldConnect(session().retryAt() - 1ms));
    EXPECT_EQ(session().nextDeadline(now), session().retryAt());
    EXPECT_TRUE(session().shouldConnect(session().retryAt()));
}

TEST_F(ClientSessionTest, TheBackOffStartsAgainAfterAConnectionThatHeld)
{
    goOnline();
    now += 5s; // held: as long as heldAfter
    for (int i = 0; i < 5; ++i)
    {
        tickAt(now);
        take();
        hear(" < echo >");
        now += 1s;
    }
    lose();
    EXPECT_EQ(waitNow(), 500ms);
    EXPECT_EQ(failAttempt(), 1000ms);
    EXPECT_EQ(failAttempt(), 2000ms);
    // Back, with a record that counts the attempts; it held, so the next loss starts at 500 ms again.
    const auto back = goOnline();
    ASSERT_EQ(kindsOf(back), (std::vector<Kind>{Kind::Record, Kind::Online}));
    EXPECT_EQ(back[0].level, 2);
    EXPECT_EQ(back[0].text, "socketcand: back on " + kName + " after 3 attempts");
    EXPECT_EQ(session().counters().reconnects, 1u);
    const SessionTime online = now;
    tickAt(online + 1s);
    EXPECT_EQ(take(), "< echo >");
    hear(" < frame 123 1.0 01 >"); // alive, though it will not answer the echo
    EXPECT_TRUE(tickAt(online + 5s - 1ms).empty());
    tickAt(online + 5s);
    // The echo went out at 1 s and was not answered: lost at 5 s, after a connection that held.
    EXPECT_EQ(session().counters().losses, 2u);
    EXPECT_EQ(waitNow(), 500ms);
}

TEST_F(ClientSessionTest, AnsweredEchoesAloneAreLifeEnoughForALinkToHold)
{
    // The back-off has grown; a link up for heldAfter whose only sign of life is the answers to our echoes held.
    failAttempt();
    failAttempt();
    goOnline();
    const SessionTime online = now;
    for (int i = 1; i <= 5; ++i)
    {
        tickAt(online + i * 1s);
        ASSERT_EQ(take(), "< echo >");
        hear("< echo >");
    }
    lose();
    EXPECT_EQ(waitNow(), 500ms);
}

TEST_F(ClientSessionTest, AConnectionThatDidNotHoldKeepsTheBackOffGrowing)
{
    EXPECT_EQ(failAttempt(), 500ms);
    EXPECT_EQ(failAttempt(), 1000ms);
    goOnline();
    now += 5s - 1ms; // one millisecond short of heldAfter
    hear(" < echo >");
    const auto events = lose();
    EXPECT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Offline, Kind::Record}));
    EXPECT_EQ(waitNow(), 2000ms);
    const auto back = goOnline();
    EXPECT_EQ(back[0].text, "socketcand: back on " + kName + " after 1 attempt");
}

TEST_F(ClientSessionTest, ALinkThatNeverShowsLifeAfterTheHandshakeDoesNotHoldHoweverLongItIsUp)
{
    // Each row: what the peer says in raw mode before its echo goes unanswered, and the wait after the loss.
    const struct
    {
        const char* says;
        std::chrono::milliseconds wait;
    } rows[] = {
        {"", 4000ms},                       // silent from the start: the back-off keeps growing
        {" < echo >", 4000ms},              // an echo nobody asked for is no sign of life
        {" < frame 123 1.0 01 >", 500ms},   // a frame is
    };
    for (const auto& row : rows)
    {
        Driver fresh;
        EXPECT_EQ(fresh.failAttempt(), 500ms);
        EXPECT_EQ(fresh.failAttempt(), 1000ms);
        EXPECT_EQ(fresh.failAttempt(), 2000ms);
        fresh.goOnline();
        const SessionTime online = fresh.now;
        fresh.hear(row.says);
        fresh.tickAt(online + 5s);
        fresh.take();
        fresh.tickAt(online + 9s);
        ASSERT_FALSE(fresh.session().online()) << row.says;
        EXPECT_EQ(fresh.waitNow(), row.wait) << row.says;
    }
}

TEST_F(ClientSessionTest, OnlyAnEchoThatAnswersOursCountsAsItsAnswer)
{
    // A peer that sends echoes of its own just before ours is due must not keep ours from going out.
    goOnline();
    const SessionTime online = now;
    tickAt(online + 900ms);
    hear(" < echo >");
    EXPECT_EQ(session().nextDeadline(now), online + 1s);
    tickAt(online + 1s);
    EXPECT_EQ(take(), "< echo >");
    EXPECT_EQ(session().counters().keepAlives, 1u);
    hear(" < echo >");
    EXPECT_EQ(session().nextDeadline(now), online + 2s) << "ours is answered";
}

TEST_F(ClientSessionTest, WhileOutputWaitsTheNextDeadlineIsTheEarlierOfTheEchoAndTheStalledOutput)
{
    // Output stalled since 1.05 s, the echo queued behind it at 2.1 s: the stall is due first, at 6.05 s.
    goOnline();
    const SessionTime online = now;
    tickAt(online + 1s);
    take();
    now = online + 1050ms;
    session().addFrame(makeCanFrame(0x123, false, {1}), now);
    now = online + 1100ms;
    hear(" < echo >");
    tickAt(online + 2100ms);
    EXPECT_EQ(session().counters().keepAlives, 2u);
    EXPECT_EQ(session().nextDeadline(now), online + 6050ms);
    const auto events = tickAt(session().nextDeadline(now));
    ASSERT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Offline, Kind::Record}));
    EXPECT_EQ(events[1].text, "socketcand: lost " + kName + ": the server took no data for 5000 ms; reconnecting");
}

TEST_F(ClientSessionTest, AnAttemptThatCannotConnectInTimeFails)
{
    ASSERT_TRUE(session().shouldConnect(now));
    EXPECT_TRUE(tickAt(now + 5s - 1ms).empty());
    EXPECT_EQ(session().stage(), ClientSession::Stage::Connecting);
    EXPECT_TRUE(tickAt(now + 1ms).empty());
    EXPECT_EQ(session().failure(), "no connection within 5000 ms");
    EXPECT_FALSE(session().linkOpen());
    // A late report of that connect changes nothing.
    session().connected(now);
    EXPECT_EQ(session().stage(), ClientSession::Stage::Waiting);
    std::vector<ClientEvent> events;
    session().connectFailed(now, "late", events);
    EXPECT_EQ(session().failure(), "no connection within 5000 ms");
    EXPECT_EQ(session().counters().failedAttempts, 1u);
}

TEST_F(ClientSessionTest, ALossIsOneRecordAndTheFailedAttemptsAfterItAreSilent)
{
    goOnline();
    const auto lost = lose("Connection reset by peer");
    ASSERT_EQ(kindsOf(lost), (std::vector<Kind>{Kind::Offline, Kind::Record}));
    EXPECT_EQ(lost[1].text, "socketcand: lost " + kName + ": Connection reset by peer; reconnecting");
    for (int i = 0; i < 5; ++i)
        failAttempt();
    // A peer that answers garbage after a loss: the attempt fails without a record.
    now = session().retryAt();
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    EXPECT_TRUE(hear("oops>").empty());
    EXPECT_EQ(session().counters().losses, 1u);
    EXPECT_EQ(session().counters().failedAttempts, 6u);
    // A second loss of a link already lost is nothing.
    EXPECT_TRUE(lose().empty());
}

TEST_F(ClientSessionTest, TinyOrZeroSpansNeverMakeADeadlineThatIsAlreadyDue)
{
    // Found by the fuzzer: a dead-link bound of 1 ms left the echo no time to be answered.
    for (const auto span : {0ms, 1ms, 4ms})
    {
        Driver d;
        d.options.deadLinkTimeout = span;
        d.options.connectTimeout = span;
        ASSERT_TRUE(d.session().shouldConnect(d.now));
        EXPECT_GT(d.session().nextDeadline(d.now), d.now) << span.count();
        d.session().connected(d.now);
        d.hear("< hi >< ok >< ok >");
        ASSERT_TRUE(d.session().online()) << span.count();
        d.take();
        EXPECT_GT(d.session().nextDeadline(d.now), d.now) << span.count();
        // Output waiting counts as stalled only after a millisecond at least.
        d.session().addFrame(makeCanFrame(0x1, false, {}), d.now);
        EXPECT_TRUE(d.tickAt(d.now).empty()) << span.count();
        d.take();
        d.tickAt(d.now + 1ms);
        EXPECT_EQ(d.take(), "< echo >") << span.count();
        EXPECT_GT(d.session().nextDeadline(d.now), d.now) << span.count();
    }
}

TEST_F(ClientSessionTest, EachAttemptStartsAfreshWhatThePeerSaidAndTheFramesHeldForTheOk)
{
    // What an earlier peer said, or sent before its "< ok >", belongs to that attempt only.
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear("HTTP/1.1 400");
    lose();
    EXPECT_EQ(session().failure(), "the server closed the connection during the handshake after \"HTTP/1.1 400\"");
    now = session().retryAt();
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear("< hi ");
    lose();
    EXPECT_EQ(session().failure(), "the server closed the connection during the handshake after \"< hi \"");
    now = session().retryAt();
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear(">< hi >< ok >< frame 111 0.0 >"); // the earlier "< hi " is gone with its link
    EXPECT_EQ(session().failure(), "unexpected \">\" during the handshake") << "no half message carried over";
    now = session().retryAt();
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear("< hi >< ok >< frame 111 0.0 >");
    lose();
    now = session().retryAt();
    ASSERT_TRUE(session().shouldConnect(now));
    session().connected(now);
    hear("< hi >< ok >< frame 222 0.0 >");
    const auto events = hear("< ok >");
    ASSERT_EQ(kindsOf(events), (std::vector<Kind>{Kind::Online, Kind::FrameToBus}));
    EXPECT_EQ(events[1].frame.identifier, 0x222u);
}
