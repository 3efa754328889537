// A normal client of the socketcand server beside hostile ones: its frames' latency
// from its send() to the bus alone, then with 500 idle connections open (or
// refused beyond the server's client limit) and one client that floods its bus
// with "< send >" as fast as TCP lets it. The normal client's p99 must stay within
// 2x its p99 alone (OVER when not), and the process's memory flat while the flood
// goes on (resident size at its start and end, OVER above 16 MiB of growth).
//
// Usage: socketcand_hostile_bench [--frames N] [--interval-ms N] [--idle N]
#include "socketcand/SocketcandServer.h"

#include "bench_support/BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxP99Ratio = 2.0;
constexpr double kMaxGrowthMiB = 16.0;

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool expect(int fd, const char* expected)
{
    std::string got;
    char buffer[256];
    while (got.find(expected) == std::string::npos)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

int rawModeClient(std::uint16_t port)
{
    const int fd = connectTo(port);
    if (fd < 0 || !expect(fd, "< hi >") || !sendAll(fd, "< open can2 >") || !expect(fd, "< ok >") ||
        !sendAll(fd, "< rawmode >") || !expect(fd, "< ok >"))
    {
        std::fprintf(stderr, "socketcand_hostile_bench: a client's handshake failed\n");
        std::exit(1);
    }
    return fd;
}

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Figures : BenchSupport::Percentiles
{
    unsigned missing = 0;
};

// The normal client (a stock client, Nagle on, `fd` in raw mode) sends `frames` frames
// `interval` apart; each frame's time from its send() to the bus's observer.
Figures measure(int fd, Sensors::CanBus& bus, unsigned frames, std::chrono::milliseconds interval)
{
    std::mutex mutex;
    std::vector<Clock::time_point> arrived(frames);
    auto subscription = bus.subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier != 0x1F20005B)
            return; // the flood
        const auto now = Clock::now();
        const unsigned index = static_cast<unsigned>(f.frame.data[0]) | static_cast<unsigned>(f.frame.data[1]) << 8;
        std::lock_guard<std::mutex> lock(mutex);
        if (index < arrived.size())
            arrived[index] = now;
    });
    std::vector<Clock::time_point> sent(frames);
    auto next = Clock::now() + interval;
    for (unsigned i = 0; i < frames; ++i)
    {
        std::this_thread::sleep_until(next);
        next += interval;
        char line[64];
        std::snprintf(line, sizeof line, "< send 1F20005B 2 %x %x >", i & 0xFF, (i >> 8) & 0xFF);
        sent[i] = Clock::now();
        sendAll(fd, line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    subscription.reset();
    std::vector<double> ms;
    unsigned missing = 0;
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned i = 0; i < frames; ++i)
        if (arrived[i] == Clock::time_point())
            ++missing;
        else
            ms.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
    return {BenchSupport::percentilesOf(std::move(ms)), missing};
}

// A client in raw mode that writes `burst` again and again as fast as the server
// takes it, and reads whatever it is answered so that only its requests count.
class Flood
{
public:
    Flood(std::uint16_t port, std::string burst) : mFd(rawModeClient(port)), mBurst(std::move(burst))
    {
        mThread = std::thread([this] { run(); });
    }
    ~Flood()
    {
        mStop = true;
        mThread.join();
        ::close(mFd);
    }
    double megabytes() const { return static_cast<double>(mBytes.load()) / 1e6; }

private:
    void run()
    {
        char answers[65536];
        while (!mStop)
        {
            pollfd p{mFd, POLLOUT | POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            if ((p.revents & POLLIN) && ::recv(mFd, answers, sizeof answers, MSG_DONTWAIT) == 0)
                break;
            if (!(p.revents & POLLOUT))
                continue;
            const ssize_t n = ::send(mFd, mBurst.data(), mBurst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                mBytes += static_cast<std::uint64_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
        }
    }

    int mFd;
    std::string mBurst;
    std::atomic<bool> mStop{false};
    std::atomic<std::uint64_t> mBytes{0};
    std::thread mThread;
};

std::string repeated(const char* request, int times)
{
    std::string burst;
    for (int i = 0; i < times; ++i)
        burst += request;
    return burst;
}

void printRow(const char* what, const Figures& f)
{
    std::printf("  %-44s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  missing %u\n", what, f.p50, f.p99, f.max,
                f.missing);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned frames = 1000, intervalMs = 5, idle = 500;
    if (!BenchSupport::readOptions(argc, argv,
                                   {{"--frames", &frames}, {"--interval-ms", &intervalMs}, {"--idle", &idle}},
                                   BenchSupport::unsignedOf,
                                   "usage: socketcand_hostile_bench [--frames N] [--interval-ms N] [--idle N]\n") ||
        !BenchSupport::framesInRange(frames, "socketcand_hostile_bench"))
        return 2;

    auto bus = Sensors::CanBus::create(2);
    bus->setRecordCapacity(0);
    SocketCand::ServerOptions options;
    options.session.firstFrameDelay = std::chrono::milliseconds(0);
    SocketCand::SocketcandServer server([&bus](int cuaId) { return cuaId == 2 ? bus : nullptr; }, options);
    std::string error;
    if (!server.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto interval = std::chrono::milliseconds(intervalMs);
    const int normal = rawModeClient(server.port());
    // A normal client reads what its bus sends it, here the flood: a client that
    // does not would be closed as one that does not read.
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        char buffer[65536];
        while (!stopReading)
        {
            pollfd p{normal, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1 && ::recv(normal, buffer, sizeof buffer, 0) <= 0)
                break;
        }
    });
    const Figures alone = measure(normal, *bus, frames, interval);

    // The normal client and the flooder are in before the idle connections, which
    // the client limit would otherwise keep them out by.
    auto sendFlood = std::make_unique<Flood>(server.port(), repeated("< send 100 8 1 2 3 4 5 6 7 8 >", 200));
    std::vector<int> idlers;
    for (unsigned i = 0; i < idle; ++i)
    {
        const int fd = connectTo(server.port());
        if (fd >= 0)
            idlers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto busBefore = bus->getCounters().sent;
    const double memoryBefore = residentMiB();
    const auto countersDuring = server.counters();
    const Figures hostile = measure(normal, *bus, frames, interval);
    const double memoryAfter = residentMiB();
    const auto busAfter = bus->getCounters().sent;
    const double sendMegabytes = sendFlood->megabytes();
    sendFlood.reset();
    for (int fd : idlers)
        ::close(fd);
    // The server reaps them in its next turns; a flood that came before would find every slot taken.
    const auto reapedBy = Clock::now() + std::chrono::seconds(5);
    while (server.counters().openClients > 1 && Clock::now() < reapedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Requests that are no frames: each echo is answered with a 64-byte block, and junk with an error.
    const struct
    {
        const char* what;
        const char* request;
    } requestFloods[] = {{"beside an < echo > flood", "< echo >"}, {"beside a junk flood", "< nonsense 1 2 3 >"}};
    std::vector<std::pair<Figures, double>> requestFigures;
    for (const auto& f : requestFloods)
    {
        Flood flood(server.port(), repeated(f.request, 400));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Figures figures = measure(normal, *bus, frames, interval);
        requestFigures.emplace_back(figures, flood.megabytes());
    }
    stopReading = true;
    reader.join();
    ::close(normal);
    const auto counters = server.counters();
    server.stop();

    std::printf("socketcand_hostile_bench: a stock client's %u frames %u ms apart, send() to bus\n", frames,
                intervalMs);
    printRow("alone", alone);
    printRow("beside the flooder and the idle connections", hostile);
    for (std::size_t i = 0; i < requestFigures.size(); ++i)
        printRow(requestFloods[i].what, requestFigures[i].first);
    std::printf("  %u idle connections tried: %llu held open, %llu refused (limit %zu); the flood put %llu frames on the "
                "bus meanwhile (%.1f MB sent)\n",
                idle, static_cast<unsigned long long>(countersDuring.openClients - 2),
                static_cast<unsigned long long>(counters.refusedClients), options.maxClients,
                static_cast<unsigned long long>(busAfter - busBefore), sendMegabytes);
    for (std::size_t i = 0; i < requestFigures.size(); ++i)
    {
        const Figures& f = requestFigures[i].first;
        const double ratio = alone.p99 > 0 ? f.p99 / alone.p99 : 0.0;
        std::printf("  p99 %s %.2fx alone (target <= %.1fx, %.1f MB of requests sent) %s\n", requestFloods[i].what,
                    ratio, kMaxP99Ratio, requestFigures[i].second,
                    ratio <= kMaxP99Ratio && f.missing == 0 ? "ok" : "OVER");
    }
    const double ratio = alone.p99 > 0 ? hostile.p99 / alone.p99 : 0.0;
    std::printf("  p99 beside the flooder and the idle connections %.2fx alone (target <= %.1fx) %s\n", ratio, kMaxP99Ratio,
                ratio <= kMaxP99Ratio && hostile.missing == 0 ? "ok" : "OVER");
    std::printf("  resident memory %.1f MiB at the flood's start, %.1f MiB at its end (target: growth <= %.0f MiB) %s\n",
                memoryBefore, memoryAfter, kMaxGrowthMiB, memoryAfter - memoryBefore <= kMaxGrowthMiB ? "ok" : "OVER");
    return 0;
}
