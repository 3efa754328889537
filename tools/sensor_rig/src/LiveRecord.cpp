#include "LiveRecord.h"

#include "core/Core.h"

namespace SensorRig {

LiveRecorder::~LiveRecorder()
{
    std::string ignored;
    stop(ignored);
}

std::uint64_t LiveRecorder::elapsedMs() const
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mBegin).count());
}

bool LiveRecorder::start(const std::string& path, std::uint64_t intervalMs, std::string& error)
{
    std::vector<std::string> played;
    std::vector<std::string> simulated;
    mRig.sortDevices(played, simulated);
    if (!mWriter.open(path, intervalMs, {}, error, played, simulated))
        return false;
    mIntervalMs = intervalMs;
    mBegin = Clock::now();
    for (const int cuaId : mRig.adapters())
        if (auto bus = mRig.bus(cuaId))
            mFrameWatch.push_back(bus->subscribe([this, cuaId](const Sensors::CanBusFrame& f) {
                if (!isNodeFrame(mRig.devices(), cuaId, f.frame))
                    return;
                // Stamped under the lock that the reads take their stamp under, so
                // that the file stays in time order.
                std::lock_guard<std::mutex> lock(mFramesMutex);
                if (mFrames.size() >= kMaxHeldFrames)
                {
                    ++mDroppedFrames;
                    return;
                }
                mFrames.push_back(frameRow(elapsedMs(), cuaId, f.frame.identifier, f.frame.extendedId != 0,
                                           f.frame.data, std::min<std::size_t>(f.frame.dataLength, 8)));
            }));
    mThread = std::thread([this] { run(); });
    return true;
}

void LiveRecorder::run()
{
    NodeOutputs outputs(mRig.distanceNodes(), mRig.protocolNodes());
    const auto period = std::chrono::milliseconds(kReadPeriodMs);
    std::uint64_t read = 0; // the reads on the grid so far
    for (;;)
    {
        std::vector<FrameRow> frames;
        std::uint64_t ms = 0;
        {
            std::lock_guard<std::mutex> lock(mFramesMutex);
            ms = elapsedMs();
            frames.swap(mFrames);
        }
        // The interval's reads are those on its grid, even when a read comes late.
        const bool onInterval = (read * kReadPeriodMs) % mIntervalMs == 0;
        std::vector<OutputRow> rows;
        outputs.setCommand(mRig.lastCommand());
        {
            CoreUnit::CoreLocker locker(__LINE__, __FILE__, "sensor_rig");
            if (locker.Write())
                rows = outputs.observe(ms, onInterval);
        }
        for (const FrameRow& f : frames)
            mWriter.write(f);
        for (const OutputRow& r : rows)
            mWriter.write(r);

        // The next read on the grid; after a stall, missed ones are skipped, not caught up.
        const std::uint64_t due = elapsedMs() / kReadPeriodMs + 1;
        read = std::max(read + 1, due);
        std::unique_lock<std::mutex> lock(mStopMutex);
        if (mStopWake.wait_until(lock, mBegin + period * read, [this] { return mStopping; }))
            return;
    }
}

bool LiveRecorder::stop(std::string& error)
{
    if (!mThread.joinable())
        return true;
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStopping = true;
    }
    mStopWake.notify_all();
    mThread.join();
    mFrameWatch.clear();
    // What the nodes sent after the last read.
    for (const FrameRow& f : mFrames)
        mWriter.write(f);
    mFrames.clear();
    if (!mWriter.close(error))
        return false;
    if (mDroppedFrames)
    {
        error = std::to_string(mDroppedFrames) + " frames of the nodes were not recorded (more than " +
                std::to_string(kMaxHeldFrames) + " between two reads)";
        return false;
    }
    return true;
}

} // namespace SensorRig
