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
// The added latency at p99 is held to 20 us on an idle machine; figures above it
// are marked OVER. Also given as ratios: bridged over in-process, added over target.
// A second peer is one thread wake-up alone (a thread asleep in poll() on a
// socketpair, woken by a record): no loop that sleeps can be faster, so what the
// bridge adds beyond it is its own work.
//
// Usage: socketcan_bench [--frames N] [--interval-us N]
#include "socketcan/SocketcanBridge.h"
#include "socketcan_testing/SocketpairCanIo.h"

#include "bench_support/BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A node's frame to another node's observer on one bus.
std::vector<double> inProcess(int frames, int intervalUs)
{
    auto bus = CanBus::create(1);
    std::atomic<bool> arrived{false};
    auto peer = bus->subscribe([&](const Sensors::CanBusFrame&) { arrived = true; });
    std::vector<double> us;
    for (int i = 0; i < frames; ++i)
    {
        arrived = false;
        const auto begin = Clock::now();
        bus->send(makeCanFrame(0x300, false, {1}));
        while (!arrived)
            std::this_thread::yield();
        us.push_back(microsSince(begin));
        pause(intervalUs);
    }
    return us;
}

std::vector<double> nodeToInterface(int frames, int intervalUs)
{
    Rig rig;
    std::vector<double> us;
    for (int i = 0; i < frames; ++i)
    {
        const auto begin = Clock::now();
        rig.bus->send(makeCanFrame(0x300, false, {1}));
        can_frame f;
        while (!rig.io->take(f, std::chrono::milliseconds(0)))
            std::this_thread::yield();
        us.push_back(microsSince(begin));
        pause(intervalUs);
    }
    return us;
}

std::vector<double> interfaceToNode(int frames, int intervalUs)
{
    Rig rig;
    std::atomic<bool> arrived{false};
    auto node = rig.bus->subscribe([&](const Sensors::CanBusFrame&) { arrived = true; });
    const can_frame kernel = SocketCan::toKernelFrame(makeCanFrame(0x300, false, {1}));
    std::vector<double> us;
    for (int i = 0; i < frames; ++i)
    {
        arrived = false;
        const auto begin = Clock::now();
        if (!rig.io->inject(kernel))
        {
            std::fprintf(stderr, "the socketpair refused a frame\n");
            std::exit(1);
        }
        while (!arrived)
            std::this_thread::yield();
        us.push_back(microsSince(begin));
        pause(intervalUs);
    }
    return us;
}

// A record through a socketpair to a thread asleep in poll(), until that thread has read it.
std::vector<double> threadWakeUp(int frames, int intervalUs)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
    {
        std::perror("socketpair");
        std::exit(1);
    }
    std::atomic<int> seen{0};
    std::thread sleeper([&] {
        char byte;
        for (;;)
        {
            pollfd p{pair[1], POLLIN, 0};
            ::poll(&p, 1, -1);
            if (::read(pair[1], &byte, 1) != 1 || byte == 0)
                return;
            ++seen;
        }
    });
    std::vector<double> us;
    const char one = 1, end = 0;
    for (int i = 0; i < frames; ++i)
    {
        const int before = seen.load();
        const auto begin = Clock::now();
        if (::write(pair[0], &one, 1) != 1)
            std::exit(1);
        while (seen.load() == before)
            std::this_thread::yield();
        us.push_back(microsSince(begin));
        pause(intervalUs);
    }
    if (::write(pair[0], &end, 1) != 1)
        std::exit(1);
    sleeper.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return us;
}

void printLatency(const char* name, const Percentiles& f, const Percentiles& local, const Percentiles& wakeUp)
{
    const double added = f.p99 - local.p99;
    std::printf("%-18s p50 %7.2f us  p99 %7.2f us  max %8.2f us  added p99 %6.2f us (target <= %.0f, ratio %.2f) %s"
                "  bridged/in-process p99 %.1fx  beyond a wake-up p50 %+.2f us, p99 %+.2f us (%.2fx)\n",
                name, f.p50, f.p99, f.max, added, kTargetAddedP99Us, added / kTargetAddedP99Us,
                added <= kTargetAddedP99Us ? "ok" : "OVER", f.p99 / local.p99, f.p50 - wakeUp.p50,
                f.p99 - wakeUp.p99, f.p99 / wakeUp.p99);
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 20000;
    int intervalUs = 200;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::max(100, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--interval-us") == 0)
            intervalUs = std::max(0, std::atoi(argv[i + 1]));
    }
    const int latencyFrames = std::max(100, frames / 10);

    const double out = toInterfacePerSecond(frames);
    const double in = fromInterfacePerSecond(frames);
    std::printf("%d frames each way over the socketpair stand-in\n", frames);
    std::printf("  bus to interface  %10.0f frames/s\n", out);
    std::printf("  interface to bus  %10.0f frames/s\n", in);

    const Percentiles local = BenchSupport::percentilesOf(inProcess(latencyFrames, intervalUs));
    const Percentiles toInterface = BenchSupport::percentilesOf(nodeToInterface(latencyFrames, intervalUs));
    const Percentiles toNode = BenchSupport::percentilesOf(interfaceToNode(latencyFrames, intervalUs));
    const Percentiles wakeUp = BenchSupport::percentilesOf(threadWakeUp(latencyFrames, intervalUs));
    std::printf("%d frames one at a time, %d us apart\n", latencyFrames, intervalUs);
    std::printf("%-18s p50 %7.2f us  p99 %7.2f us  max %8.2f us\n", "in-process", local.p50, local.p99, local.max);
    std::printf("%-18s p50 %7.2f us  p99 %7.2f us  max %8.2f us\n", "thread wake-up", wakeUp.p50, wakeUp.p99,
                wakeUp.max);
    printLatency("node to interface", toInterface, local, wakeUp);
    printLatency("interface to node", toNode, local, wakeUp);
    return 0;
}
