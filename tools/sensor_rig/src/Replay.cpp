#include "Replay.h"

#include "zysensors/QuiloMessage.h"

#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

namespace SensorRig {

namespace {

constexpr std::uint32_t kCanOpenSdoResponse = 0x580;
constexpr std::uint32_t kCanOpenSdoRequest = 0x600;
constexpr std::uint32_t kCanOpenNmt = 0x000;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isFrame(const LoggedFrame& f, int cuaId, std::uint32_t identifier, bool extended)
{
    return f.cuaId == cuaId && f.frame.identifier == identifier && (f.frame.extendedId != 0) == extended &&
           f.frame.remoteRequest == 0;
}

} // namespace

bool parseCandumpLine(const std::string& line, LoggedFrame& out, std::string& error)
{
    // (1736934000.123456) can2 1F10005B#0200000B00000000
    const std::size_t close = line.find(')');
    if (line.empty() || line[0] != '(' || close == std::string::npos)
    {
        error = "not a candump log line (no \"(seconds.microseconds)\")";
        return false;
    }
    const std::string stamp = line.substr(1, close - 1);
    const std::size_t dot = stamp.find('.');
    const std::string whole = stamp.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : stamp.substr(dot + 1);
    if (!isDigits(whole) || whole.size() > 12 || (dot != std::string::npos && (!isDigits(fraction) || fraction.size() > 9)))
    {
        error = "bad time stamp '" + stamp + "'";
        return false;
    }
    std::uint64_t micros = std::strtoull(whole.c_str(), nullptr, 10) * 1000000u;
    std::string six = fraction.substr(0, 6);
    six.append(6 - six.size(), '0');
    micros += std::strtoull(six.c_str(), nullptr, 10);

    std::size_t pos = line.find_first_not_of(' ', close + 1);
    const std::size_t ifaceEnd = line.find(' ', pos == std::string::npos ? line.size() : pos);
    if (pos == std::string::npos || ifaceEnd == std::string::npos)
    {
        error = "missing interface or frame";
        return false;
    }
    const std::string iface = line.substr(pos, ifaceEnd - pos);
    if (iface.size() < 4 || iface.compare(0, 3, "can") != 0 || !isDigits(iface.substr(3)) || iface.size() > 6)
    {
        error = "interface '" + iface + "' is not canN";
        return false;
    }
    pos = line.find_first_not_of(' ', ifaceEnd);
    std::string text = pos == std::string::npos ? "" : line.substr(pos);
    // can-utils may add a direction flag after the frame.
    text = text.substr(0, text.find(' '));
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos)
    {
        error = "frame '" + text + "' has no '#'";
        return false;
    }
    const std::string id = text.substr(0, hash);
    std::string data = text.substr(hash + 1);
    if (!data.empty() && data[0] == '#')
    {
        error = "CAN FD frames are not replayed";
        return false;
    }
    if (id.empty() || id.size() > 8 || (id.size() != 3 && id.size() != 8))
    {
        error = "identifier '" + id + "' is neither 3 nor 8 hex digits";
        return false;
    }
    for (char c : id)
        if (!isHex(c))
        {
            error = "identifier '" + id + "' is not hex";
            return false;
        }

    LoggedFrame f;
    f.micros = micros;
    f.cuaId = std::atoi(iface.c_str() + 3);
    f.frame.identifier = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
    f.frame.extendedId = id.size() == 8 ? 1 : 0;
    if ((f.frame.extendedId && f.frame.identifier > 0x1FFFFFFFu) || (!f.frame.extendedId && f.frame.identifier > 0x7FFu))
    {
        error = "identifier '" + id + "' out of range";
        return false;
    }
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r'))
    {
        f.frame.remoteRequest = 1;
        const std::string length = data.substr(1);
        if (!length.empty() && (length.size() != 1 || length[0] < '0' || length[0] > '8'))
        {
            error = "bad remote request length '" + length + "'";
            return false;
        }
        f.frame.dataLength = static_cast<std::uint16_t>(length.empty() ? 0 : length[0] - '0');
    }
    else
    {
        if (data.size() % 2 != 0 || data.size() > 16)
        {
            error = "data '" + data + "' is not 0 to 8 hex pairs";
            return false;
        }
        for (std::size_t i = 0; i < data.size(); i += 2)
        {
            if (!isHex(data[i]) || !isHex(data[i + 1]))
            {
                error = "data '" + data + "' is not hex";
                return false;
            }
            f.frame.data[i / 2] = static_cast<std::uint8_t>(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16));
        }
        f.frame.dataLength = static_cast<std::uint16_t>(data.size() / 2);
    }
    out = f;
    return true;
}

bool loadCandumpLog(const std::string& path, std::vector<LoggedFrame>& frames, std::string& error)
{
    std::ifstream in(path);
    if (!in)
    {
        error = "cannot open the replay log " + path;
        return false;
    }
    frames.clear();
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        LoggedFrame f;
        std::string why;
        if (!parseCandumpLine(line, f, why))
        {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        frames.push_back(f);
    }
    if (in.bad())
    {
        error = "cannot read the replay log " + path;
        return false;
    }
    return true;
}

bool logCarriesController(const std::vector<LoggedFrame>& log, const TreeDevices::Controller& controller)
{
    for (const LoggedFrame& f : log)
        if (isFrame(f, controller.cuaId, QuiloProtocol::QUILO_CAN_ID_FROM_CONTROLLER + controller.deviceId, true))
            return true;
    return false;
}

bool isLiveFrame(const TreeDevices& devices, const LoggedFrame& f)
{
    for (const TreeDevices::Controller& c : devices.controllers)
        if (isFrame(f, c.cuaId, QuiloProtocol::QUILO_CAN_ID_TO_CONTROLLER + c.deviceId, true))
            return true;
    for (const TreeDevices::Unit& u : devices.units)
        if (isFrame(f, u.cuaId, kCanOpenSdoRequest + (u.nodeId & 0x7Fu), false) ||
            isFrame(f, u.cuaId, kCanOpenSdoResponse + (u.nodeId & 0x7Fu), false) ||
            (isFrame(f, u.cuaId, kCanOpenNmt, false) && f.frame.dataLength >= 2 && f.frame.data[1] == u.nodeId))
            return true;
    return false;
}

ReplayPlayer::ReplayPlayer(std::vector<LoggedFrame> frames, BusLookup busFor, Finished finished)
    : mFrames(std::move(frames)), mBusFor(std::move(busFor)), mFinished(std::move(finished))
{
}

ReplayPlayer::~ReplayPlayer()
{
    stop();
}

void ReplayPlayer::start()
{
    if (!mThread.joinable())
        mThread = std::thread([this] { run(); });
}

void ReplayPlayer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    if (mThread.joinable())
        mThread.join();
}

void ReplayPlayer::run()
{
    prctl(PR_SET_NAME, "rig-replay");
    std::map<int, std::pair<std::shared_ptr<Sensors::CanBus>, Sensors::CanEndpointId>> buses;
    for (const LoggedFrame& f : mFrames)
        if (!buses.count(f.cuaId))
            buses[f.cuaId] = {mBusFor(f.cuaId), Sensors::CanBus::newEndpoint()};

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::uint64_t first = mFrames.empty() ? 0 : mFrames.front().micros;
    std::uint64_t latest = first;
    for (const LoggedFrame& f : mFrames)
    {
        latest = std::max(latest, f.micros);
        const Clock::time_point due = start + std::chrono::microseconds(latest - first);
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mWake.wait_until(lock, due, [this] { return mStop; }))
                return;
        }
        const auto& [bus, endpoint] = buses[f.cuaId];
        if (bus && bus->send(f.frame, endpoint) == Sensors::CanSendResult::Sent)
            ++mSent;
        else
            ++mRefused;
    }
    if (mFinished)
        mFinished(mSent.load(), mRefused.load());
}

} // namespace SensorRig
