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

#include "bench_support/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using BenchSupport::Percentiles;
using Clock = std::chrono::steady_clock;
using Sensors::CanBus;
using Sensors::makeCanFrame;

// Both hops there and back: p99 on an idle machine, and with two busy loops.
constexpr double kTargetP99IdleMs = 1.0;
constexpr double kTargetP99BusyMs = 3.0;
constexpr std::uint32_t kRequest = 0x1F10005B;
constexpr std::uint32_t kAnswer = 0x1F20005B;

// As atoi reads it, a negative number taken as 0.
int countOf(const char* text)
{
    return std::max(0, std::atoi(text));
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

void print(const char* name, const Percentiles& f)
{
    std::printf("%-11s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name, f.p50, f.p99, f.max);
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 2000;
    int intervalMs = 2;
    int busy = 0;
    if (!BenchSupport::readOptions(argc, argv,
                                   {{"--frames", &frames}, {"--interval-ms", &intervalMs}, {"--busy", &busy}},
                                   countOf, "usage: bridge_latency_bench [--frames N] [--interval-ms N] [--busy N]\n"))
        return 2;
    frames = std::max(1, frames);

    BenchSupport::BusyThreads spinners(static_cast<unsigned>(busy));

    const auto oneBus = CanBus::create(2);
    const Percentiles local = BenchSupport::percentilesOf(exchange(oneBus, oneBus, frames, intervalMs));

    const auto deviceBus = CanBus::create(2);
    const auto nodeBus = CanBus::create(2);
    SocketCand::ServerOptions serverOptions;
    serverOptions.session.firstFrameDelay = std::chrono::milliseconds(0);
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
    clientOptions.session.channel = "can2";
    SocketCand::SocketcandClient client(nodeBus, clientOptions);
    if (!client.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The server subscribes its client once it is in raw mode; let that settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Percentiles bridged = BenchSupport::percentilesOf(exchange(nodeBus, deviceBus, frames, intervalMs));

    client.stop();
    server.stop();
    spinners.stop();

    const double target = busy > 0 ? kTargetP99BusyMs : kTargetP99IdleMs;
    std::printf("%d requests, %d ms apart, %d busy threads; a request and its answer\n", frames, intervalMs, busy);
    print("in-process", local);
    print("bridged", bridged);
    std::printf("bridged p99 %.3f ms, the bridge adds %.3f ms (target <= %.1f ms %s) %s\n", bridged.p99,
                bridged.p99 - local.p99, target, busy > 0 ? "with two busy loops" : "on an idle machine",
                bridged.p99 <= target ? "ok" : "OVER");
    return 0;
}
