// libFuzzer target: one client of the socketcand server (ServerSession), fed bytes,
// time and the loop's reports in an order the input chooses. Besides crashes and
// sanitizer reports it checks the session's promises: its output stays bounded
// while it is open, and after tick() its next deadline lies in the future, so the
// loop never spins; only an idle raw-mode client is closed for a newcomer.
#include "FuzzInput.h"

#include "socketcand/ServerSession.h"

#include <algorithm>

using namespace SocketCand;

namespace {

// Pieces of a conversation that random bytes would rarely hit.
const char* const kSnippets[] = {"< open can1 >", "< rawmode >", "< send 123 2 AA BB >", "< echo >",
                                 "< send 1FFFFFFF 0 >", "< open can2 >", ">", "< send 123 8 >"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    SessionTime now = SessionTime() + std::chrono::hours(1);
    ServerSessionOptions options;
    options.firstFrameDelay = std::chrono::milliseconds(in.byte() * 10);
    options.rawModeDeadline = std::chrono::milliseconds(1 + in.word());
    options.outputLimit = 256 + in.word() * 16;
    options.idleLimit = std::chrono::milliseconds(in.word());
    options.busQueueFrames = 1 + in.byte() % 8;
    options.dropLimit = 1 + in.byte();
    ServerSession session("127.0.0.1:1", [](int cua) { return cua == 1; }, options, now);
    const std::size_t bound = std::max(options.outputLimit, ServerSession::kOutputLowWater + 128) + 128;
    std::uint64_t dropped = 0;
    std::uint64_t toBus = 0; // frames the session gave the bus that the loop has not reported taken
    while (!in.done())
    {
        ServerSessionEvents events;
        switch (in.byte() % 12)
        {
        case 0:
        {
            const std::string chunk = in.bytes(in.byte());
            session.receive(chunk.data(), chunk.size(), now, events);
            break;
        }
        case 1:
            now += std::chrono::milliseconds(in.word());
            break;
        case 2:
            session.tick(now, events);
            if (session.closeReason() == ServerSession::CloseReason::None)
                FUZZ_CHECK(session.nextDeadline(now) > now);
            break;
        case 3:
            session.inputEnded();
            break;
        case 4:
            session.busRefused(in.byte() % 4);
            break;
        case 5:
            session.wrote(std::min<std::size_t>(in.word(), session.output().size()), now);
            break;
        case 6:
            if (session.wantsFrames(now))
            {
                _TGENERIC_CAN_FRAME frame;
                frame.identifier = in.word() * 65536u + in.word();
                frame.extendedId = in.byte() & 1;
                frame.remoteRequest = in.byte() & 1;
                frame.dataLength = in.byte() % 12;
                session.addFrame(static_cast<std::uint64_t>(in.word()) * 1000003u, frame);
            }
            break;
        case 7:
        {
            const std::string snippet = kSnippets[in.byte() % (sizeof kSnippets / sizeof kSnippets[0])];
            session.receive(snippet.data(), snippet.size(), now, events);
            break;
        }
        case 8:
        {
            // The bus sender reports some of the frames it took, some of them refused.
            const std::uint64_t taken = std::min<std::uint64_t>(toBus, in.byte() % 16);
            toBus -= taken;
            session.busProgress(taken, std::min<std::uint64_t>(taken, in.byte() % 4));
            break;
        }
        case 9:
            dropped += in.byte() % 64;
            session.framesDropped(dropped);
            FUZZ_CHECK(session.framesDropped() == dropped);
            break;
        case 10:
        {
            const bool idle = session.idle(now);
            const std::vector<ServerSession*> sessions{&session};
            FUZZ_CHECK((sessionToCloseForNewcomer(sessions, now) == &session) == idle);
            const ServerSession::CloseReason before = session.closeReason();
            session.closeForNewcomer("127.0.0.1:2", now, events);
            FUZZ_CHECK(session.closeReason() == (idle ? ServerSession::CloseReason::Idle : before));
            FUZZ_CHECK(events.records.size() == (idle ? 1u : 0u));
            break;
        }
        case 11:
            if (in.byte() % 16 == 0)
                session.cannotServeBus();
            break;
        }
        toBus += events.framesToBus.size();
        if (session.waitsForBus())
            FUZZ_CHECK(session.busResumeAt() != SIZE_MAX);
        for (const auto& frame : events.framesToBus)
            FUZZ_CHECK(frame.dataLength <= 8);
        if (events.subscribe)
            FUZZ_CHECK(session.stage() == ServerSession::Stage::Raw && session.channel() == 1);
        if (session.closeReason() == ServerSession::CloseReason::None)
            FUZZ_CHECK(session.output().size() <= bound);
    }
    return 0;
}
