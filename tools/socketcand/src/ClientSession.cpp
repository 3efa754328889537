/*
 * Runs the client's side of one link as a state machine that touches no socket: the caller passes
 * in bytes and the time, drains the output, and acts on the events handed back. An attempt moves
 * from Waiting through Connecting, Greeting, Opening and RawAsked to Online, each handshake step
 * queuing the next request. Failures funnel into fail(), which returns to Waiting and sets the
 * next retry time. tick() enforces the deadlines that nextDeadline() announces, so the two must
 * agree. Sent frames are tracked by their end position in the output stream until the peer has
 * acknowledged them.
 */
#include "socketcand/ClientSession.h"

#include <algorithm>

namespace SocketCand {

namespace {

// The first bytes of a link kept to say what a peer said when it was not socketcand.
constexpr std::size_t kHeardBytes = 128;

std::string millisText(std::chrono::milliseconds span)
{
    return std::to_string(span.count()) + " ms";
}

} // namespace

// mRetryAt starts at now, so the back-off does not hold up the first attempt.
ClientSession::ClientSession(ClientSessionOptions options, std::string name, SessionTime now)
    : mOptions(std::move(options)), mName(std::move(name)), mBackoff(mOptions.firstRetry, mOptions.maxRetry),
      mRetryAt(now)
{
    // A span of 0 or less would make every deadline due at once, and the loop spin.
    mOptions.connectTimeout = std::max(mOptions.connectTimeout, std::chrono::milliseconds(1));
    mOptions.deadLinkTimeout = std::max(mOptions.deadLinkTimeout, std::chrono::milliseconds(1));
}

std::chrono::milliseconds ClientSession::keepAliveInterval() const
{
    // Five echoes per dead-link span: a link that dies just after an answer is
    // noticed one interval later plus the four intervals an echo may take.
    return std::max(mOptions.deadLinkTimeout / 5, std::chrono::milliseconds(1));
}

std::chrono::milliseconds ClientSession::echoAnswerWithin() const
{
    // Together with the interval this makes up the dead-link span: 10000 ms gives an echo every
    // 2000 ms and 8000 ms to answer it. The lower bound of 1 ms matters for a span of 1 ms, where
    // the difference would be 0.
    return std::max(mOptions.deadLinkTimeout - keepAliveInterval(), std::chrono::milliseconds(1));
}

// Answers true once per attempt, because the same call moves the stage on to Connecting. The
// caller must then start a connect and report it through connected() or connectFailed(), or tick()
// ends the attempt at its deadline.
bool ClientSession::shouldConnect(SessionTime now)
{
    if (mStage != Stage::Waiting || now < mRetryAt)
        return false;
    // fail() emptied the output, the held frames and those in flight.
    mStage = Stage::Connecting;
    // This one deadline covers the connect and the whole handshake; later stages do not extend it,
    // so a server that answers slowly at each step still runs out of time.
    mAttemptDeadline = now + mOptions.connectTimeout;
    // Drops a half-received message and the discarding state of the previous link, which would
    // otherwise swallow or corrupt the new server's greeting.
    mIn = MessageStream();
    mHeard.clear();
    return true;
}

void ClientSession::connected(SessionTime now)
{
    // A connect reported after the attempt has already timed out must not revive it.
    if (mStage != Stage::Connecting)
        return;
    mStage = Stage::Greeting;
    mLastProgress = now;
}

void ClientSession::connectFailed(SessionTime now, const std::string& cause, std::vector<ClientEvent>& events)
{
    // The stage check keeps a late result from ending a handshake that is already under way.
    if (mStage == Stage::Connecting)
        fail(now, cause, events);
}

std::string ClientSession::heard() const
{
    // Yields a suffix for a failure text, or nothing when the peer stayed silent, so that callers
    // can append it unconditionally.
    return mHeard.empty() ? std::string() : " after " + quotePeerText(mHeard);
}

void ClientSession::append(const std::string& text, SessionTime now)
{
    // The stall clock starts when output goes from empty to waiting. Adding to output that already
    // waits leaves it alone; otherwise steady bus traffic would keep hiding a peer that takes no
    // data.
    if (mOutput.empty())
        mLastProgress = now;
    mOutput += text;
}

void ClientSession::received(const char* data, std::size_t size, SessionTime now, std::vector<ClientEvent>& events)
{
    // Relies on Waiting and Connecting being ordered before Greeting in the enum; bytes that
    // arrive in those two stages belong to no live conversation.
    if (mStage < Stage::Greeting)
        return;
    // Keeps just the beginning of the link: with 100 bytes held, a read of 50 adds 28 and later
    // reads add none.
    if (mHeard.size() < kHeardBytes)
        mHeard.append(data, std::min(size, kHeardBytes - mHeard.size()));
    std::vector<std::string> messages;
    const std::size_t overlong = takeMessages(mIn, data, size, messages);
    for (const std::string& message : messages)
    {
        handle(message, now, events);
        // Messages behind the failing one came from the link just given up; handling them would
        // act on a conversation that is over.
        if (mStage < Stage::Greeting)
            return; // the attempt failed on this message
    }
    if (overlong == 0)
        return;
    // Tested after the complete messages were handled, so if one of them finished the handshake,
    // the overlong one is merely counted. Before that point it ends the attempt.
    if (mStage == Stage::Online)
        mCounters.malformedMessages += overlong;
    else
        fail(now,
             "a message over " + std::to_string(kMaxMessageLength) + " bytes during the handshake: " +
                 quotePeerText(mHeard),
             events);
}

void ClientSession::handle(const std::string& message, SessionTime now, std::vector<ClientEvent>& events)
{
    std::vector<std::string> words;
    std::string why;
    // Without words a malformed message matches no keyword below: online it is counted, during the
    // handshake it ends the attempt.
    if (!splitWords(message, words, why))
        words.clear();
    // Errors are looked at first because they can come in any stage. Frames are tolerated early
    // only in RawAsked; in Greeting or Opening they count as unexpected.
    if (!words.empty() && words[0] == "error")
        handleError(words, now, events);
    else if (mStage == Stage::Online)
        handleOnline(words, now, events);
    else if (mStage == Stage::RawAsked && !words.empty() && words[0] == "frame")
        holdFrame(words);
    else if (!handleHandshake(words, now, events))
        fail(now, "unexpected " + quotePeerText(message) + " during the handshake", events);
}

void ClientSession::handleError(const std::vector<std::string>& words, SessionTime now, std::vector<ClientEvent>& events)
{
    // In raw mode an error answers one request; during the handshake it ends the attempt.
    if (mStage == Stage::Online)
    {
        ++mCounters.errorReplies;
        return;
    }
    std::string text;
    // Joins the words after "error" with single spaces: {"error", "no", "bus"} becomes "no bus".
    for (std::size_t i = 1; i < words.size(); ++i)
        text += (i > 1 ? " " : "") + words[i];
    fail(now, "the server answered " + quotePeerText(text), events);
}

void ClientSession::handleOnline(const std::vector<std::string>& words, SessionTime now,
                                 std::vector<ClientEvent>& events)
{
    ClientEvent event(ClientEvent::Kind::FrameToBus);
    std::string why;
    if (!words.empty() && words[0] == "frame" && parseFrame(words, event.frame, event.micros, why))
    {
        // A valid frame proves life for the back-off decision in fail(), but it leaves the echo
        // schedule alone: an outstanding echo must still be answered in time.
        mShownLife = true;
        events.push_back(event);
    }
    else if (words.size() == 1 && words[0] == "echo")
    {
        // An echo that we did not ask for is no answer: it would hide a peer that never reads.
        if (!mEchoOutstanding)
            return;
        mShownLife = true;
        mEchoOutstanding = false;
        // The next interval runs from the answer, not from the request, so a slow answer does not
        // trigger another echo at once.
        mEchoDue = now + keepAliveInterval();
    }
    else
        ++mCounters.malformedMessages;
}

void ClientSession::holdFrame(const std::vector<std::string>& words)
{
    // Servers may send frames at once after "< rawmode >"; the bus takes them after the "< ok >".
    ClientEvent event(ClientEvent::Kind::FrameToBus);
    std::string why;
    // A frame that does not parse is counted without ending the attempt. Once the limit is reached
    // the newest frames are dropped and the oldest kept.
    if (!parseFrame(words, event.frame, event.micros, why))
        ++mCounters.malformedMessages;
    else if (mHeld.size() < mOptions.framesBeforeOk)
        mHeld.push_back(event);
    else
        ++mCounters.framesBeforeOkDropped;
}

// Each reply is accepted only in the stage that waits for it, and only as a single word. False
// tells handle() to fail the attempt, as for an "< ok >" that comes before "< hi >".
bool ClientSession::handleHandshake(const std::vector<std::string>& words, SessionTime now,
                                    std::vector<ClientEvent>& events)
{
    const bool single = words.size() == 1;
    if (mStage == Stage::Greeting && single && words[0] == "hi")
    {
        append("< open " + mOptions.channel + " >", now);
        mStage = Stage::Opening;
        return true;
    }
    if (mStage == Stage::Opening && single && words[0] == "ok")
    {
        append("< rawmode >", now);
        mStage = Stage::RawAsked;
        return true;
    }
    if (mStage == Stage::RawAsked && single && words[0] == "ok")
    {
        goOnline(now, events);
        return true;
    }
    return false;
}

// The order of events matters: Online comes before the held frames, so that the receiver has seen
// the link come up before it is given frames from it. mHeld keeps its contents until fail() clears
// it, which happens before another attempt can begin.
void ClientSession::goOnline(SessionTime now, std::vector<ClientEvent>& events)
{
    mStage = Stage::Online;
    mOnlineAt = now;
    mEchoDue = now + keepAliveInterval();
    mEchoOutstanding = false;
    mShownLife = false;
    if (mEverOnline)
    {
        ++mCounters.reconnects;
        ClientEvent back(ClientEvent::Kind::Record);
        back.level = 2;
        // Adds the successful attempt to the failed ones: two failures and then a success read
        // "after 3 attempts".
        back.text = "socketcand: back on " + mName + " after " + std::to_string(mAttemptsSinceOnline + 1) +
                    (mAttemptsSinceOnline == 0 ? " attempt" : " attempts");
        events.push_back(back);
    }
    mEverOnline = true;
    mAttemptsSinceOnline = 0;
    events.push_back(ClientEvent(ClientEvent::Kind::Online));
    events.insert(events.end(), mHeld.begin(), mHeld.end());
}

// Every end of an attempt or link comes through here. A second report for the same link finds
// Waiting and is ignored, so losses and retries are counted once.
void ClientSession::fail(SessionTime now, const std::string& cause, std::vector<ClientEvent>& events)
{
    if (mStage == Stage::Waiting)
        return;
    // Must be read before the stage changes below, since it decides between a loss and a failed
    // attempt.
    const bool wasOnline = mStage == Stage::Online;
    mFailure = cause;
    // Frames the socket took that the peer did not acknowledge, and those still waiting, never arrived.
    mCounters.framesLost += mFrameEnds.size();
    mFrameEnds.clear();
    mOutput.clear();
    mHeld.clear();
    mStage = Stage::Waiting;
    if (wasOnline)
    {
        ++mCounters.losses;
        // A link that never answered after the handshake did not hold, however long it was up.
        if (mShownLife && now - mOnlineAt >= mOptions.heldAfter)
            mBackoff.reset();
        events.push_back(ClientEvent(ClientEvent::Kind::Offline));
        ClientEvent record(ClientEvent::Kind::Record);
        record.level = 3;
        record.text = "socketcand: lost " + mName + ": " + cause + "; reconnecting";
        events.push_back(record);
    }
    else
    {
        ++mCounters.failedAttempts;
        ++mAttemptsSinceOnline;
    }
    // Comes after the possible reset above, so a link that held retries from the first delay,
    // while one that keeps dropping waits longer.
    mRetryAt = now + mBackoff.next();
}

// Words the cause by stage: a failed connect or a lost link speaks for itself, a break in between
// is marked as part of the handshake. What the peer said is added only in Greeting, where it may
// show that it is some other service.
void ClientSession::linkFailed(SessionTime now, const std::string& cause, std::vector<ClientEvent>& events)
{
    if (mStage == Stage::Waiting)
        return;
    if (mStage == Stage::Connecting || mStage == Stage::Online)
        fail(now, cause, events);
    else
        fail(now, cause + " during the handshake" + (mStage == Stage::Greeting ? heard() : std::string()), events);
}

void ClientSession::tick(SessionTime now, std::vector<ClientEvent>& events)
{
    switch (mStage)
    {
    case Stage::Waiting:
        return;
    case Stage::Connecting:
        if (now >= mAttemptDeadline)
            fail(now, "no connection within " + millisText(mOptions.connectTimeout), events);
        return;
    case Stage::Greeting:
        if (now >= mAttemptDeadline)
            fail(now, "no greeting within " + millisText(mOptions.connectTimeout) + heard(), events);
        return;
    case Stage::Opening:
        if (now >= mAttemptDeadline)
            fail(now, "no answer to < open " + mOptions.channel + " > within " + millisText(mOptions.connectTimeout),
                 events);
        return;
    case Stage::RawAsked:
        if (now >= mAttemptDeadline)
            fail(now, "no answer to < rawmode > within " + millisText(mOptions.connectTimeout), events);
        return;
    case Stage::Online:
        break;
    }
    const auto answerWithin = echoAnswerWithin();
    // Tested before the stall below, so when both limits have passed the missing answer is the
    // cause reported.
    if (mEchoOutstanding && now - mEchoSentAt >= answerWithin)
    {
        fail(now, "no answer to < echo > within " + millisText(answerWithin), events);
        return;
    }
    if (!mOutput.empty() && now - mLastProgress >= mOptions.deadLinkTimeout)
    {
        fail(now, "the server took no data for " + millisText(mOptions.deadLinkTimeout), events);
        return;
    }
    if (!mEchoOutstanding && now >= mEchoDue)
    {
        append("< echo >", now);
        mEchoOutstanding = true;
        // Time starts when the echo is queued, not when the socket takes it, so an echo stuck in
        // the output also runs into the limit.
        mEchoSentAt = now;
        ++mCounters.keepAlives;
    }
}

// Gives the earliest moment at which tick() or shouldConnect() has something to do. A deadline
// added there must be added here too, or the caller sleeps past it.
SessionTime ClientSession::nextDeadline(SessionTime now) const
{
    switch (mStage)
    {
    case Stage::Waiting:
        return std::max(mRetryAt, now);
    case Stage::Connecting:
    case Stage::Greeting:
    case Stage::Opening:
    case Stage::RawAsked:
        return mAttemptDeadline;
    case Stage::Online:
        break;
    }
    SessionTime next = mEchoOutstanding ? mEchoSentAt + echoAnswerWithin() : mEchoDue;
    if (!mOutput.empty())
        next = std::min(next, mLastProgress + mOptions.deadLinkTimeout);
    return next;
}

void ClientSession::wrote(std::size_t bytes, SessionTime now)
{
    if (bytes == 0)
        return;
    bytes = std::min(bytes, mOutput.size());
    mOutput.erase(0, bytes);
    mWritten += bytes;
    mLastProgress = now;
}

// Takes the number of written bytes the peer has yet to acknowledge. With frame ends at 100, 120
// and 140, 140 bytes written and 30 unacknowledged, 110 have arrived, so only the first frame
// counts as delivered. The min() keeps the subtraction from wrapping below zero.
void ClientSession::unacknowledged(std::uint64_t bytes)
{
    const std::uint64_t acknowledged = mWritten - std::min(bytes, mWritten);
    while (!mFrameEnds.empty() && mFrameEnds.front() <= acknowledged)
    {
        mFrameEnds.pop_front();
        ++mCounters.framesToServer;
    }
}

bool ClientSession::wantsFrames() const
{
    // Holding back above the low-water mark leaves the backlog in the caller's queue, rather than
    // letting mOutput grow without bound.
    return mStage == Stage::Online && mOutput.size() < kOutputLowWater;
}

void ClientSession::addFrame(const _TGENERIC_CAN_FRAME& frame, SessionTime now)
{
    if (mStage != Stage::Online)
    {
        ++mCounters.framesLost;
        return;
    }
    append(formatSend(frame), now);
    // Recorded after the append, so it is the position just past this frame, counting any echo or
    // frame queued ahead: 200 bytes written and 60 waiting give 260.
    mFrameEnds.push_back(mWritten + mOutput.size());
}

} // namespace SocketCand
