#include "Replay.h"
#include "plumbing/StopWaiter.h"

#include "zysensors/LKS70Frames.h"
#include "zysensors/QuiloMessage.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

namespace SensorRig {

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text is not a number, so a stamp such as "(.5)", with nothing before the dot, is refused.
bool isDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Error lines quote what was wrong, but no more than fits a line.
constexpr std::size_t kQuoteLimit = 80;

// A text of 100 characters shows its first 80, three dots and "(100 characters)".
std::string quoted(const std::string& text)
{
    if (text.size() <= kQuoteLimit)
        return "'" + text + "'";
    return "'" + text.substr(0, kQuoteLimit) + "...' (" + std::to_string(text.size()) + " characters)";
}

// The identifier's format has to match too, since standard 123 and extended 00000123 are different
// frames. Remote requests do not match.
bool isFrame(const LoggedFrame& f, int cuaId, std::uint32_t identifier, bool extended)
{
    return f.cuaId == cuaId && f.frame.identifier == identifier && (f.frame.extendedId != 0) == extended &&
           f.frame.remoteRequest == 0;
}

} // namespace

namespace {

// Linux marks an error frame by this bit of a 29-bit identifier (CAN_ERR_FLAG);
// the bits below it say the error's class, and one of them is always set.
constexpr std::uint32_t kErrorFrameFlag = 0x20000000u;
constexpr std::uint32_t kErrorClassMask = 0x1FFFFFFFu;

// "(1736934000.123456)": seconds with up to nine decimals, kept to microseconds.
bool parseStamp(const std::string& stamp, std::uint64_t& micros, std::string& error)
{
    const std::size_t dot = stamp.find('.');
    const std::string whole = stamp.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : stamp.substr(dot + 1);
    if (!isDigits(whole) || whole.size() > 12 || (dot != std::string::npos && (!isDigits(fraction) || fraction.size() > 9)))
    {
        error = "bad time stamp " + quoted(stamp);
        return false;
    }
    std::string six = fraction.substr(0, 6);
    six.append(6 - six.size(), '0');
    micros = std::strtoull(whole.c_str(), nullptr, 10) * 1000000u + std::strtoull(six.c_str(), nullptr, 10);
    return true;
}

// canN, or a name the map gives an adapter.
bool parseInterface(const std::string& iface, const InterfaceMap& map, int& cuaId, std::string& error)
{
    if (const auto mapped = map.find(iface); mapped != map.end())
    {
        cuaId = mapped->second;
        return true;
    }
    if (iface.size() < 4 || iface.compare(0, 3, "can") != 0 || !isDigits(iface.substr(3)) || iface.size() > 6 ||
        (iface[3] == '0' && iface.size() > 4))
    {
        error = "interface " + quoted(iface) + " is not canN (--map NAME=canN names its adapter)";
        return false;
    }
    cuaId = std::atoi(iface.c_str() + 3);
    return true;
}

// Three hex digits for a standard identifier, eight for an extended one or an error frame.
bool parseIdentifier(const std::string& id, LoggedFrame& f, std::string& error)
{
    if (id.empty() || id.size() > 8 || (id.size() != 3 && id.size() != 8))
    {
        error = "identifier " + quoted(id) + " is neither 3 nor 8 hex digits";
        return false;
    }
    for (char c : id)
        if (!isHex(c))
        {
            error = "identifier " + quoted(id) + " is not hex";
            return false;
        }
    const auto value = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
    f.frame.extendedId = id.size() == 8 ? 1 : 0;
    if (f.frame.extendedId && (value & ~kErrorClassMask) == kErrorFrameFlag && (value & kErrorClassMask) != 0)
    {
        f.errorFrame = true;
        f.frame.identifier = value & kErrorClassMask;
        return true;
    }
    if ((f.frame.extendedId && value > 0x1FFFFFFFu) || (!f.frame.extendedId && value > 0x7FFu))
    {
        error = "identifier " + quoted(id) + " out of range";
        return false;
    }
    f.frame.identifier = value;
    return true;
}

// "R" or "R8" for a remote request, else 0 to 8 hex pairs.
bool parseData(const std::string& data, LoggedFrame& f, std::string& error)
{
    if (!data.empty() && data[0] == '#')
    {
        error = "CAN FD frames are not replayed";
        return false;
    }
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r'))
    {
        f.frame.remoteRequest = 1;
        const std::string length = data.substr(1);
        if (!length.empty() && (length.size() != 1 || length[0] < '0' || length[0] > '8'))
        {
            error = "bad remote request length " + quoted(length);
            return false;
        }
        f.frame.dataLength = static_cast<std::uint16_t>(length.empty() ? 0 : length[0] - '0');
        return true;
    }
    // cansend lets a '.' stand between two bytes ("11.22.33").
    std::string pairs;
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        if (data[i] != '.')
            pairs += data[i];
        else if (i == 0 || i + 1 == data.size() || data[i + 1] == '.' || pairs.size() % 2 != 0)
        {
            error = "data " + quoted(data) + " has a '.' that does not stand between two bytes";
            return false;
        }
    }
    if (pairs.size() % 2 != 0 || pairs.size() > 16)
    {
        error = "data " + quoted(data) + " is not 0 to 8 hex pairs";
        return false;
    }
    for (std::size_t i = 0; i < pairs.size(); i += 2)
    {
        if (!isHex(pairs[i]) || !isHex(pairs[i + 1]))
        {
            error = "data " + quoted(data) + " is not hex";
            return false;
        }
        f.frame.data[i / 2] = static_cast<std::uint8_t>(std::strtoul(pairs.substr(i, 2).c_str(), nullptr, 16));
    }
    f.frame.dataLength = static_cast<std::uint16_t>(pairs.size() / 2);
    return true;
}

} // namespace

bool parseCandumpLine(const std::string& line, LoggedFrame& out, std::string& error, const InterfaceMap& map)
{
    // (1736934000.123456) can2 1F10005B#0200000B00000000
    const std::size_t close = line.find(')');
    if (line.empty() || line[0] != '(' || close == std::string::npos)
    {
        error = "not a candump log line (no \"(seconds.microseconds)\")";
        return false;
    }
    LoggedFrame f;
    if (!parseStamp(line.substr(1, close - 1), f.micros, error))
        return false;
    std::size_t pos = line.find_first_not_of(' ', close + 1);
    const std::size_t ifaceEnd = line.find(' ', pos == std::string::npos ? line.size() : pos);
    if (pos == std::string::npos || ifaceEnd == std::string::npos)
    {
        error = "missing interface or frame";
        return false;
    }
    if (!parseInterface(line.substr(pos, ifaceEnd - pos), map, f.cuaId, error))
        return false;
    pos = line.find_first_not_of(' ', ifaceEnd);
    std::string text = pos == std::string::npos ? "" : line.substr(pos);
    // can-utils may add a direction flag after the frame.
    text = text.substr(0, text.find(' '));
    if (!parseFrameText(text, f, error))
        return false;
    out = f;
    return true;
}

bool parseFrameText(const std::string& text, LoggedFrame& frame, std::string& error)
{
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos)
    {
        error = "frame " + quoted(text) + " has no '#'";
        return false;
    }
    LoggedFrame parsed;
    if (!parseIdentifier(text.substr(0, hash), parsed, error) || !parseData(text.substr(hash + 1), parsed, error))
        return false;
    frame.frame = parsed.frame;
    frame.errorFrame = parsed.errorFrame;
    return true;
}

bool parseInterfaceName(const std::string& name, int& cuaId, std::string& error)
{
    if (parseInterface(name, {}, cuaId, error))
        return true;
    error = quoted(name) + " is not canN";
    return false;
}

std::string describeSkipped(const SkippedFrames& skipped)
{
    if (skipped.error == 0 && skipped.remote == 0)
        return "";
    return "skipped " + std::to_string(skipped.error) + " error frames and " + std::to_string(skipped.remote) +
           " remote frames of the log";
}

bool CandumpReader::open(const std::string& path, std::string& error, const InterfaceMap& map, ClockSteps steps)
{
    mIn = std::ifstream(path);
    if (!mIn)
    {
        error = "cannot open the replay log " + path;
        return false;
    }
    mPath = path;
    mMap = map;
    mLine = 0;
    mSkipped = {};
    mPlayed = ReplayClock(steps);
    return true;
}

bool CandumpReader::next(LoggedFrame& out, std::string& error)
{
    error.clear();
    // One character more than a line may have (and its '\r'), so that a longer line shows.
    char buffer[kMaxLogLine + 3];
    while (mIn.getline(buffer, sizeof buffer) || mIn.gcount() > 0)
    {
        const std::size_t number = ++mLine;
        const auto fail = [&](const std::string& why) {
            error = mPath + ":" + std::to_string(number) + ": " + why;
            return false;
        };
        // The count includes the '\n' when there was one.
        std::size_t length = static_cast<std::size_t>(mIn.gcount());
        if (!mIn.eof() && !mIn.fail() && length > 0)
            --length;
        if (mIn.fail() && !mIn.eof())
            return fail("line longer than " + std::to_string(kMaxLogLine) + " characters");
        if (length > 0 && buffer[length - 1] == '\r')
            --length;
        if (length > kMaxLogLine)
            return fail("line longer than " + std::to_string(kMaxLogLine) + " characters");
        const std::string line(buffer, length);
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        LoggedFrame f;
        std::string why;
        if (!parseCandumpLine(line, f, why, mMap))
            return fail(why);
        f.line = number;
        if (f.errorFrame || f.frame.remoteRequest)
        {
            ++(f.errorFrame ? mSkipped.error : mSkipped.remote);
            continue;
        }
        if (mPlayed.next(f) > kMaxReplayMicros)
            return fail("the log would take more than 1e8 s (about 3 years) to play up to here");
        out = f;
        return true;
    }
    if (mIn.bad())
        error = "cannot read the replay log " + mPath;
    return false;
}

bool loadCandumpLog(const std::string& path, std::vector<LoggedFrame>& frames, std::string& error,
                    const InterfaceMap& map, SkippedFrames* skipped, ClockSteps steps)
{
    CandumpReader reader;
    if (!reader.open(path, error, map, steps))
        return false;
    frames.clear();
    LoggedFrame f;
    while (reader.next(f, error))
        frames.push_back(f);
    if (skipped)
        *skipped = reader.skipped();
    return error.empty();
}

void ReplayTimer::add(const LoggedFrame& frame)
{
    if (mAny && frame.micros < mPrevious && mTiming.backwards++ == 0)
        mTiming.firstBackwardsLine = frame.line;
    if (!mAny)
        mFirst = frame.micros;
    mAny = true;
    mPrevious = frame.micros;
    mTiming.micros = mClock.next(frame);
    if (frame.micros < mFirst || mTiming.micros != frame.micros - mFirst)
        ++mTiming.moved;
}

ReplayTiming replayTiming(const std::vector<LoggedFrame>& frames, ClockSteps steps)
{
    ReplayTimer timer(steps);
    for (const LoggedFrame& f : frames)
        timer.add(f);
    return timer.timing();
}

bool carriesController(const LoggedFrame& f, const TreeDevices::Controller& controller)
{
    return isFrame(f, controller.cuaId, QuiloProtocol::QUILO_CAN_ID_FROM_CONTROLLER + controller.deviceId, true);
}

bool carriesUnit(const LoggedFrame& f, const TreeDevices::Unit& unit)
{
    const std::uint32_t id = unit.nodeId & 0x7Fu;
    return isFrame(f, unit.cuaId, Sensors::kLks70HeartbeatBase + id, false) ||
           isFrame(f, unit.cuaId, Sensors::kLks70ReadingBase + id, false);
}

bool logCarriesController(const std::vector<LoggedFrame>& log, const TreeDevices::Controller& controller)
{
    return std::any_of(log.begin(), log.end(), [&](const LoggedFrame& f) { return carriesController(f, controller); });
}

bool logCarriesUnit(const std::vector<LoggedFrame>& log, const TreeDevices::Unit& unit)
{
    return std::any_of(log.begin(), log.end(), [&](const LoggedFrame& f) { return carriesUnit(f, unit); });
}

void LogDevices::add(const TreeDevices& devices, const LoggedFrame& frame)
{
    for (const TreeDevices::Unit& u : devices.units)
        if (carriesUnit(frame, u))
            mUnits.insert({u.cuaId, u.nodeId});
    for (const TreeDevices::Controller& c : devices.controllers)
        if (carriesController(frame, c))
            mControllers.insert({c.cuaId, c.deviceId});
}

bool isNodeFrame(const TreeDevices& devices, int cuaId, const _TGENERIC_CAN_FRAME& frame)
{
    LoggedFrame f;
    f.cuaId = cuaId;
    f.frame = frame;
    for (const TreeDevices::Controller& c : devices.controllers)
        if (isFrame(f, c.cuaId, QuiloProtocol::QUILO_CAN_ID_TO_CONTROLLER + c.deviceId, true))
            return true;
    for (const TreeDevices::Unit& u : devices.units)
        if (isFrame(f, u.cuaId, Sensors::kLks70SdoRequestBase + (u.nodeId & 0x7Fu), false) ||
            (isFrame(f, u.cuaId, Sensors::kLks70NmtIdentifier, false) && f.frame.dataLength >= 2 &&
             f.frame.data[1] == u.nodeId))
            return true;
    return false;
}

bool isLiveFrame(const TreeDevices& devices, const LoggedFrame& f)
{
    if (isNodeFrame(devices, f.cuaId, f.frame))
        return true;
    for (const TreeDevices::Unit& u : devices.units)
        if (isFrame(f, u.cuaId, Sensors::kLks70SdoResponseBase + (u.nodeId & 0x7Fu), false))
            return true;
    return false;
}

ReplayPlayer::ReplayPlayer(std::vector<LoggedFrame> frames, BusLookup busFor, Finished finished,
                           ReplayOptions options)
    : mFrames(std::move(frames)), mPassMicros(replayTiming(mFrames, options.steps).micros), mBusFor(std::move(busFor)),
      mFinished(std::move(finished)), mOptions(options)
{
}

ReplayPlayer::Progress ReplayPlayer::progress() const
{
    Progress p;
    p.total = mFrames.size();
    p.played = std::min(mPlayed.load(), p.total);
    p.passes = mPasses.load();
    // The inner minimum keeps the unsigned subtraction from wrapping below zero. With 30 s of log
    // left, speed 2 gives 15.
    p.secondsLeft = double(mPassMicros - std::min(mPassMicros, mPlayedMicros.load())) / 1e6 / mOptions.speed;
    return p;
}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the program.
ReplayPlayer::~ReplayPlayer()
{
    stop();
}

// Does nothing while a thread is held. The stop flag is not cleared here, so a start after stop
// sends no frame.
void ReplayPlayer::start()
{
    if (!mThread.joinable())
        mThread = std::thread([this] { run(); });
}

void ReplayPlayer::stop()
{
    Plumbing::stopWaiter(mThread, mMutex, mWake, mStop);
}

void ReplayPlayer::run()
{
    prctl(PR_SET_NAME, "rig-replay");
    std::map<int, std::pair<std::shared_ptr<Sensors::CanBus>, Sensors::CanEndpointId>> buses;
    for (const LoggedFrame& f : mFrames)
        if (!buses.count(f.cuaId))
            buses[f.cuaId] = {mBusFor(f.cuaId), Sensors::CanBus::newEndpoint()};

    using Clock = std::chrono::steady_clock;
    // A pass is bounded by kMaxReplayMicros, so even at the slowest speed these stay in range.
    const auto played = [this](std::uint64_t micros) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(double(micros) * 1000.0 / mOptions.speed));
    };
    Clock::time_point passStart = Clock::now();
    do
    {
        ReplayClock clock(mOptions.steps);
        for (std::size_t i = 0; i < mFrames.size(); ++i)
        {
            const std::uint64_t offset = clock.next(mFrames[i]);
            const Clock::time_point due = passStart + played(offset);
            {
                std::unique_lock<std::mutex> lock(mMutex);
                if (mWake.wait_until(lock, due, [this] { return mStop; }))
                    return;
            }
            const LoggedFrame& f = mFrames[i];
            const auto& [bus, endpoint] = buses[f.cuaId];
            if (bus && bus->send(f.frame, endpoint) == Sensors::CanSendResult::Sent)
                ++mSent;
            else
                ++mRefused;
            mPlayedMicros = offset;
            mPlayed = i + 1;
        }
        if (!mOptions.loop || mFrames.empty())
            break;
        ++mPasses;
        passStart += std::max<Clock::duration>(played(mPassMicros), kMinimumPass);
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mWake.wait_until(lock, passStart, [this] { return mStop; }))
                return;
        }
        mPlayed = 0;
        mPlayedMicros = 0;
    } while (true);
    if (mFinished)
        mFinished(mSent.load(), mRefused.load());
}

} // namespace SensorRig
