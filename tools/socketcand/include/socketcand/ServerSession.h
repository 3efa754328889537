#pragma once

#include "socketcand/Protocol.h"

#include "zysensors/CanFrame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The rules of one client of the socketcand server, without a socket: bytes and
// the time go in; the bytes to send, the frames for the bus, the records and the
// decision to close come out. SocketcandServer's loop only moves bytes and frames,
// so every rule here is tested in manual time and fuzzed.
namespace SocketCand {

struct ServerSessionOptions
{
    // How long a client's first frames wait after the "< ok >" to rawmode. python-can
    // reads that reply with one read and compares it whole, so a frame that arrives
    // before the client has read it breaks the handshake. The frames are queued
    // meanwhile, not lost.
    std::chrono::milliseconds firstFrameDelay{250};
    // A client that has not reached raw mode this long after its "< hi >" is closed.
    std::chrono::milliseconds rawModeDeadline{10000};
    // Replies waiting to be written beyond this close the client: it asks without reading.
    std::size_t outputLimit = 1024 * 1024;
    // Frames a client may send per second, about what a 1 Mbit/s CAN bus carries, in
    // bursts of up to a tenth of that; beyond it the server reads no more from the
    // client until the budget has refilled, so TCP slows the client down. Every other
    // request past the handshake (an echo, junk) costs as much as a frame. 0: no limit.
    std::uint32_t framesPerSecond = 10000;
    // A client is closed after this many of its frames were dropped: it does not read.
    std::uint64_t dropLimit = 100000;
    // Frames of the client waiting for its bus; beyond this the server reads no
    // more from the client until its bus has taken half of them, so TCP slows it down.
    std::size_t busQueueFrames = 64;
    // A raw-mode client that has neither sent anything nor taken any output this
    // long is closed when a new client needs its slot, the one idle longest first;
    // below it every slot stays with its client.
    std::chrono::milliseconds idleLimit{30000};
};

// What one call produced besides the bytes in output(), in the order it happened.
struct ServerSessionEvents
{
    bool subscribe = false;                          // raw mode entered: subscribe to channel()'s bus
    std::vector<_TGENERIC_CAN_FRAME> framesToBus;    // "< send >" frames, in order
    std::uint64_t malformed = 0;                     // requests answered with "< error ... >"
    std::vector<std::string> records;                // one line each, level 3 (the raw-mode deadline)
    bool noRawMode = false;                          // closed now for not reaching raw mode in time
};

class ServerSession
{
public:
    // Says whether adapter N is served (and lets the loop remember its bus).
    using ChannelLookup = std::function<bool(int cuaId)>;

    enum class Stage
    {
        Greeted,     // "< hi >" sent
        ChannelOpen, // "< open canN >" answered "< ok >"
        Raw          // "< rawmode >" answered; frames flow both ways
    };

    enum class CloseReason
    {
        None,       // keep it open
        Finished,   // it shut its sending side before raw mode and has all its replies
        NotReading, // its replies passed the output limit, or its dropped frames the drop limit
        NoRawMode,  // it did not reach raw mode within the deadline
        TooManyClients, // it came when every slot was taken
        Idle,       // idle in raw mode beyond the idle limit, its slot taken by a new client
        Unserved    // its bus cannot be served (no thread for its frames)
    };

    // Greets: output() holds "< hi >". `peer` ("HOST:PORT") names the client in records.
    // A client beyond the server's limit (`full`) is told so instead, and closed.
    ServerSession(std::string peer, ChannelLookup lookup, ServerSessionOptions options, SessionTime now,
                  bool full = false);

    // Bytes the client sent.
    void receive(const char* data, std::size_t size, SessionTime now, ServerSessionEvents& events);
    // The client shut its sending side (a read gave 0). In raw mode it still gets
    // frames; one block of blanks goes out, so that a client that closed altogether
    // answers with a reset at once instead of at the next frame.
    void inputEnded();
    bool wantsInput() const { return !mInputEnded && mClose == CloseReason::None; }
    // False while the client has sent more frames than its budget allows: read nothing from it until then.
    bool inputAllowed(SessionTime now) const { return mOptions.framesPerSecond == 0 || budgetAt(now) >= 0.0; }
    // True while the client has as many frames waiting for its bus as it may:
    // read nothing from it until the bus has taken half of them.
    bool waitsForBus() const { return mBusPaused; }

    // Of the frames it sent, `taken` left for the bus and `refused` of those the bus refused:
    // one "< error ... >" each.
    void busProgress(std::uint64_t taken, std::uint64_t refused);
    void busRefused(std::uint64_t count);
    // While reads wait for the bus: the number of waiting frames at which they may
    // go on, to be told of when it is reached; SIZE_MAX otherwise.
    std::size_t busResumeAt() const;
    // The frames dropped for the client so far, as its queue counted them; at the drop limit it is closed.
    void framesDropped(std::uint64_t total);
    std::uint64_t framesDropped() const { return mDropped; }

    // True when frames for the client may be added now: raw mode, past the first
    // frame delay and less than a low-water mark of output waiting.
    bool wantsFrames(SessionTime now) const;
    // "< frame ID SECONDS.MICROSECONDS DATA >" for a frame that went on the bus at `micros` (wall clock).
    void addFrame(std::uint64_t micros, const _TGENERIC_CAN_FRAME& frame);

    // Deadlines: the raw-mode deadline closes a client that is still greeting.
    void tick(SessionTime now, ServerSessionEvents& events);
    // The next time after `now` at which tick() or wantsFrames() can change its
    // answer; max() when none.
    SessionTime nextDeadline(SessionTime now) const;

    // What waits to be written, and how much of it was.
    const std::string& output() const { return mOutput; }
    void wrote(std::size_t bytes, SessionTime now);

    // True in raw mode once the client has neither sent nor taken output for the idle limit.
    bool idle(SessionTime now) const;
    // Since when the client has neither sent nor taken output.
    SessionTime idleSince() const { return mLastActivity; }
    // The loop cannot serve the client's bus: "< error cannot serve the bus >" as its last words.
    void cannotServeBus();
    // Closes an idle client for `newcomer`: "< error ... >" as its last words, and a record.
    void closeForNewcomer(const std::string& newcomer, SessionTime now, ServerSessionEvents& events);

    // Not None: write what output() still holds if the socket takes it, then close.
    CloseReason closeReason() const { return mClose; }
    Stage stage() const { return mStage; }
    int channel() const { return mChannel; }
    const std::string& peer() const { return mPeer; }

    // Below this much output waiting, frames are taken from the client's queue.
    static constexpr std::size_t kOutputLowWater = 64 * 1024;
    // python-can's client reads 1024 bytes at a time and, after the last complete
    // message of each read, throws one character away. So every message in raw mode
    // begins with a blank for it to throw away, and is padded with blanks before its
    // '>' to a multiple of kMessageGrid bytes: reads of a backed-up stream then end
    // between two messages, never just after the blank nor inside one.
    static constexpr std::size_t kMessageGrid = 64;

private:
    void handle(const std::string& message, SessionTime now, ServerSessionEvents& events);
    void answer(const std::string& message, SessionTime now, ServerSessionEvents& events);
    void reply(const std::string& message);
    void malformed(const std::string& why, ServerSessionEvents& events);
    void checkOutputLimit();
    // The frames the client may still send at `now` (negative: in debt).
    double budgetAt(SessionTime now) const;

    std::string mPeer;
    ChannelLookup mLookup;
    ServerSessionOptions mOptions;
    Stage mStage = Stage::Greeted;
    int mChannel = -1;
    MessageStream mIn;
    std::string mOutput;
    bool mInputEnded = false;
    CloseReason mClose = CloseReason::None;
    SessionTime mRawModeBy;   // the raw-mode deadline
    SessionTime mFramesFrom;  // the end of the first frame delay
    double mBudget = 0.0;     // frames the client may send, as of mBudgetAt
    SessionTime mBudgetAt;
    std::size_t mWaitingForBus = 0; // frames sent to the bus that have not left for it
    bool mBusPaused = false;
    std::uint64_t mDropped = 0;
    SessionTime mLastActivity;
};

// Of the sessions, the one to close when a new client finds every slot taken:
// the idle one (see ServerSession::idle) that has been idle longest; null when none is.
ServerSession* sessionToCloseForNewcomer(const std::vector<ServerSession*>& sessions, SessionTime now);

// The message in raw-mode layout: a blank, then `body` ("< ... >") padded with
// blanks before its '>' to a multiple of ServerSession::kMessageGrid bytes.
void appendRawModeMessage(std::string& out, const char* body, std::size_t length);

} // namespace SocketCand
