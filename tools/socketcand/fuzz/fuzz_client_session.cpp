// libFuzzer target: the socketcand client's rules (ClientSession), fed bytes, time
// and the loop's reports in an order the input chooses. Besides crashes and
// sanitizer reports it checks the session's promises: every frame taken from the
// bus is counted once, as sent, as lost or as still in flight; the output stays
// bounded; after tick() the next deadline lies in the future unless an attempt is
// due; the bus goes online only in raw mode.
#include "FuzzInput.h"

#include "socketcand/ClientSession.h"

#include <algorithm>

using namespace SocketCand;

namespace {

const char* const kSnippets[] = {"< hi >", "< ok >", "< frame 123 1.5 AABB >", "< echo >", "< error go away >",
                                 "< frame 1FFFFFFF 0.0 >", ">", "oops>", "< frame 7FF 999999999999.999999 00 >",
                                 "< frame 1 1e400 >"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    SessionTime now = SessionTime() + std::chrono::hours(1);
    ClientSessionOptions options;
    options.channel = "can1";
    options.connectTimeout = std::chrono::milliseconds(1 + in.word());
    options.deadLinkTimeout = std::chrono::milliseconds(1 + in.word());
    options.firstRetry = std::chrono::milliseconds(in.byte() * 10);
    options.maxRetry = std::chrono::milliseconds(in.word());
    options.heldAfter = std::chrono::milliseconds(in.word());
    options.framesBeforeOk = in.byte() % 8;
    ClientSession session(options, "socketcand://127.0.0.1:1/can1", now);
    std::uint64_t offered = 0;
    bool online = false;
    std::vector<ClientEvent> events;
    while (!in.done())
    {
        events.clear();
        switch (in.byte() % 13)
        {
        case 0:
        {
            const std::string chunk = in.bytes(in.byte());
            session.received(chunk.data(), chunk.size(), now, events);
            break;
        }
        case 1:
            now += std::chrono::milliseconds(in.word());
            break;
        case 2:
            session.tick(now, events);
            if (!(session.stage() == ClientSession::Stage::Waiting && now >= session.retryAt()))
                FUZZ_CHECK(session.nextDeadline(now) > now);
            break;
        case 3:
            session.shouldConnect(now);
            break;
        case 4:
            session.connected(now);
            break;
        case 5:
            session.connectFailed(now, "Connection refused", events);
            break;
        case 6:
            session.linkFailed(now, "the server closed the connection", events);
            break;
        case 7:
            session.wrote(in.word(), now);
            break;
        case 8:
            session.unacknowledged(in.word());
            break;
        case 9:
            if (session.wantsFrames())
            {
                _TGENERIC_CAN_FRAME frame;
                frame.identifier = in.word();
                frame.dataLength = in.byte() % 9;
                session.addFrame(frame, now);
                ++offered;
            }
            break;
        case 10:
        {
            const std::string snippet = kSnippets[in.byte() % (sizeof kSnippets / sizeof kSnippets[0])];
            session.received(snippet.data(), snippet.size(), now, events);
            break;
        }
        case 11:
            session.unacknowledged(0);
            break;
        case 12:
        {
            // Frames the loop took from the bus and could not add: lost with the link.
            const std::uint64_t lost = in.byte() % 4;
            session.lostBeforeAdded(lost);
            offered += lost;
            break;
        }
        }
        for (const ClientEvent& event : events)
        {
            if (event.kind == ClientEvent::Kind::Online)
            {
                FUZZ_CHECK(!online && session.online());
                online = true;
            }
            if (event.kind == ClientEvent::Kind::Offline)
            {
                FUZZ_CHECK(online && !session.online());
                online = false;
            }
            if (event.kind == ClientEvent::Kind::FrameToBus)
                FUZZ_CHECK(online && event.frame.dataLength <= 8 && event.micros < 1000000000000000000u);
        }
        FUZZ_CHECK(online == session.online());
        const ClientSessionCounters& c = session.counters();
        FUZZ_CHECK(c.framesToServer + c.framesLost + session.framesInFlight() == offered);
        FUZZ_CHECK(session.output().size() <= ClientSession::kOutputLowWater + 1024);
        FUZZ_CHECK(session.failure().size() <= 400);
    }
    return 0;
}
