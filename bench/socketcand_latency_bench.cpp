// How long a client's frame takes from its send() to the bus, through the
// socketcand server, for two kinds of client side by side:
//   plain      a socket as python-can's client opens it (Nagle's algorithm on);
//   nodelay    the same with TCP_NODELAY set by the client.
// Frames go out one at a time, --interval-ms apart, as a script sends them. The
// figures are p50, p90, p99 and max, each also as a multiple of a bare loopback TCP
// round trip measured in the same run. --busy N keeps N threads spinning
// meanwhile, to see the figures on a machine whose cores are taken.
//
// Usage: socketcand_latency_bench [--frames N] [--interval-ms N] [--busy N]
#include "socketcand/SocketcandServer.h"

#include "bench_support/BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The stock (Nagle) client's p99: on an idle machine, and with two busy loops.
constexpr double kTargetP99IdleMs = 1.0;
constexpr double kTargetP99BusyMs = 5.0;

int connectTo(std::uint16_t port, bool noDelay)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (noDelay)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

void sendAll(int fd, const std::string& text)
{
    // A partial send counts as a failure, because the rest is never sent. MSG_NOSIGNAL turns a
    // closed connection into an error return instead of a fatal SIGPIPE.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    {
        std::perror("send");
        std::exit(1);
    }
}

// Reads until `expected` has arrived; the handshake replies only.
void expect(int fd, const char* expected)
{
    // Collects the pieces, since TCP may split a reply over several reads. Whatever arrives after
    // the expected text is thrown away with this string, so the caller must wait for each reply
    // before sending the next command.
    std::string got;
    char buffer[256];
    while (got.find(expected) == std::string::npos)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            std::fprintf(stderr, "handshake: no \"%s\"\n", expected);
            std::exit(1);
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Figures : BenchSupport::Percentiles
{
    std::size_t over10ms = 0; // frames that waited as long as a delayed acknowledgement
};

Figures figures(std::vector<double> values)
{
    const auto over10ms = static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double ms) { return ms > 10.0; }));
    return {BenchSupport::percentilesOf(std::move(values)), over10ms};
}

// Latencies in ms of `frames` frames sent one by one by a client of this kind.
std::vector<double> measureClient(SocketCand::SocketcandServer& server, Sensors::CanBus& bus, bool noDelay,
                                  unsigned frames, std::chrono::milliseconds interval)
{
    std::mutex mutex;
    // A default time point marks a frame that has not arrived.
    std::vector<Clock::time_point> arrived(frames);
    std::atomic<unsigned> count{0};
    auto subscription = bus.subscribe([&](const Sensors::CanBusFrame& f) {
        // Taken before the lock, so that waiting for the mutex does not add to the latency.
        const auto now = Clock::now();
        // Rebuilds the frame number from the two low data bytes: frame 300 arrives as 2C and 01,
        // and 0x2C + 0x100 is 300.
        const unsigned index = static_cast<unsigned>(f.frame.data[0]) | static_cast<unsigned>(f.frame.data[1]) << 8;
        std::lock_guard<std::mutex> lock(mutex);
        if (index < arrived.size())
            arrived[index] = now;
        ++count;
    });

    const int fd = connectTo(server.port(), noDelay);
    expect(fd, "< hi >");
    sendAll(fd, "< open can2 >");
    expect(fd, "< ok >");
    sendAll(fd, "< rawmode >");
    expect(fd, "< ok >");

    std::vector<Clock::time_point> sent(frames);
    // Sending follows a fixed timetable, so the time spent in send does not stretch the spacing.
    // After a delay longer than the interval, the overdue frames go out without a pause until the
    // timetable is met again.
    auto next = Clock::now() + interval;
    for (unsigned i = 0; i < frames; ++i)
    {
        std::this_thread::sleep_until(next);
        next += interval;
        char line[64];
        // The frame number travels in the first two bytes, low byte first; this is what the
        // subscriber decodes, and why main allows at most 65536 frames.
        std::snprintf(line, sizeof line, "< send 1F20005B 8 %x %x 0 0 0 0 0 0 >", i & 0xFF, (i >> 8) & 0xFF);
        // Stamped before the call, so the time inside send() is part of the latency.
        sent[i] = Clock::now();
        sendAll(fd, line);
    }
    // Lost frames must not hang the run, so the wait ends after 5 s at the latest.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (count < frames && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
    // The callback refers to local variables here, so the subscription is dropped before they are
    // read out and go out of scope.
    subscription.reset();

    std::vector<double> latencies;
    std::lock_guard<std::mutex> lock(mutex);
    // A frame that never arrived is entered as 5000 ms, the length of the final wait, so that
    // losses raise the high percentiles instead of vanishing from them.
    for (unsigned i = 0; i < frames; ++i)
        latencies.push_back(arrived[i] == Clock::time_point() ? 5000.0
                                                               : std::chrono::duration<double, std::milli>(
                                                                     arrived[i] - sent[i])
                                                                     .count());
    return latencies;
}

// Median of bare loopback round trips of one small message, both sides TCP_NODELAY.
double loopbackRoundTripMs(unsigned rounds)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("listen");
        std::exit(1);
    }
    std::thread echo([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buffer[64];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        ::close(fd);
    });
    const int fd = connectTo(ntohs(address.sin_port), true);
    std::vector<double> trips;
    const std::string ping(40, 'p');
    char buffer[64];
    for (unsigned i = 0; i < rounds; ++i)
    {
        const auto start = Clock::now();
        sendAll(fd, ping);
        std::size_t got = 0;
        while (got < ping.size())
        {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                std::exit(1);
            got += static_cast<std::size_t>(n);
        }
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return BenchSupport::median(trips);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned frames = 300, intervalMs = 10, busy = 0;
    if (!BenchSupport::readOptions(argc, argv,
                                   {{"--frames", &frames}, {"--interval-ms", &intervalMs}, {"--busy", &busy}},
                                   BenchSupport::unsignedOf,
                                   "usage: socketcand_latency_bench [--frames N] [--interval-ms N] [--busy N]\n") ||
        !BenchSupport::framesInRange(frames, "socketcand_latency_bench"))
        return 2;

    BenchSupport::BusyThreads spinners(busy);

    auto bus = Sensors::CanBus::create(2);
    SocketCand::ServerOptions options;
    options.session.firstFrameDelay = std::chrono::milliseconds(0);
    SocketCand::SocketcandServer server([&bus](int cuaId) { return cuaId == 2 ? bus : nullptr; }, options);
    std::string error;
    if (!server.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    const double roundTrip = loopbackRoundTripMs(200);
    const auto interval = std::chrono::milliseconds(intervalMs);
    const Figures plain = figures(measureClient(server, *bus, false, frames, interval));
    const Figures noDelay = figures(measureClient(server, *bus, true, frames, interval));
    server.stop();
    spinners.stop();

    std::printf("socketcand_latency_bench: %u frames %u ms apart per client, %u busy threads; client send() to bus\n",
                frames, intervalMs, busy);
    std::printf("  bare loopback TCP round trip (median) %.3f ms\n", roundTrip);
    std::printf("  %-28s %8s %8s %8s %8s %8s   %s\n", "client", "p50 ms", "p90 ms", "p99 ms", "max ms", ">10 ms",
                "p50/p99/max in round trips");
    const auto row = [roundTrip](const char* name, const Figures& f) {
        std::printf("  %-28s %8.3f %8.3f %8.3f %8.3f %8zu   %.1f / %.1f / %.1f\n", name, f.p50, f.p90, f.p99, f.max,
                    f.over10ms, f.p50 / roundTrip, f.p99 / roundTrip, f.max / roundTrip);
    };
    row("plain (like python-can's)", plain);
    row("TCP_NODELAY set by client", noDelay);
    const double target = busy > 0 ? kTargetP99BusyMs : kTargetP99IdleMs;
    std::printf("  stock client p99 %.3f ms (target <= %.1f ms %s) %s\n", plain.p99, target,
                busy > 0 ? "with two busy loops" : "on an idle machine", plain.p99 <= target ? "ok" : "OVER");
    return 0;
}
