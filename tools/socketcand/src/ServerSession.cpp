/*
 * Runs one client's side of a socketcand conversation as a state machine that touches no socket.
 * Bytes come in through receive(), replies and frames collect in mOutput, and what the caller must
 * do is handed back in ServerSessionEvents. The stage moves from Greeted to ChannelOpen to Raw,
 * and frames pass only in Raw. Time is always an argument, so the caller asks nextDeadline() when
 * to look again and calls tick() then. The first close reason set stays, since later ones are set
 * only while mClose is None.
 */
#include "socketcand/ServerSession.h"

#include <algorithm>
#include <cstdint>
#include <cinttypes>
#include <cstdio>

namespace SocketCand {

void appendRawModeMessage(std::string& out, const char* body, std::size_t length)
{
    // Without this, length - 1 below would wrap round to the largest size.
    if (length == 0)
        return;
    // body is "< ... >"; the blank goes before it and the padding before its '>'.
    constexpr std::size_t grid = ServerSession::kMessageGrid;
    const std::size_t unpadded = 1 + length;
    // Rounds up to a whole number of grid steps. If the grid were 32, a 30-byte body would make 31
    // with its leading blank, so padded is 32 and one blank goes in before the '>'; an exact
    // multiple gets none.
    const std::size_t padded = (unpadded + grid - 1) / grid * grid;
    out += ' ';
    out.append(body, length - 1);
    out.append(padded - unpadded, ' ');
    out += '>';
}

namespace {

// The most budget a client can save up: a tenth of a second's frames, but at least one. 1000
// frames per second give 100, and 5 give 1 rather than 0.5.
double burstOf(std::uint32_t framesPerSecond)
{
    return std::max(1.0, framesPerSecond / 10.0);
}

} // namespace

ServerSession::ServerSession(std::string peer, ChannelLookup lookup, ServerSessionOptions options, SessionTime now,
                             bool full)
    : mPeer(std::move(peer)), mLookup(std::move(lookup)), mOptions(options), mRawModeBy(now + options.rawModeDeadline),
      mBudget(burstOf(options.framesPerSecond)), mBudgetAt(now), mLastActivity(now)
{
    // A session made when the server is full is closed from the start, yet its output still holds
    // the error for the caller to write.
    if (!full)
    {
        mOutput = "< hi >";
        return;
    }
    mOutput = "< error too many clients >";
    mClose = CloseReason::TooManyClients;
}

// Works out the budget without storing it; handle() does that. At 1000 frames per second a budget
// of -50 has risen to -30 after 20 ms, and it stops rising at burstOf(), here 100.
double ServerSession::budgetAt(SessionTime now) const
{
    // A clock that went back refills nothing.
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - mBudgetAt).count());
    return std::min(burstOf(mOptions.framesPerSecond), mBudget + seconds * mOptions.framesPerSecond);
}

void ServerSession::reply(const std::string& message)
{
    // In raw mode replies mix with frames, so they keep to the frames' layout.
    if (mStage == Stage::Raw)
        appendRawModeMessage(mOutput, message.data(), message.size());
    else
        mOutput += message;
}

void ServerSession::malformed(const std::string& why, ServerSessionEvents& events)
{
    ++events.malformed;
    reply("< error " + why + " >");
}

void ServerSession::checkOutputLimit()
{
    // The loop writes the record: it knows the frames dropped for the client too.
    if (mClose == CloseReason::None && mOutput.size() > mOptions.outputLimit)
        mClose = CloseReason::NotReading;
}

// The argument is the running total, not an increase, so it replaces the old value. The test for
// more than zero keeps a drop limit of 0 from closing a client that has lost nothing.
void ServerSession::framesDropped(std::uint64_t total)
{
    mDropped = total;
    if (mClose == CloseReason::None && total > 0 && total >= mOptions.dropLimit)
        mClose = CloseReason::NotReading;
}

void ServerSession::busProgress(std::uint64_t taken, std::uint64_t refused)
{
    // Capped at what is waiting, so that the count ends at zero instead of wrapping.
    mWaitingForBus -= std::min<std::uint64_t>(taken, mWaitingForBus);
    // Reads go on once half the client's room for its bus is free.
    if (mBusPaused && mWaitingForBus <= mOptions.busQueueFrames / 2)
        mBusPaused = false;
    busRefused(refused);
}

std::size_t ServerSession::busResumeAt() const
{
    return mBusPaused ? mOptions.busQueueFrames / 2 : SIZE_MAX;
}

void ServerSession::receive(const char* data, std::size_t size, SessionTime now, ServerSessionEvents& events)
{
    // Input that arrives after a close reason is set or after the end of input is ignored.
    if (mClose != CloseReason::None || mInputEnded)
        return;
    if (size > 0)
        mLastActivity = now;
    std::vector<std::string> messages;
    // However many overlong messages are counted here, the client gets a single error for them,
    // after the answers to the others.
    const std::size_t overlong = takeMessages(mIn, data, size, messages);
    for (const std::string& message : messages)
    {
        handle(message, now, events);
        if (mClose != CloseReason::None)
            return;
    }
    if (overlong > 0)
        malformed("message too long", events);
    checkOutputLimit();
}

void ServerSession::handle(const std::string& message, SessionTime now, ServerSessionEvents& events)
{
    // Every request but the handshake's own steps costs a frame of the budget:
    // an echo costs its answer, and junk its error, as much as a frame costs the bus.
    const Stage before = mStage;
    // Must run before the stage is compared: only a successful open or rawmode changes it, and
    // those two are free. The budget may fall below zero; nothing is refused here, and
    // nextDeadline() works out when the debt is paid.
    answer(message, now, events);
    if (mStage == before)
    {
        // The refill is worked out from the old mBudgetAt, so that moves afterwards. It never
        // moves back, or a clock that jumped back would have the same time refilled twice.
        mBudget = budgetAt(now) - 1.0;
        mBudgetAt = std::max(mBudgetAt, now);
    }
}

void ServerSession::answer(const std::string& message, SessionTime now, ServerSessionEvents& events)
{
    std::vector<std::string> word;
    std::string why;
    if (!splitWords(message, word, why))
    {
        malformed(why, events);
        return;
    }
    // Relies on splitWords() giving at least one word whenever it succeeds.
    const std::string& command = word[0];
    if (command == "echo" && word.size() == 1)
    {
        reply("< echo >");
    }
    else if (command == "open" && word.size() == 1)
    {
        malformed("open needs a channel (canN)", events);
    }
    else if (command == "open" && word.size() == 2)
    {
        int cuaId = 0;
        // The stage is tested first, so a second open gets this answer whatever channel it names.
        if (mStage != Stage::Greeted)
            malformed("a channel is already open", events);
        else if (!parseChannel(word[1], cuaId))
            malformed("bad channel name " + word[1], events);
        else if (!mLookup || !mLookup(cuaId))
            malformed("channel " + word[1] + " is not served", events);
        else
        {
            mStage = Stage::ChannelOpen;
            mChannel = cuaId;
            reply("< ok >");
        }
    }
    else if (command == "rawmode" && word.size() == 1)
    {
        if (mStage != Stage::ChannelOpen)
        {
            malformed(mStage == Stage::Raw ? "already in rawmode" : "no channel open", events);
            return;
        }
        // Answered before the stage changes, so this reply still goes out unpadded; from the next
        // one on, reply() keeps to the grid.
        reply("< ok >");
        mStage = Stage::Raw;
        mFramesFrom = now + mOptions.firstFrameDelay;
        events.subscribe = true;
    }
    else if (command == "send")
    {
        _TGENERIC_CAN_FRAME frame;
        if (mStage != Stage::Raw)
            malformed("send needs rawmode", events);
        else if (!parseSend(word, frame, why))
            malformed(why, events);
        else
        {
            // Only handed to the caller here; the frame counts as waiting until busProgress()
            // reports it taken. With room for 100 frames, the hundredth waiting one pauses the
            // client and falling to 50 lifts the pause.
            events.framesToBus.push_back(frame);
            if (++mWaitingForBus >= mOptions.busQueueFrames)
                mBusPaused = true;
        }
    }
    else
    {
        // Known words with the wrong number of arguments end here too, such as "echo x" or
        // "rawmode x". A send does not, as its words are left to parseSend().
        malformed("unknown command " + command, events);
    }
}

// A client in raw mode that has only finished sending stays open and can go on receiving frames.
// Before raw mode the session finishes once its output is gone: here if there is none, otherwise
// in wrote().
void ServerSession::inputEnded()
{
    if (mInputEnded)
        return;
    mInputEnded = true;
    // A block of blanks is whitespace between messages to a reader. A peer that
    // has closed altogether answers it with a reset, so it is reaped at once.
    if (mStage == Stage::Raw && mClose == CloseReason::None)
        mOutput.append(kMessageGrid, ' ');
    else if (mStage != Stage::Raw && mOutput.empty() && mClose == CloseReason::None)
        mClose = CloseReason::Finished;
}

// The output limit is checked after each reply, so a large count stops adding text as soon as the
// session closes.
void ServerSession::busRefused(std::uint64_t count)
{
    for (std::uint64_t i = 0; i < count && mClose == CloseReason::None; ++i)
    {
        reply("< error the bus refused the frame >");
        checkOutputLimit();
    }
}

bool ServerSession::wantsFrames(SessionTime now) const
{
    return mStage == Stage::Raw && mClose == CloseReason::None && mOutput.size() < kOutputLowWater &&
           now >= mFramesFrom;
}

void ServerSession::addFrame(std::uint64_t micros, const _TGENERIC_CAN_FRAME& f)
{
    // The longest message takes 57 of these bytes: 8 for "< frame ", 8 for the identifier, 14 and
    // 6 digits of time, 16 of data, and 5 for the blanks, the point and the '>'.
    char text[80];
    int n;
    if (f.extendedId)
        n = std::snprintf(text, sizeof text, "< frame %08" PRIX32 " %" PRIu64 ".%06" PRIu64 " ",
                          f.identifier & 0x1FFFFFFFu, micros / 1000000u, micros % 1000000u);
    else
        n = std::snprintf(text, sizeof text, "< frame %03" PRIX32 " %" PRIu64 ".%06" PRIu64 " ",
                          f.identifier & 0x7FFu, micros / 1000000u, micros % 1000000u);
    static const char kHexDigits[] = "0123456789ABCDEF";
    // A remote request carries no data, so none is shown, and a longer dataLength is cut to 8
    // bytes.
    const unsigned length = f.remoteRequest ? 0u : (f.dataLength > 8 ? 8u : f.dataLength);
    for (unsigned i = 0; i < length; ++i)
    {
        text[n++] = kHexDigits[f.data[i] >> 4];
        text[n++] = kHexDigits[f.data[i] & 0xF];
    }
    text[n++] = ' ';
    text[n++] = '>';
    appendRawModeMessage(mOutput, text, static_cast<std::size_t>(n));
}

void ServerSession::tick(SessionTime now, ServerSessionEvents& events)
{
    if (mClose != CloseReason::None || mStage == Stage::Raw || now < mRawModeBy)
        return;
    mClose = CloseReason::NoRawMode;
    events.noRawMode = true;
    const long long ms = mOptions.rawModeDeadline.count();
    // A deadline of 10000 reads "10 s", while 1500 reads "1500 ms", so nothing is rounded away.
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    mOutput += "< error no rawmode within " + span + " >";
    events.records.push_back("socketcand: closed the client " + mPeer + ", which did not reach raw mode within " +
                             span);
}

SessionTime ServerSession::nextDeadline(SessionTime now) const
{
    if (mClose != CloseReason::None)
        return SessionTime::max();
    if (mStage != Stage::Raw)
        return mRawModeBy;
    // In raw mode the handshake deadline no longer counts; what remains is the start of frames and
    // the end of a budget debt.
    SessionTime next = now < mFramesFrom ? mFramesFrom : SessionTime::max();
    const double budget = budgetAt(now);
    // A budget of -5 at 1000 frames per second takes 5000 microseconds to pay; one more is added
    // because the cast rounds down, and waking early would find the debt still there.
    if (budget < 0.0 && mOptions.framesPerSecond > 0 && wantsInput())
    {
        // When the debt is paid, to the microsecond above.
        const auto micros = static_cast<long long>(-budget * 1e6 / mOptions.framesPerSecond) + 1;
        next = std::min(next, now + std::chrono::microseconds(micros));
    }
    return next;
}

void ServerSession::wrote(std::size_t bytes, SessionTime now)
{
    if (bytes > 0)
        mLastActivity = now;
    mOutput.erase(0, bytes);
    if (mInputEnded && mStage != Stage::Raw && mOutput.empty() && mClose == CloseReason::None)
        mClose = CloseReason::Finished;
}

void ServerSession::cannotServeBus()
{
    if (mClose != CloseReason::None)
        return;
    reply("< error cannot serve the bus >");
    mClose = CloseReason::Unserved;
}

// Both received and written bytes move mLastActivity, so a client that only listens is not idle
// while frames still reach it.
bool ServerSession::idle(SessionTime now) const
{
    return mStage == Stage::Raw && mClose == CloseReason::None && now - mLastActivity >= mOptions.idleLimit;
}

void ServerSession::closeForNewcomer(const std::string& newcomer, SessionTime now, ServerSessionEvents& events)
{
    if (!idle(now))
        return;
    // Whole seconds, rounded down: 90.9 s is reported as 90.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - mLastActivity).count();
    reply("< error closed after " + std::to_string(seconds) + " s idle, for a new client >");
    mClose = CloseReason::Idle;
    events.records.push_back("socketcand: closed the client " + mPeer + ", idle in raw mode for " +
                             std::to_string(seconds) + " s, to make room for " + newcomer);
}

// Picks the idle session with the earliest idleSince(); on a tie the one nearer the front of the
// list stays. The result is null when none is idle, and the pointers in the list must not be null.
ServerSession* sessionToCloseForNewcomer(const std::vector<ServerSession*>& sessions, SessionTime now)
{
    ServerSession* chosen = nullptr;
    for (ServerSession* session : sessions)
        if (session->idle(now) && (!chosen || session->idleSince() < chosen->idleSince()))
            chosen = session;
    return chosen;
}

} // namespace SocketCand
