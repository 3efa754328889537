#pragma once

#include "socketcand/Protocol.h"

#include "wake_event/Backoff.h"

#include "zysensors/CanFrame.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The rules of the socketcand client, without a socket: when to connect, the
// handshake (greeting, open, rawmode), keep-alive, a dead link, losses and the
// back-off. The time is passed in, so every rule is tested in manual time.
// SocketcandClient's loop does the name lookup, the connect and the reads and
// writes, and does what the events say.
namespace SocketCand {

struct ClientSessionOptions
{
    std::string channel;                             // "canX" on the server
    std::chrono::milliseconds connectTimeout{5000};  // connect and handshake, each attempt
    std::chrono::milliseconds deadLinkTimeout{5000}; // a link that shows no life this long is lost
    std::chrono::milliseconds firstRetry{500};       // the back-off after a loss, doubled up to maxRetry
    std::chrono::milliseconds maxRetry{10000};
    // A connection that stayed in raw mode this long and showed life (a frame, the
    // answer to an echo) held: the back-off starts again at firstRetry after it.
    std::chrono::milliseconds heldAfter{5000};
    // Frames that the server sends between "< rawmode >" and its "< ok >" wait for
    // the bus to go online; beyond this many they are dropped and counted.
    std::size_t framesBeforeOk = 64;
};

// What the loop must do, in the order it happened.
struct ClientEvent
{
    enum class Kind
    {
        FrameToBus, // put `frame` on the bus as the client's endpoint
        Online,     // the bus takes frames again (after the server's "< ok >" to rawmode)
        Offline,    // the link is lost: the bus refuses frames
        Record      // a log record of `level`: `text`
    };
    explicit ClientEvent(Kind k) : kind(k) {}
    Kind kind;
    _TGENERIC_CAN_FRAME frame{};
    std::uint64_t micros = 0; // the bench's time of `frame`, microseconds since the epoch
    int level = 0;
    std::string text;
};

struct ClientSessionCounters
{
    std::uint64_t framesToServer = 0;    // frames the server's side acknowledged
    std::uint64_t framesLost = 0;        // frames taken from the bus that never left: lost with the link
    std::uint64_t errorReplies = 0;      // "< error ... >" in raw mode
    std::uint64_t malformedMessages = 0; // anything else unreadable in raw mode
    std::uint64_t framesBeforeOkDropped = 0; // frames before the "< ok >" to rawmode beyond framesBeforeOk
    std::uint64_t losses = 0;            // links lost after raw mode
    std::uint64_t reconnects = 0;        // raw mode reached again after a loss
    std::uint64_t failedAttempts = 0;    // attempts that did not reach raw mode
    std::uint64_t keepAlives = 0;        // "< echo >" sent
};

class ClientSession
{
public:
    enum class Stage
    {
        Waiting,    // no link; the next attempt is due at retryAt()
        Connecting, // name lookup and connect
        Greeting,   // connected, waiting for "< hi >"
        Opening,    // "< open canX >" sent
        RawAsked,   // "< rawmode >" sent: frames may come before its "< ok >"
        Online      // raw mode: frames flow both ways
    };

    // `name` ("socketcand://HOST:PORT/canX") names the link in records. The first
    // attempt is due at once.
    ClientSession(ClientSessionOptions options, std::string name, SessionTime now);

    // True once when an attempt is due: the loop then looks up and connects.
    bool shouldConnect(SessionTime now);
    void connected(SessionTime now);
    // The lookup or the connect failed (`cause` one line, e.g. "Connection refused").
    void connectFailed(SessionTime now, const std::string& cause, std::vector<ClientEvent>& events);

    // Bytes the server sent.
    void received(const char* data, std::size_t size, SessionTime now, std::vector<ClientEvent>& events);
    // The connection ended under it: closed, reset, a write error.
    void linkFailed(SessionTime now, const std::string& cause, std::vector<ClientEvent>& events);
    // Deadlines: the attempt's, the keep-alive and the dead link.
    void tick(SessionTime now, std::vector<ClientEvent>& events);
    // The next time after `now` at which tick() or shouldConnect() has work; max() when none.
    SessionTime nextDeadline(SessionTime now) const;

    // What waits to be written, and how much of it the socket took.
    const std::string& output() const { return mOutput; }
    void wrote(std::size_t bytes, SessionTime now);
    // Of the bytes the socket took, those the peer has not acknowledged yet (SIOCOUTQ):
    // frames before them count as sent.
    void unacknowledged(std::uint64_t bytes);

    // True when frames from the bus may be added: online, output below a low-water mark.
    bool wantsFrames() const;
    void addFrame(const _TGENERIC_CAN_FRAME& frame, SessionTime now);
    // Frames taken from the bus for the server that never reached addFrame(): lost with the link.
    void lostBeforeAdded(std::uint64_t frames) { mCounters.framesLost += frames; }
    // Frames written or waiting to be written that the peer has not acknowledged.
    std::size_t framesInFlight() const { return mFrameEnds.size(); }

    Stage stage() const { return mStage; }
    // True from the connect until the link is lost or the attempt failed: the loop's socket is in use.
    bool linkOpen() const { return mStage != Stage::Waiting; }
    bool online() const { return mStage == Stage::Online; }
    // Why the last attempt or link ended, one line with at most 80 characters of what the peer said.
    const std::string& failure() const { return mFailure; }
    SessionTime retryAt() const { return mRetryAt; }
    // The next attempt is due at once (only a waiting link makes one).
    void retryNow(SessionTime now) { mRetryAt = std::min(mRetryAt, now); }
    const ClientSessionCounters& counters() const { return mCounters; }

    // Below this much output waiting, frames are taken from the bus's queue.
    static constexpr std::size_t kOutputLowWater = 64 * 1024;

private:
    void handle(const std::string& message, SessionTime now, std::vector<ClientEvent>& events);
    void handleError(const std::vector<std::string>& words, SessionTime now, std::vector<ClientEvent>& events);
    void handleOnline(const std::vector<std::string>& words, SessionTime now, std::vector<ClientEvent>& events);
    // A frame between "< rawmode >" and its "< ok >": held for the bus, up to framesBeforeOk.
    void holdFrame(const std::vector<std::string>& words);
    // False when the message is not the next step of the handshake.
    bool handleHandshake(const std::vector<std::string>& words, SessionTime now, std::vector<ClientEvent>& events);
    void goOnline(SessionTime now, std::vector<ClientEvent>& events);
    // Ends the attempt or the link: records and events as the stage asks, then waits for the back-off.
    void fail(SessionTime now, const std::string& cause, std::vector<ClientEvent>& events);
    void append(const std::string& text, SessionTime now);
    std::string heard() const;
    std::chrono::milliseconds keepAliveInterval() const;
    std::chrono::milliseconds echoAnswerWithin() const;

    ClientSessionOptions mOptions;
    std::string mName;
    Backoff mBackoff;
    Stage mStage = Stage::Waiting;
    SessionTime mRetryAt;
    SessionTime mAttemptDeadline;
    SessionTime mOnlineAt;
    bool mShownLife = false; // a frame or the answer to an echo since the link went online
    bool mEverOnline = false;
    std::uint64_t mAttemptsSinceOnline = 0;
    MessageStream mIn;
    std::string mHeard; // the first bytes of this link, for a failure's line
    std::vector<ClientEvent> mHeld; // frames before the "< ok >" to rawmode, as FrameToBus events
    std::string mOutput;
    SessionTime mLastProgress; // output last taken by the socket, or first waiting
    bool mEchoOutstanding = false;
    SessionTime mEchoSentAt;
    SessionTime mEchoDue;
    std::uint64_t mWritten = 0;         // bytes of this link the socket took
    std::deque<std::uint64_t> mFrameEnds; // stream offsets just past each frame not yet acknowledged
    std::string mFailure;
    ClientSessionCounters mCounters;
};

} // namespace SocketCand
