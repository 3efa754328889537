// How long a node's frame takes to reach a device behind a socketcand bridge and
// the device's answer to come back, beside the same exchange on one in-process bus:
//   in-process  a node and a device observer on one bus;
//   bridged     the node's bus bridged by SocketcandClient over loopback TCP to a
//               SocketcandServer serving the device's bus: both TCP hops, there
//               and back, as between sensor_rig --bus and sensor_rig --devices-only.
// One request at a time, --interval-ms apart, as the protocol node sends them.
// Prints p50, p99 and max of each, what the bridge adds, and the target of the
// bridged p99 with OVER when it is above it. --busy N keeps N threads spinning
// meanwhile, to see the figures on a machine whose cores are taken.
//
// Usage: bridge_latency_bench [--frames N] [--interval-ms N] [--busy N]
#include "socketcand/SocketcandClient.h"
#include "socketcand/SocketcandServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Sensors::CanBus;
using Sensors::makeCanFrame;

// Both hops there and back: p99 on an idle machine, and with two busy loops.
constexpr double kTargetP99IdleMs = 1.0;
constexpr double kTargetP99BusyMs = 3.0;
constexpr std::uint32_t kRequest = 0x1F10005B;
constexpr std::uint32_t kAnswer = 0x1F20005B;

struct Figures
{
    double p50, p99, max;
};

Figures figuresOf(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.99), ms.back()};
}

// The device answers every request on its own bus; the node waits for the answer on its.
std::vector<double> exchange(const std::shared_ptr<CanBus>& nodeBus, const std::shared_ptr<CanBus>& deviceBus,
                             int frames, int intervalMs)
{
    // The device answers as its own endpoint, so that it does not hear its answer.
    const Sensors::CanEndpointId deviceEndpoint = CanBus::newEndpoint();
    auto device = deviceBus->subscribe(deviceEndpoint, [&deviceBus, deviceEndpoint](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier == kRequest)
            deviceBus->send(makeCanFrame(kAnswer, true, {3, f.frame.data[1], 1, 0, 0, 0, 0, 0}), deviceEndpoint);
    });
    std::mutex mutex;
    std::condition_variable answered;
    int answers = 0;
    auto node = nodeBus->subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier != kAnswer)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ++answers;
        answered.notify_all();
    });
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i)
    {
        const auto begin = Clock::now();
        nodeBus->send(makeCanFrame(kRequest, true, {1, static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0}),
                      node.endpoint());
        std::unique_lock<std::mutex> lock(mutex);
        if (!answered.wait_for(lock, std::chrono::seconds(5), [&] { return answers > i; }))
        {
            std::fprintf(stderr, "no answer to request %d\n", i);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    return ms;
}

void print(const char* name, const Figures& f)
{
    std::printf("%-11s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name, f.p50, f.p99, f.max);
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 2000;
    int intervalMs = 2;
    int busy = 0;
    for (int i = 1; i < argc; i += 2)
    {
        int* target = nullptr;
        if (std::strcmp(argv[i], "--frames") == 0)
            target = &frames;
        else if (std::strcmp(argv[i], "--interval-ms") == 0)
            target = &intervalMs;
        else if (std::strcmp(argv[i], "--busy") == 0)
            target = &busy;
        if (!target || i + 1 >= argc)
        {
            std::fprintf(stderr, "usage: bridge_latency_bench [--frames N] [--interval-ms N] [--busy N]\n");
            return 2;
        }
        *target = std::max(0, std::atoi(argv[i + 1]));
    }
    frames = std::max(1, frames);

    std::atomic<bool> stopBusy{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i)
        spinners.emplace_back([&stopBusy] {
            volatile unsigned long spin = 0;
            while (!stopBusy.load(std::memory_order_relaxed))
                spin = spin + 1;
        });

    const auto oneBus = CanBus::create(2);
    const Figures local = figuresOf(exchange(oneBus, oneBus, frames, intervalMs));

    const auto deviceBus = CanBus::create(2);
    const auto nodeBus = CanBus::create(2);
    SocketCand::ServerOptions serverOptions;
    serverOptions.firstFrameDelay = std::chrono::milliseconds(0);
    SocketCand::SocketcandServer server([&](int cua) { return cua == 2 ? deviceBus : nullptr; }, serverOptions);
    std::string error;
    if (!server.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    SocketCand::ClientOptions clientOptions;
    clientOptions.host = "127.0.0.1";
    clientOptions.port = server.port();
    clientOptions.channel = "can2";
    SocketCand::SocketcandClient client(nodeBus, clientOptions);
    if (!client.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The server subscribes its client once it is in raw mode; let that settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Figures bridged = figuresOf(exchange(nodeBus, deviceBus, frames, intervalMs));

    client.stop();
    server.stop();
    stopBusy = true;
    for (std::thread& t : spinners)
        t.join();

    const double target = busy > 0 ? kTargetP99BusyMs : kTargetP99IdleMs;
    std::printf("%d requests, %d ms apart, %d busy threads; a request and its answer\n", frames, intervalMs, busy);
    print("in-process", local);
    print("bridged", bridged);
    std::printf("bridged p99 %.3f ms, the bridge adds %.3f ms (target <= %.1f ms %s) %s\n", bridged.p99,
                bridged.p99 - local.p99, target, busy > 0 ? "with two busy loops" : "on an idle machine",
                bridged.p99 <= target ? "ok" : "OVER");
    return 0;
}
