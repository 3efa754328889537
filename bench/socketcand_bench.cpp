// What the socketcand server adds to a frame on the bus, beside a bare bus send in
// the same run:
//   bare        the bus alone;
//   no client   the server started and serving the bus, nobody connected;
//   one client  one client in raw mode, reading everything on another thread.
// Each is timed as CPU of the process per frame, so the server thread's work for
// the client (formatting, socket writes) counts; the reading client's own CPU does
// not. With a client, frames go in batches small enough for the client's queue, so
// every frame is really delivered (drops would make it look cheaper).
//
// Usage: socketcand_bench [--frames N] [--rounds N]
#include "socketcand/SocketcandServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kNoClientBudgetNs = 1000.0;
constexpr double kOneClientBudgetNs = 10000.0;
constexpr std::size_t kBatch = 256;

double cpuNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

_TGENERIC_CAN_FRAME frameNumber(unsigned i)
{
    _TGENERIC_CAN_FRAME frame;
    frame.identifier = 0x1F10005B;
    frame.extendedId = 1;
    frame.dataLength = 8;
    for (unsigned b = 0; b < 8; ++b)
        frame.data[b] = static_cast<std::uint8_t>(i >> (b % 4 * 8));
    return frame;
}

// A client in raw mode on its own thread that reads everything; its CPU is kept apart.
class ReadingClient
{
public:
    explicit ReadingClient(std::uint16_t port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            std::perror("connect");
            std::exit(1);
        }
        for (const char* line : {"", "< open can1 >", "< rawmode >"})
        {
            if (*line && ::send(mFd, line, std::strlen(line), 0) < 0)
                std::exit(1);
            char reply[64];
            if (::recv(mFd, reply, sizeof reply, 0) <= 0)
                std::exit(1);
        }
        mThread = std::thread([this] {
            char buffer[65536];
            while (::recv(mFd, buffer, sizeof buffer, 0) > 0)
            {
            }
        });
    }
    ~ReadingClient()
    {
        ::shutdown(mFd, SHUT_RDWR);
        mThread.join();
        ::close(mFd);
    }
    // The reader's CPU so far, from a thread that is not the reader.
    double cpuSoFar() const
    {
        clockid_t clock;
        if (pthread_getcpuclockid(const_cast<std::thread&>(mThread).native_handle(), &clock) != 0)
            return 0;
        return cpuNs(clock);
    }

private:
    int mFd = -1;
    std::thread mThread;
};

struct Result
{
    double bare = 0, noClient = 0, oneClient = 0;
    std::uint64_t dropped = 0;
};

double timeSends(Sensors::CanBus& bus, unsigned frames)
{
    const double start = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    for (unsigned i = 0; i < frames; ++i)
        bus.send(frameNumber(i));
    return (cpuNs(CLOCK_PROCESS_CPUTIME_ID) - start) / frames;
}

Result runRound(unsigned frames)
{
    Result result;
    auto bus = Sensors::CanBus::create(1);
    result.bare = timeSends(*bus, frames);

    SocketCand::ServerOptions options;
    options.session.firstFrameDelay = std::chrono::milliseconds(0);
    SocketCand::SocketcandServer server([&bus](int cuaId) { return cuaId == 1 ? bus : nullptr; }, options);
    std::string error;
    if (!server.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    result.noClient = timeSends(*bus, frames);

    {
        ReadingClient client(server.port());
        while (server.counters().openClients == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const SocketCand::ServerCounters before = server.counters();
        const double readerBefore = client.cpuSoFar();
        const double start = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        for (unsigned i = 0; i < frames; ++i)
        {
            bus->send(frameNumber(i));
            if ((i + 1) % kBatch == 0 || i + 1 == frames)
            {
                // Waits without spinning, so the wait costs no CPU.
                for (;;)
                {
                    const SocketCand::ServerCounters now = server.counters();
                    if (now.framesToClients + now.droppedFrames - before.framesToClients - before.droppedFrames >= i + 1)
                        break;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
        }
        const double spent = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - start - (client.cpuSoFar() - readerBefore);
        result.oneClient = spent / frames;
        result.dropped = server.counters().droppedFrames - before.droppedFrames;
    }
    server.stop();
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    unsigned frames = 100000, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (frames == 0 || rounds == 0)
    {
        std::fprintf(stderr, "usage: socketcand_bench [--frames N] [--rounds N]\n");
        return 2;
    }

    std::vector<double> bare, noClient, oneClient;
    std::uint64_t dropped = 0;
    for (unsigned r = 0; r < rounds; ++r)
    {
        const Result result = runRound(frames);
        bare.push_back(result.bare);
        noClient.push_back(result.noClient);
        oneClient.push_back(result.oneClient);
        dropped += result.dropped;
    }
    const double b = median(bare), n = median(noClient), o = median(oneClient);
    std::printf("socketcand_bench: %u frames x %u rounds, CPU of the process per frame (median)\n", frames, rounds);
    std::printf("  bare bus send        %8.0f ns\n", b);
    std::printf("  server, no client   %8.0f ns  ratio %.2f  added %6.0f ns  (budget %.0f ns) %s\n", n, n / b, n - b,
                kNoClientBudgetNs, n - b <= kNoClientBudgetNs ? "ok" : "OVER");
    std::printf("  server, one client  %8.0f ns  ratio %.2f  added %6.0f ns  (budget %.0f ns) %s\n", o, o / b, o - b,
                kOneClientBudgetNs, o - b <= kOneClientBudgetNs ? "ok" : "OVER");
    std::printf("  frames dropped for the client: %llu\n", static_cast<unsigned long long>(dropped));
    return 0;
}
