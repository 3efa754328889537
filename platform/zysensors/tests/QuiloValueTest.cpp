/*
 * Checks the record that tracks one protocol value: its handshake flags, its send trigger, its
 * cyclic interval and its jitter toggle. The tests are mostly tables of cases, each run on a fresh
 * record that is put in a known state, changed by one operation or a series of them, and read back
 * through its getters. Time comes from the test itself: a tick is stamped with SetTickCount, and
 * GetIsIntervalReached then judges by that stamp. That ask also changes the record, because
 * finding a value due starts its next interval or uses up its trigger, so the order of stamping,
 * asking and checking matters throughout.
 */
#include "zysensors/QuiloValue.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace QuiloProtocol;

namespace {

struct Flags
{
    // The field order is a contract: flagsOf, kNone, kAll and the expected rows further down fill
    // this struct by position. A row {0, 0, 1, 0, 0, 0, 0} therefore means expectingAck alone, and
    // swapping two fields here would silently change what the rows assert.
    bool requested, expectingAnswer, expectingAck, sent, ackReceived, ackOk, ackIgnored;
    // All seven flags are compared, so an operation that sets the right flag but disturbs another
    // one fails too.
    bool operator==(const Flags& o) const
    {
        return requested == o.requested && expectingAnswer == o.expectingAnswer && expectingAck == o.expectingAck &&
               sent == o.sent && ackReceived == o.ackReceived && ackOk == o.ackOk && ackIgnored == o.ackIgnored;
    }
};

// GoogleTest finds this operator through the namespace of Flags and uses it for failure messages,
// which then name the flags instead of dumping raw bytes.
std::ostream& operator<<(std::ostream& os, const Flags& f)
{
    return os << "requested=" << f.requested << " expectingAnswer=" << f.expectingAnswer
              << " expectingAck=" << f.expectingAck << " sent=" << f.sent << " ackReceived=" << f.ackReceived
              << " ackOk=" << f.ackOk << " ackIgnored=" << f.ackIgnored;
}

Flags flagsOf(const QuiloValue& v)
{
    // The getters must stay in the order in which the fields are declared. All of them return
    // bool, so the compiler would accept two of them swapped.
    return {v.GetIsRequested(), v.GetIsExpectingAnswer(), v.GetIsExpectingAck(), v.GetIsSent(),
            v.GetIsAckReceivedYet(), v.GetIsAckOK(), v.GetIsAckIgnored()};
}

QuiloValue allFlagsSet()
{
    // The clearing cases need a record on which a flag that is dropped by mistake becomes visible,
    // so each of the seven flags is raised here. A flag added to Flags has to be raised here as
    // well, or the start check against kAll fails.
    QuiloValue v(QUILO_TYPE_UINT8, 33, QUILO_INTERVAL_NONE, QUILO_LIFETIME_UNLIMITED);
    v.SetRequestThis();
    v.SetExpectAnswer();
    v.SetExpectAck();
    v.SetIsSent(true);
    v.SetIsAckReceivedYet(true);
    v.SetIsAckOK(true);
    v.SetIgnoreAck(true);
    return v;
}

constexpr Flags kNone{false, false, false, false, false, false, false};
constexpr Flags kAll{true, true, true, true, true, true, true};

} // namespace

TEST(QuiloValue, DefaultRecordIsAllZeroAndFourArgumentRecordKeepsItsArguments)
{
    // A default record (what an insert-on-miss lookup creates) reads as never received.
    const QuiloValue empty;
    EXPECT_EQ(flagsOf(empty), kNone);
    EXPECT_EQ(empty.GetValue(), 0.0);
    EXPECT_EQ(empty.GetValueType(), 0u);
    EXPECT_EQ(empty.GetValueNo(), 0u);
    // A default record has interval 0, not QUILO_INTERVAL_NONE, which is -1. Code that tests for
    // "not cyclic" has to keep the two apart.
    EXPECT_EQ(empty.GetIntervalInMilliseconds(), 0);
    EXPECT_EQ(empty.GetLifeTimeTickCount(), 0);
    EXPECT_EQ(empty.GetTickCount(), 0u);
    EXPECT_EQ(empty.GetTriggerSendTime(), 0u);
    EXPECT_FALSE(empty.GetFlagUseJitterOnValue());

    // The lifetime of 1500 differs from the other arguments, so a constructor that mixed up
    // interval and lifetime would be caught.
    const QuiloValue v(QUILO_TYPE_FLOAT32, 41, QUILO_INTERVAL_NONE, 1500);
    EXPECT_EQ(v.GetValueType(), QUILO_TYPE_FLOAT32);
    EXPECT_EQ(v.GetValueNo(), 41u);
    EXPECT_EQ(v.GetIntervalInMilliseconds(), QUILO_INTERVAL_NONE);
    EXPECT_EQ(v.GetLifeTimeTickCount(), 1500);
    EXPECT_EQ(flagsOf(v), kNone);
}

TEST(QuiloValue, EachOperationChangesExactlyItsFlags)
{
    // The clearing operations of the handshake restart exactly the flags they are meant to.
    struct Case
    {
        const char* name;
        bool startAllSet;
        std::function<void(QuiloValue&)> op;
        Flags expected;
    };
    // The first seven rows start from an empty record and raise one flag each; the next seven
    // start from a full one and drop one flag each. The last three cover the combined operations:
    // Clear drops the request and both expectations, ResetSendState drops those plus sent and
    // ackOk, and ResetReceiverState drops ackReceived alone.
    const std::vector<Case> cases = {
        {"SetRequestThis", false, [](QuiloValue& v) { v.SetRequestThis(); }, {1, 0, 0, 0, 0, 0, 0}},
        {"SetExpectAnswer", false, [](QuiloValue& v) { v.SetExpectAnswer(); }, {0, 1, 0, 0, 0, 0, 0}},
        {"SetExpectAck", false, [](QuiloValue& v) { v.SetExpectAck(); }, {0, 0, 1, 0, 0, 0, 0}},
        {"SetIsSent(true)", false, [](QuiloValue& v) { v.SetIsSent(true); }, {0, 0, 0, 1, 0, 0, 0}},
        {"SetIsAckReceivedYet(true)", false, [](QuiloValue& v) { v.SetIsAckReceivedYet(true); }, {0, 0, 0, 0, 1, 0, 0}},
        {"SetIsAckOK(true)", false, [](QuiloValue& v) { v.SetIsAckOK(true); }, {0, 0, 0, 0, 0, 1, 0}},
        {"SetIgnoreAck(true)", false, [](QuiloValue& v) { v.SetIgnoreAck(true); }, {0, 0, 0, 0, 0, 0, 1}},
        {"ClearRequest", true, [](QuiloValue& v) { v.ClearRequest(); }, {0, 1, 1, 1, 1, 1, 1}},
        {"ClearExpectAnswer", true, [](QuiloValue& v) { v.ClearExpectAnswer(); }, {1, 0, 1, 1, 1, 1, 1}},
        {"ClearExpectAck", true, [](QuiloValue& v) { v.ClearExpectAck(); }, {1, 1, 0, 1, 1, 1, 1}},
        {"SetIsSent(false)", true, [](QuiloValue& v) { v.SetIsSent(false); }, {1, 1, 1, 0, 1, 1, 1}},
        {"SetIsAckReceivedYet(false)", true, [](QuiloValue& v) { v.SetIsAckReceivedYet(false); }, {1, 1, 1, 1, 0, 1, 1}},
        {"SetIsAckOK(false)", true, [](QuiloValue& v) { v.SetIsAckOK(false); }, {1, 1, 1, 1, 1, 0, 1}},
        {"SetIgnoreAck(false)", true, [](QuiloValue& v) { v.SetIgnoreAck(false); }, {1, 1, 1, 1, 1, 1, 0}},
        {"Clear keeps sent, acks and ack ignored", true, [](QuiloValue& v) { v.Clear(); }, {0, 0, 0, 1, 1, 1, 1}},
        {"ResetSendState keeps ack received and ignored", true, [](QuiloValue& v) { v.ResetSendState(); },
         {0, 0, 0, 0, 1, 0, 1}},
        {"ResetReceiverState clears only ack received", true, [](QuiloValue& v) { v.ResetReceiverState(); },
         {1, 1, 1, 1, 0, 1, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuiloValue v = c.startAllSet ? allFlagsSet() : QuiloValue(QUILO_TYPE_UINT8, 33, -1, -1);
        // The start state is asserted first, because the expected row means nothing if the record
        // did not begin with all flags set or none. A failure here ends the whole test, not just
        // this case.
        ASSERT_EQ(flagsOf(v), c.startAllSet ? kAll : kNone);
        c.op(v);
        EXPECT_EQ(flagsOf(v), c.expected);
    }
}

TEST(QuiloValue, PendingTriggerSurvivesClearButNotResetSendStateOrSending)
{
    // A restarted exchange must not leave a stale send behind; Clear() only drops the expectations.
    struct Case
    {
        const char* name;
        std::function<void(QuiloValue&)> op;
        bool stillTriggered;
    };
    const std::vector<Case> cases = {
        {"Clear", [](QuiloValue& v) { v.Clear(); }, true},
        {"ResetReceiverState", [](QuiloValue& v) { v.ResetReceiverState(); }, true},
        {"ResetSendState", [](QuiloValue& v) { v.ResetSendState(); }, false},
        {"SetIsSent(true)", [](QuiloValue& v) { v.SetIsSent(true); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuiloValue v(QUILO_TYPE_UINT8, 34, QUILO_INTERVAL_NONE, -1);
        // The record has no interval, so the trigger is the only thing that can make it due. The
        // trigger time of 777 lies before the stamp of 1000 used below, so a surviving trigger has
        // already come due by then.
        v.SetTriggerSend(777);
        c.op(v);
        // The trigger is read before the interval is asked, since a due answer from
        // GetIsIntervalReached uses the trigger up.
        EXPECT_EQ(v.GetIsSendTriggered(), c.stillTriggered);
        v.SetTickCount(1000);
        EXPECT_EQ(v.GetIsIntervalReached(), c.stillTriggered);
        EXPECT_EQ(v.GetTriggerSendTime(), 777u) << "the trigger time is kept for the timeout check";
    }
}

TEST(QuiloValue, DueOverSimulatedTimeOfACyclicSendEvery20Milliseconds)
{
    // Stamped right before each ask, a value is still due once per interval or once per trigger.
    struct Case
    {
        const char* name;
        int interval;
        unsigned long long start;
        std::vector<unsigned long long> triggersBefore; // trigger set just before the pass at this offset
        std::vector<unsigned long long> expectedDue;    // offsets from start
    };
    // The first ask of a cyclic value is due at once, also when the clock stands at 0, so a last
    // send time of 0 must not be taken for a send that just happened. In the last row the trigger
    // at 120 moves the cycle: the following sends come at 620, 1120 and 1620 rather than at 500,
    // 1000 and 1500.
    const std::vector<Case> cases = {
        {"heartbeat 500 ms", QUILO_INTERVAL_HEARTBEAT, 5000000, {}, {0, 500, 1000, 1500}},
        {"heartbeat on a clock starting at 0", QUILO_INTERVAL_HEARTBEAT, 0, {}, {0, 500, 1000, 1500}},
        {"gps 200 ms", QUILO_INTERVAL_GPS_INFO, 5000000, {}, {0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800}},
        {"never triggered", QUILO_INTERVAL_NONE, 5000000, {}, {}},
        {"triggered twice", QUILO_INTERVAL_NONE, 5000000, {340, 1020}, {340, 1020}},
        {"triggered cyclic value restarts its cycle", QUILO_INTERVAL_HEARTBEAT, 5000000, {120}, {0, 120, 620, 1120, 1620}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuiloValue v(QUILO_TYPE_UINT16, 0, c.interval, -1);
        std::vector<unsigned long long> due;
        // This makes 100 passes at offsets 0 to 1980. The intervals of 200 and 500 are multiples
        // of the 20 ms step, so the expected offsets are exact and need no tolerance.
        for (unsigned long long offset = 0; offset < 2000; offset += 20)
        {
            // The trigger is set before the stamp and the ask of the same pass, which is why a
            // trigger at 340 is expected as due at 340 and not at 360.
            for (const unsigned long long t : c.triggersBefore)
                if (t == offset)
                    v.SetTriggerSend(c.start + offset);
            // The stamp plays the part of the current time, as GetIsIntervalReached takes no time
            // of its own. Asking without a new stamp would judge by the previous pass.
            v.SetTickCount(c.start + offset);
            if (v.GetIsIntervalReached())
                due.push_back(offset);
        }
        EXPECT_EQ(due, c.expectedDue);
    }
}

TEST(QuiloValue, HeartbeatAskedBeforeEveryValueOfAPassGoesOutOncePerInterval)
{
    // The cyclic send stamps and asks the heartbeat 31 times per pass; it must not flood.
    QuiloValue heartbeat(QUILO_TYPE_UINT16, QUILO_VALUE_wHeartbeatStatus, QUILO_INTERVAL_HEARTBEAT, -1);
    const unsigned long long start = 7000000;
    std::vector<unsigned long long> sentAt;
    for (unsigned long long offset = 0; offset <= 1000; offset += 20)
        for (int value = 0; value < 31; ++value)
        {
            heartbeat.SetTickCount(start + offset);
            // In the passes at 0, 500 and 1000 the first of the 31 asks is due and restarts the
            // interval, so the other 30 see no time elapsed. If asking left the due moment where
            // it was, each of those offsets would appear 31 times.
            if (heartbeat.GetIsIntervalReached())
                sentAt.push_back(offset);
        }
    EXPECT_EQ(sentAt, (std::vector<unsigned long long>{0, 500, 1000}));
}

TEST(QuiloValue, StampBehindTheLastDueMomentCountsAsLongPast)
{
    // A clock set back (manual tests) must not silence a cyclic value for hours.
    QuiloValue v(QUILO_TYPE_UINT16, 0, QUILO_INTERVAL_HEARTBEAT, -1);
    // The ask at 10000 sets the last due moment. The stamp of 50 then lies before it and counts as
    // due, and that ask moves the due moment to 50. At 60 only 10 of the 500 ms have passed, so
    // the value is quiet again and the cycle runs on the new clock.
    v.SetTickCount(10000);
    ASSERT_TRUE(v.GetIsIntervalReached());
    v.SetTickCount(50);
    EXPECT_TRUE(v.GetIsIntervalReached());
    v.SetTickCount(60);
    EXPECT_FALSE(v.GetIsIntervalReached());
}

TEST(QuiloValue, IntervalReportedDuringARequest)
{
    // A request reports QUILO_INTERVAL_ONCE from its first handshake step until it is sent.
    struct Step
    {
        const char* name;
        std::function<void(QuiloValue&)> op;
        int expectedInterval;
    };
    // The stamp of 2000 lies after the trigger time of 1000, so the pending trigger is due.
    // ASSERT_TRUE leaves only this lambda on failure; the step's interval check still runs.
    const auto ask = [](QuiloValue& v) {
        v.SetTickCount(2000);
        ASSERT_TRUE(v.GetIsIntervalReached());
    };
    // What sending does to the record.
    const auto send = [](QuiloValue& v) {
        // Dropping the request ends the QUILO_INTERVAL_ONCE report, so the record goes back to the
        // interval it was registered with.
        v.ClearRequest();
        v.SetIsSent(true);
    };
    struct Scenario
    {
        const char* name;
        // The interval given to the constructor, and the one the record has to report again once
        // the request is over.
        int registered;
        std::vector<Step> steps;
    };
    // The scenarios narrow down when QUILO_INTERVAL_ONCE is reported: a request without a trigger
    // does not switch to it, and neither does a trigger without a request. Once both are present
    // it stays through stamping and through being found due, until sending or ResetSendState takes
    // the request away.
    const std::vector<Scenario> scenarios = {
        {"save-hole-level request",
         QUILO_INTERVAL_NONE,
         {
             {"registered", [](QuiloValue&) {}, QUILO_INTERVAL_NONE},
             {"requested", [](QuiloValue& v) { v.SetRequestThis(); }, QUILO_INTERVAL_NONE},
             {"expecting answer", [](QuiloValue& v) { v.SetExpectAnswer(); }, QUILO_INTERVAL_NONE},
             {"send triggered", [](QuiloValue& v) { v.SetTriggerSend(1000); }, QUILO_INTERVAL_ONCE},
             {"stamped by the cyclic send", [](QuiloValue& v) { v.SetTickCount(1990); }, QUILO_INTERVAL_ONCE},
             {"found due by the cyclic send", ask, QUILO_INTERVAL_ONCE},
             {"sent", send, QUILO_INTERVAL_NONE},
             {"requested again by the next command call", [](QuiloValue& v) { v.SetRequestThis(); }, QUILO_INTERVAL_NONE},
             {"registered again", [](QuiloValue& v) { v = QuiloValue(QUILO_TYPE_FLOAT32, 41, -1, -1); },
              QUILO_INTERVAL_NONE},
         }},
        {"request of a value already sent is never triggered",
         QUILO_INTERVAL_NONE,
         {
             {"sent", [](QuiloValue& v) { v.SetIsSent(true); }, QUILO_INTERVAL_NONE},
             {"requested and expecting",
              [](QuiloValue& v) {
                  v.SetRequestThis();
                  v.SetExpectAnswer();
              },
              QUILO_INTERVAL_NONE},
         }},
        {"command trigger without request",
         QUILO_INTERVAL_NONE,
         {
             {"expecting ack, triggered",
              [](QuiloValue& v) {
                  v.SetExpectAck();
                  v.SetTriggerSend(1000);
              },
              QUILO_INTERVAL_NONE},
         }},
        {"request of a cyclic value",
         QUILO_INTERVAL_GPS_INFO,
         {
             {"first step",
              [](QuiloValue& v) {
                  // The record is registered as cyclic, so the report has to hide
                  // QUILO_INTERVAL_GPS_INFO during the request without losing it: the "sent" step
                  // expects it back.
                  v.SetRequestThis();
                  v.SetExpectAnswer();
                  v.SetTriggerSend(1000);
              },
              QUILO_INTERVAL_ONCE},
             {"found due", ask, QUILO_INTERVAL_ONCE},
             {"sent", send, QUILO_INTERVAL_GPS_INFO},
         }},
        {"restarted before it was sent",
         QUILO_INTERVAL_NONE,
         {
             {"first step",
              [](QuiloValue& v) {
                  v.SetRequestThis();
                  v.SetExpectAnswer();
                  v.SetTriggerSend(1000);
              },
              QUILO_INTERVAL_ONCE},
             {"ResetSendState", [](QuiloValue& v) { v.ResetSendState(); }, QUILO_INTERVAL_NONE},
         }},
    };
    for (const Scenario& s : scenarios)
    {
        // One record lives through all steps of a scenario, so each step builds on the state left
        // by those before it and the steps cannot be reordered.
        QuiloValue v(QUILO_TYPE_FLOAT32, 41, s.registered, -1);
        for (const Step& step : s.steps)
        {
            SCOPED_TRACE(std::string(s.name) + ": " + step.name);
            step.op(v);
            EXPECT_EQ(v.GetIntervalInMilliseconds(), step.expectedInterval);
        }
    }
}

TEST(QuiloValue, JitterToggleAlternatesOnEveryAskAndTravelsWithCopies)
{
    // Jittered values alternate their offset from one send to the next, also across table copies.
    QuiloValue v(QUILO_TYPE_FLOAT32, QUILO_VALUE_rYaw, QUILO_INTERVAL_GPS_INFO, -1);
    v.SetFlagUseJitterOnValue();
    EXPECT_TRUE(v.GetFlagUseJitterOnValue());
    // GetJitterToggle changes the record although it looks like a plain getter: it returns false
    // first and flips with each call. A caller that needs the result twice for one send has to
    // keep it.
    EXPECT_FALSE(v.GetJitterToggle());
    EXPECT_TRUE(v.GetJitterToggle());
    // Two calls have brought the toggle back to its start, so the copy begins with false again,
    // just as v would.
    QuiloValue copy = v;
    EXPECT_FALSE(copy.GetJitterToggle());
    EXPECT_TRUE(copy.GetJitterToggle());
    EXPECT_FALSE(v.GetJitterToggle()) << "the original alternates on its own";
}
