// The SocketCAN bridge's loop over the socketpair stand-in for can0, beside the
// in-process bus in the same run:
//   frames per second  from the bus to the interface (at most 128 frames on the
//                      way, so that the bridge's queue never overflows), and from
//                      the interface to the bus (as fast as the socket takes them);
//   latency per frame  one frame at a time, --interval-us apart: a node's frame to
//                      the interface's side, and a frame from the interface to a
//                      node's observer, beside a node's frame to another node's
//                      observer on one bus. Both ends spin, so the figures are the
//                      bridge's own work and its one thread wake-up.
// The peer of the latency is one thread wake-up alone (a thread asleep in poll()
// on a socketpair, woken by a record): no loop that sleeps can be faster. Its
// samples are taken interleaved with the bridge's, one of each in turn, so that
// both meet the same machine; the bridge's p99 over the wake-up's is given per
// run and as the median of --rounds runs, held to 1.2x (OVER above it).
//
// With --vcan IFACE (inside the kernel CAN bench, scripts/kernel/run.sh), the
// same on a real kernel's vcan: the bridge's frames per second and latency
// beside a plain raw socket's round trip to another raw socket (cansend to
// candump), interleaved, as ratios.
//
// Usage: socketcan_bench [--frames N] [--interval-us N] [--rounds N] [--vcan IFACE]
#include "socketcan/SocketcanBridge.h"
#include "socketcan_testing/SocketpairCanIo.h"

#include "bench_support/BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using BenchSupport::Percentiles;
using Clock = std::chrono::steady_clock;
using Sensors::CanBus;
using Sensors::makeCanFrame;
using SocketCanTesting::SocketpairCanIo;

constexpr double kTargetAddedP99Us = 20.0;
constexpr double kTargetWakeUpRatio = 1.2;
constexpr std::uint64_t kInFlight = 128;

double microsSince(Clock::time_point begin)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

void pause(int intervalUs)
{
    const auto until = Clock::now() + std::chrono::microseconds(intervalUs);
    while (Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(std::max(1, intervalUs / 4)));
}

struct Rig
{
    std::shared_ptr<CanBus> bus = CanBus::create(1);
    std::shared_ptr<SocketpairCanIo> io = std::make_shared<SocketpairCanIo>();
    std::unique_ptr<SocketCan::SocketcanBridge> bridge;

    Rig()
    {
        SocketCan::BridgeOptions options;
        options.io = io;
        bridge = std::make_unique<SocketCan::SocketcanBridge>(bus, "can0", options);
        std::string error;
        if (!bridge->start(error))
        {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    }
};

double toInterfacePerSecond(int frames)
{
    Rig rig;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        can_frame f;
        while (!done)
            if (rig.io->take(f, std::chrono::milliseconds(100)))
                ++received;
    });
    const auto begin = Clock::now();
    for (int i = 0; i < frames; ++i)
    {
        while (static_cast<std::uint64_t>(i) - received.load() >= kInFlight)
            std::this_thread::yield();
        rig.bus->send(makeCanFrame(0x100, false, {static_cast<std::uint8_t>(i)}));
    }
    while (received.load() < static_cast<std::uint64_t>(frames))
        std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    done = true;
    reader.join();
    return frames / seconds;
}

double fromInterfacePerSecond(int frames)
{
    Rig rig;
    std::atomic<std::uint64_t> seen{0};
    auto node = rig.bus->subscribe([&](const Sensors::CanBusFrame&) { ++seen; });
    const can_frame kernel = SocketCan::toKernelFrame(makeCanFrame(0x200, false, {1, 2, 3, 4, 5, 6, 7, 8}));
    const auto begin = Clock::now();
    for (int i = 0; i < frames; ++i)
        while (!rig.io->inject(kernel))
            std::this_thread::yield(); // the socket's buffer is full
    while (seen.load() < static_cast<std::uint64_t>(frames))
        std::this_thread::yield();
    return frames / std::chrono::duration<double>(Clock::now() - begin).count();
}

// One measured step: from `begin` until `done` turns true.
template <typename Send, typename Done>
double measure(Send send, Done done)
{
    const auto begin = Clock::now();
    send();
    while (!done())
        std::this_thread::yield();
    return microsSince(begin);
}

// A thread asleep in poll() on a descriptor, counting what it reads: the wake-up
// peer on a socketpair, candump on a raw CAN socket.
class Sleeper
{
public:
    Sleeper(int fd, std::size_t recordBytes) : mFd(fd), mThread([this, recordBytes] { run(recordBytes); }) {}
    ~Sleeper()
    {
        mStopping = true;
        mThread.join();
    }
    std::uint64_t seen() const { return mSeen.load(); }

private:
    void run(std::size_t recordBytes)
    {
        std::vector<char> record(recordBytes);
        while (!mStopping)
        {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && ::read(mFd, record.data(), record.size()) > 0)
                ++mSeen;
        }
    }

    int mFd;
    std::atomic<bool> mStopping{false};
    std::atomic<std::uint64_t> mSeen{0};
    std::thread mThread;
};

struct Samples
{
    std::vector<double> local, toInterface, toNode, wakeUp;
};

// One run: a sample of each in turn, --interval-us apart.
Samples interleavedRun(int frames, int intervalUs)
{
    auto localBus = CanBus::create(1);
    std::atomic<bool> localArrived{false};
    auto localPeer = localBus->subscribe([&](const Sensors::CanBusFrame&) { localArrived = true; });

    Rig rig;
    std::atomic<bool> nodeArrived{false};
    auto node = rig.bus->subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier == 0x301)
            nodeArrived = true;
    });
    const can_frame kernel = SocketCan::toKernelFrame(makeCanFrame(0x301, false, {1}));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
    {
        std::perror("socketpair");
        std::exit(1);
    }
    Samples out;
    {
        Sleeper sleeper(pair[1], 1);
        const char one = 1;
        for (int i = 0; i < frames; ++i)
        {
            localArrived = false;
            out.local.push_back(measure([&] { localBus->send(makeCanFrame(0x300, false, {1})); },
                                        [&] { return localArrived.load(); }));
            pause(intervalUs);
            can_frame f;
            out.toInterface.push_back(measure([&] { rig.bus->send(makeCanFrame(0x300, false, {1})); },
                                              [&] { return rig.io->take(f, std::chrono::milliseconds(0)); }));
            pause(intervalUs);
            nodeArrived = false;
            out.toNode.push_back(measure(
                [&] {
                    if (!rig.io->inject(kernel))
                        std::exit(1);
                },
                [&] { return nodeArrived.load(); }));
            pause(intervalUs);
            const std::uint64_t before = sleeper.seen();
            out.wakeUp.push_back(measure(
                [&] {
                    if (::write(pair[0], &one, 1) != 1)
                        std::exit(1);
                },
                [&] { return sleeper.seen() != before; }));
            pause(intervalUs);
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return out;
}

void printLatency(const char* name, const Percentiles& f, const Percentiles& local, const Percentiles& wakeUp)
{
    const double added = f.p99 - local.p99;
    std::printf("  %-18s p50 %7.2f us  p99 %7.2f us  max %8.2f us  added p99 %6.2f us (target <= %.0f) %s"
                "  p99 %.2fx a wake-up's\n",
                name, f.p50, f.p99, f.max, added, kTargetAddedP99Us, added <= kTargetAddedP99Us ? "ok" : "OVER",
                f.p99 / wakeUp.p99);
}

int standIn(int frames, int intervalUs, int rounds)
{
    const int latencyFrames = std::max(100, frames / 10);
    const double out = toInterfacePerSecond(frames);
    const double in = fromInterfacePerSecond(frames);
    std::printf("%d frames each way over the socketpair stand-in\n", frames);
    std::printf("  bus to interface  %10.0f frames/s\n", out);
    std::printf("  interface to bus  %10.0f frames/s\n", in);

    std::printf("%d runs of %d frames one at a time, %d us apart, interleaved with one thread wake-up each\n", rounds,
                latencyFrames, intervalUs);
    std::vector<double> toInterfaceRatios, toNodeRatios;
    for (int r = 0; r < rounds; ++r)
    {
        const Samples s = interleavedRun(latencyFrames, intervalUs);
        const Percentiles local = BenchSupport::percentilesOf(s.local);
        const Percentiles wakeUp = BenchSupport::percentilesOf(s.wakeUp);
        const Percentiles toInterface = BenchSupport::percentilesOf(s.toInterface);
        const Percentiles toNode = BenchSupport::percentilesOf(s.toNode);
        std::printf("run %d\n  %-18s p50 %7.2f us  p99 %7.2f us\n  %-18s p50 %7.2f us  p99 %7.2f us\n", r + 1,
                    "in-process", local.p50, local.p99, "thread wake-up", wakeUp.p50, wakeUp.p99);
        printLatency("node to interface", toInterface, local, wakeUp);
        printLatency("interface to node", toNode, local, wakeUp);
        toInterfaceRatios.push_back(toInterface.p99 / wakeUp.p99);
        toNodeRatios.push_back(toNode.p99 / wakeUp.p99);
    }
    for (const auto& [name, ratios] : {std::pair{"node to interface", toInterfaceRatios},
                                       std::pair{"interface to node", toNodeRatios}})
    {
        const double m = BenchSupport::median(ratios);
        std::printf("%-18s p99 / a wake-up's p99, median of %d runs: %.2fx (target <= %.1fx) %s\n", name, rounds, m,
                    kTargetWakeUpRatio, m <= kTargetWakeUpRatio ? "ok" : "OVER");
    }
    return 0;
}

// A raw CAN socket bound to the interface, as cansend and candump open theirs.
int rawSocket(const char* interfaceName)
{
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(interfaceName));
    if (fd < 0 || address.can_ifindex == 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::fprintf(stderr, "no raw CAN socket on %s: %s\n", interfaceName, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

int onVcan(const char* interfaceName, int frames, int intervalUs, int rounds)
{
    auto bus = CanBus::create(1);
    SocketCan::SocketcanBridge bridge(bus, interfaceName);
    std::string error;
    if (!bridge.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::atomic<std::uint64_t> atNode{0};
    auto node = bus->subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier == 0x401)
            ++atNode;
    });
    const int sender = rawSocket(interfaceName);
    const int listener = rawSocket(interfaceName);
    Sleeper candump(listener, sizeof(can_frame));
    const can_frame raw = SocketCan::toKernelFrame(makeCanFrame(0x401, false, {1}));
    const auto cansend = [&] {
        if (::write(sender, &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw))
            std::exit(1);
    };

    // Throughput, at most kInFlight frames on the way: a raw socket's writes, and the bus's through the bridge.
    const auto perSecond = [&](auto send) {
        const std::uint64_t start = candump.seen();
        const auto begin = Clock::now();
        for (int i = 0; i < frames; ++i)
        {
            while (static_cast<std::uint64_t>(i) - (candump.seen() - start) >= kInFlight)
                std::this_thread::yield();
            send();
        }
        while (candump.seen() - start < static_cast<std::uint64_t>(frames))
            std::this_thread::yield();
        return frames / std::chrono::duration<double>(Clock::now() - begin).count();
    };
    const double rawRate = perSecond(cansend);
    const double bridgeRate = perSecond([&] { bus->send(makeCanFrame(0x400, false, {1})); });
    std::printf("%d frames on %s of a real kernel, at most %llu on the way\n", frames, interfaceName,
                static_cast<unsigned long long>(kInFlight));
    std::printf("  raw socket to raw socket  %10.0f frames/s\n", rawRate);
    std::printf("  bus to %s via the bridge %10.0f frames/s (%.2fx the raw sockets')\n", interfaceName, bridgeRate,
                bridgeRate / rawRate);

    const int latencyFrames = std::max(100, frames / 10);
    std::vector<double> toInterfaceRatios, toNodeRatios;
    for (int r = 0; r < rounds; ++r)
    {
        std::vector<double> roundTrip, toInterface, toNode;
        for (int i = 0; i < latencyFrames; ++i)
        {
            std::uint64_t before = candump.seen();
            roundTrip.push_back(measure(cansend, [&] { return candump.seen() != before; }));
            pause(intervalUs);
            before = candump.seen();
            toInterface.push_back(measure([&] { bus->send(makeCanFrame(0x400, false, {1})); },
                                          [&] { return candump.seen() != before; }));
            pause(intervalUs);
            // The same write also reaches candump; the node's observer is what is timed.
            before = atNode.load();
            toNode.push_back(measure(cansend, [&] { return atNode.load() != before; }));
            pause(intervalUs);
        }
        const Percentiles rt = BenchSupport::percentilesOf(roundTrip);
        const Percentiles out = BenchSupport::percentilesOf(toInterface);
        const Percentiles in = BenchSupport::percentilesOf(toNode);
        std::printf("run %d, %d frames one at a time, %d us apart\n", r + 1, latencyFrames, intervalUs);
        std::printf("  %-22s p50 %7.2f us  p99 %7.2f us\n", "raw socket round trip", rt.p50, rt.p99);
        std::printf("  %-22s p50 %7.2f us  p99 %7.2f us  p99 %.2fx the raw round trip's\n", "node to interface",
                    out.p50, out.p99, out.p99 / rt.p99);
        std::printf("  %-22s p50 %7.2f us  p99 %7.2f us  p99 %.2fx the raw round trip's\n", "interface to node",
                    in.p50, in.p99, in.p99 / rt.p99);
        toInterfaceRatios.push_back(out.p99 / rt.p99);
        toNodeRatios.push_back(in.p99 / rt.p99);
    }
    std::printf("p99 over the raw round trip's, median of %d runs: node to interface %.2fx, interface to node %.2fx\n",
                rounds, BenchSupport::median(toInterfaceRatios), BenchSupport::median(toNodeRatios));
    bridge.stop();
    ::close(sender);
    ::close(listener);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 20000;
    int intervalUs = 200;
    int rounds = 5;
    const char* vcan = nullptr;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::max(100, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--interval-us") == 0)
            intervalUs = std::max(0, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--vcan") == 0)
            vcan = argv[i + 1];
    }
    return vcan != nullptr ? onVcan(vcan, frames, intervalUs, rounds) : standIn(frames, intervalUs, rounds);
}
