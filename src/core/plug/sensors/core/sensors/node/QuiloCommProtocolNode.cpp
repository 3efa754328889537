/*
 * Exchanges numbered values with a drill controller through a protocol object that is fetched from
 * the sensor manager. Two maps carry the state: outgoing records built from a catalogue table, and
 * incoming records copied from the protocol object on each refresh. The auto-updater first
 * refreshes the incoming side and then sends the outgoing values that are due. Commands are
 * polled: SendCommand writes values and flags into the outgoing records, HandleHandshake compares
 * send and receipt times, and the caller repeats the command until it gets a final result. An
 * exchange that failed or timed out is marked, and restarted when its value is next tried.
 */
#include "QuiloCommProtocolNode.h"

#include "core/Convert.h"
#include "zylog/Streamer.h"
#include "zysensors/QuiloMessage.h"
#include "zysensors/SensorManager.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace CoreUnit {

using namespace QuiloProtocol;

namespace {

// One row describes one outgoing value. registerQuiloValues turns the rows into records and
// wireCatalogue turns them into a description, so a value added here appears in both.
struct CatalogueEntry
{
    unsigned char number;
    const char* name; // null: the value has no name text
    unsigned short type;
    int interval;
    bool ackIgnored;
    bool jitter;
};

// The outgoing values in the order they are registered.
constexpr CatalogueEntry kCatalogue[] = {
    {QUILO_VALUE_wHeartbeatStatus, "wHeartbeatStatus", QUILO_TYPE_UINT16, QUILO_INTERVAL_HEARTBEAT, false, false},
    {QUILO_VALUE_diSetHoleLength, "diSetHoleLength", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_byStartDrill, "byStartDrill", QUILO_TYPE_UINT8, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_byTargetDepthReached, "byTargetDepthReached", QUILO_TYPE_UINT8, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_byHoleFinished, "byHoleFinished", QUILO_TYPE_UINT8, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_byDisableDrilling, "byDisableDrilling", QUILO_TYPE_UINT8, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_byDepthCalibration, "byDepthCalibration", QUILO_TYPE_UINT8, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_rKorvexLength, "rKorvexLength", QUILO_TYPE_FLOAT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_diSetHoleDepthVertical, "diSetHoleDepthVertical", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_rSetHoleYaw, "rSetHoleYaw", QUILO_TYPE_FLOAT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_rSetHoleAngleY, "rSetHoleAngleY", QUILO_TYPE_FLOAT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_diSetHoleLat, "diSetHoleLat", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_diSetHoleLon, "diSetHoleLon", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_diSetHoleAlt, "diSetHoleAlt", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_isSetHoleLatKm, "isSetHoleLatKm", QUILO_TYPE_INT16, QUILO_INTERVAL_NONE, true, false},
    {QUILO_VALUE_isSetHoleLonKm, "isSetHoleLonKm", QUILO_TYPE_INT16, QUILO_INTERVAL_NONE, true, false},
    {QUILO_VALUE_diActualHoleLat, "diActualHoleLat", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_diActualHoleLon, "diActualHoleLon", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_diActualHoleAlt, "diActualHoleAlt", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, false, false},
    {QUILO_VALUE_isActualHoleLatKm, "isActualHoleLatKm", QUILO_TYPE_INT16, QUILO_INTERVAL_NONE, true, false},
    {QUILO_VALUE_isActualHoleLonKm, "isActualHoleLonKm", QUILO_TYPE_INT16, QUILO_INTERVAL_NONE, true, false},
    {QUILO_VALUE_rActualYaw, "rActualYaw", QUILO_TYPE_FLOAT32, QUILO_INTERVAL_NONE, true, false},
    {QUILO_VALUE_rActualAngleY, "rActualAngleY", QUILO_TYPE_FLOAT32, QUILO_INTERVAL_NONE, true, false},
    {QUILO_VALUE_diActualHoleDepthVertical, "diActualHoleDepthVertical", QUILO_TYPE_INT32, QUILO_INTERVAL_NONE, true,
     false},
    {QUILO_VALUE_rYaw, "rYaw", QUILO_TYPE_FLOAT32, QUILO_INTERVAL_GPS_INFO, true, true},
    {QUILO_VALUE_diLongitude, "diLongitude", QUILO_TYPE_INT32, QUILO_INTERVAL_GPS_INFO, true, true},
    {QUILO_VALUE_diLatitude, "diLatitude", QUILO_TYPE_INT32, QUILO_INTERVAL_GPS_INFO, true, true},
    {QUILO_VALUE_diAltitude, "diAltitude", QUILO_TYPE_INT32, QUILO_INTERVAL_GPS_INFO, true, true},
    {QUILO_VALUE_bySatellites, "bySatellites", QUILO_TYPE_UINT8, QUILO_INTERVAL_GPS_INFO, true, false},
    {QUILO_VALUE_byDilution, "byDilution", QUILO_TYPE_UINT8, QUILO_INTERVAL_GPS_INFO, true, false},
    {QUILO_VALUE_rSaveHoleLevel, nullptr, QUILO_TYPE_FLOAT32, QUILO_INTERVAL_NONE, false, false},
};

// How the node scales what the application gives it into wire units, and the
// physical unit it is given in: degrees, metres, the dilution in tenths. The
// actual hole's angles are the planned hole's counterparts, and the save-hole
// level the controller answers is a level in metres as its drilling length is.
constexpr double kDegreesToWire = 1e7;
// The result is truncated to a whole number: 12.3456 m gives 12345.6 and goes out as 12345.
constexpr double kAltitudeToWire = 1000.0;
// A dilution of 1.5 goes out as 15. The value travels in one byte, which holds at most 255, or
// 25.5.
constexpr double kDilutionToWire = 10.0;
// A length of 12.5 m becomes 125000 on the wire.
constexpr double kHoleLengthToWire = 10000.0;

// Describes a scale for wireCatalogue; the sending code does not look it up here but multiplies by
// the constants itself. A changed scale therefore has to be changed in both places.
struct WireUnit
{
    unsigned char number;
    double scale;
    const char* unit;
};
// A value without a row, such as diSetHoleLat, is described with scale 1.0 and an empty unit.
constexpr WireUnit kWireUnits[] = {
    {QUILO_VALUE_rYaw, 1.0, "deg"},
    {QUILO_VALUE_diLongitude, kDegreesToWire, "deg"},
    {QUILO_VALUE_diLatitude, kDegreesToWire, "deg"},
    {QUILO_VALUE_diAltitude, kAltitudeToWire, "m"},
    {QUILO_VALUE_byDilution, kDilutionToWire, ""},
    {QUILO_VALUE_rSetHoleYaw, 1.0, "rad"},
    {QUILO_VALUE_rSetHoleAngleY, 1.0, "rad"},
    {QUILO_VALUE_diSetHoleLength, kHoleLengthToWire, "m"},
    {QUILO_VALUE_rKorvexLength, 1.0, "m"},
    {QUILO_VALUE_rActualYaw, 1.0, "rad"},
    {QUILO_VALUE_rActualAngleY, 1.0, "rad"},
    {QUILO_VALUE_rSaveHoleLevel, 1.0, "m"},
};

// The code's name of a value without a name text.
constexpr struct
{
    unsigned char number;
    const char* name;
} kUnnamedValues[] = {{QUILO_VALUE_rSaveHoleLevel, "rSaveHoleLevel"}};

// Values that carry the start-drill and target-update stage 1, in order.
constexpr unsigned char kStageOneValues[] = {QUILO_VALUE_rSetHoleYaw, QUILO_VALUE_rSetHoleAngleY,
                                             QUILO_VALUE_diSetHoleLength};

// Update calls closer together than this leave the incoming records as they are.
constexpr std::uint64_t kRefreshIntervalMs = 20;
// Counted from the first stage 1 call, across all three values and any repeats of them.
constexpr std::uint64_t kStageOneLimitMs = 1000;
constexpr std::int32_t kDefaultAckTimeoutMs = 500;
constexpr int kDefaultSensorId = 91;

// Number class of the flag byte: 0 unsigned, 1 signed, 2 floating point.
unsigned char numberClass(unsigned short type)
{
    // The class lands in bits 5 and 6 of the flag byte. An unknown type gives 0 just as an
    // unsigned one does, so the result cannot be used to check a type.
    switch (type)
    {
    case QUILO_TYPE_INT8:
    case QUILO_TYPE_INT16:
    case QUILO_TYPE_INT32: return 1;
    case QUILO_TYPE_FLOAT32: return 2;
    default: return 0;
    }
}

// The caller passes its own line, so that the record points at the failing step and not at this
// helper. The pattern must hold exactly one %d, for which the number is widened to int.
void logCommand(int level, int line, const wchar_t* pattern, unsigned char valueNo)
{
    ZyLog::Streamer record(level, line, __FILE__, "SendCommand");
    record << String::format(pattern, static_cast<int>(valueNo));
}

// The records of a single-value command that ended badly: a timeout at level 3,
// a refusal at level 4; other results write nothing.
void logStepFailure(ReturnValue result, int line, const wchar_t* timeoutPattern, const wchar_t* failedPattern,
                    unsigned char valueNo)
{
    if (result == COMMAND_SENT_ACK_TIMEOUT)
        logCommand(3, line, timeoutPattern, valueNo);
    else if (result == COMMAND_SENT_FAILED)
        logCommand(4, line, failedPattern, valueNo);
}

} // namespace

// Shared by all nodes of this class, so received records get distinct ids across nodes. Relaxed
// ordering is enough because nothing else is synchronised through the counter.
std::atomic<std::uint64_t> QuiloCommProtocolNode::sNextReceivedId{10};

// The protocol object is a placeholder until Update fetches the real one. The outgoing records
// must exist before any command or GPS update, since commands fail for unregistered numbers and
// the GPS update writes to its entries without checking.
QuiloCommProtocolNode::QuiloCommProtocolNode(iNode* parent, String const& name)
    : SensorNode(parent, name), mProtocol(nullptr, 0, 0)
{
    mSensorID = kDefaultSensorId;
    mSensorIdFallback = kDefaultSensorId;
    mClassPath += String(".QuiloCommProtocol");
    registerQuiloValues();
    initValues();
    mStartDrillCmdState = COMMAND_STATE_FIRST;
    mStageOneStartTick = 0;
}

// Returns null for an absent attribute, which lets Update tell a missing one from one that holds a
// default. The pointer refers to the stored text itself, so use it before the attributes change.
const String* QuiloCommProtocolNode::findAttributeText(const char* key) const
{
    for (const auto& [name, text] : getAttributeSet().entries())
        if (name == key)
            return &text;
    return nullptr;
}

// Converts the text only if it differs from the previous one. The valid flag forces the first
// conversion even when the text equals the initial content of raw.
int QuiloCommProtocolNode::ParsedInteger::parse(const String& text)
{
    if (!valid || text.wx() != raw)
    {
        raw = text.wx();
        value = Convert::StringToInteger(text, 0);
        valid = true;
    }
    return value;
}

// Without this the updater could still call onAutoUpdate on a destroyed node.
QuiloCommProtocolNode::~QuiloCommProtocolNode()
{
    unregisterAutoUpdater();
}

void QuiloCommProtocolNode::readAttributes()
{
    SensorNode::readAttributes();
    mSensorID = getIntAttribute("id", kDefaultSensorId);
    mDeviceId = getIntAttribute("device_id", 1);
    // The check below asks for "not greater than zero" instead of "zero or less", so that NaN is
    // replaced too.
    mAutoUpdateInterval = getDoubleAttribute("auto_update_interval", QUILO_PROTOCOL_AUTO_UPDATE_INTERVAL);
    // The updater refuses such an interval, and the node would then never be
    // updated: no heartbeat, and a command would wait for ever.
    if (!(mAutoUpdateInterval > 0.0))
    {
        reportAttributeFallback("auto_update_interval", getAttribute("auto_update_interval", ""),
                                "a positive number of seconds",
                                Convert::DoubleToString(QUILO_PROTOCOL_AUTO_UPDATE_INTERVAL, 9));
        mAutoUpdateInterval = QUILO_PROTOCOL_AUTO_UPDATE_INTERVAL;
    }
    // Taken as given. HandleHandshake times out with 0 as soon as a millisecond has passed, and
    // treats a negative number as an extremely long timeout.
    mAckTimeout = getIntAttribute("ack_timeout", kDefaultAckTimeoutMs);
}

void QuiloCommProtocolNode::writeAttributes()
{
    SensorNode::writeAttributes();
    // The zero is replaced in the member, not just in the written text, so saving also changes the
    // timeout the running node uses.
    if (mAckTimeout == 0)
        mAckTimeout = kDefaultAckTimeoutMs;
    setIntAttribute("ack_timeout", mAckTimeout, 0, 0);
    setIntAttribute("id", mSensorID, 0, 0);
    setIntAttribute("device_id", mDeviceId, 0, 0);
    if (std::fabs(mAutoUpdateInterval) < DBL_EPSILON)
        mAutoUpdateInterval = QUILO_PROTOCOL_AUTO_UPDATE_INTERVAL;
    setDoubleAttribute("auto_update_interval", mAutoUpdateInterval, 9, 0.0, 0.0);
}

void QuiloCommProtocolNode::onAutoUpdate(double)
{
    // A node that nobody has updated yet stays silent.
    if (!getIsSensorActive())
        return;
    // Received acknowledgements are taken in before new messages go out. The result is not looked
    // at, so sending goes on even when the refresh was skipped or an attribute is missing.
    Update();
    SendValues();
}

void QuiloCommProtocolNode::onInit() {}

// The first call also registers the auto-updater, which then keeps the node going. True means
// refreshed or refreshed recently; false means a missing attribute or an id that is not positive.
// A false result leaves mLastUpdateTick alone, so the next call tries again without waiting.
bool QuiloCommProtocolNode::Update()
{
    if (!isAutoUpdaterEnabled())
        registerAutoUpdater(mAutoUpdateInterval);
    SensorNode::Update();

    const std::uint64_t now = Convert::GetTickCount();
    // With the last refresh at tick 1000, a call at 1019 returns here and one at 1020 goes on.
    if (mLastUpdateTick + kRefreshIntervalMs > now)
        return true;

    // Both attributes are read again on every refresh, as the tree may change
    // them; their texts are converted only when they differ from last time.
    const String* deviceIdText = findAttributeText("device_id");
    if (!deviceIdText)
    {
        std::printf("QuiloCommProtocolNode no device_id set\n");
        return false;
    }
    mDeviceId = mDeviceIdAttribute.parse(*deviceIdText);

    const String* idText = findAttributeText("id");
    if (!idText)
        return false;
    const int id = mIdAttribute.parse(*idText);
    // Stored before the range check, so mSensorID also shows a zero or negative id from the tree.
    mSensorID = id;
    if (id <= 0)
        return false;

    // Fetched anew on each refresh because the id may have changed. The member is overwritten in
    // place, so the address handed to setSensorPtr stays the same.
    mProtocol = Sensors::SensorManager::getInstance()->getQuiloCommProtocol(static_cast<unsigned char>(id), -1);
    setSensorPtr(&mProtocol);

    // The copy replaces the whole slot, so it can bring back an acknowledgement flag that
    // HandleHandshake has already cleared. The comparison with the trigger time there keeps such
    // an old acknowledgement from counting for a new exchange. Numbers absent from the protocol
    // object keep their slots.
    for (const auto& [number, record] : mProtocol.GetValues())
    {
        // A new number starts from a default record, so its last tick is 0.
        QuiloValue& slot = mQuiloValuesIn[number];
        // Saved first, because the assignment overwrites the slot's tick with the new one.
        const unsigned long long previousTick = slot.GetTickCount();
        slot = record;
        slot.SetLastTick(previousTick);
        // Every copied record gets a new id on each refresh, whether or not its value changed.
        slot.SetId(sNextReceivedId.fetch_add(1, std::memory_order_relaxed));
    }

    mLastUpdateTick = now;
    return true;
}

String QuiloCommProtocolNode::getLastStatusInfo()
{
    return String(mProtocol.ToXML());
}

// Does one step and returns at once; the messages themselves go out through SendValues.
// COMMAND_SENT_OK_NOT_FINISHED and COMMAND_SENT_OK_WAITING_FOR_ACK ask the caller to repeat the
// same command later. Repeating it too after a failure or timeout starts a new attempt.
QuiloProtocol::ReturnValue QuiloCommProtocolNode::SendCommand(QuiloProtocol::QUILOCommand const& command)
{
    const std::uint64_t now = Convert::GetTickCount();
    switch (static_cast<std::uint32_t>(command))
    {
    case START_DRILL: return sendStartDrill(false, now);
    case TARGET_UPDATE: return sendStartDrill(true, now);

    case CALIBRATE_DEPTH:
    {
        // Every final result restarts the value, so no earlier exchange is left over.
        if (QuiloValue* out = findOutgoing(QUILO_VALUE_byDepthCalibration))
        {
            out->SetValue(1.0);
            // Stamped here so that the ack timeout applies before the cyclic send stamps it.
            if (out->GetTickCount() == 0)
                out->SetTickCount(Convert::GetTickCount());
        }
        const ReturnValue r = HandleHandshake(QUILO_VALUE_byDepthCalibration);
        if (r == COMMAND_SENT_OK_NOT_FINISHED || r == COMMAND_SENT_OK_WAITING_FOR_ACK)
            return r;
        logStepFailure(r, __LINE__, L"Protocol value %d ack timeout during drillbit calibration command",
                       L"Protocol value %d failed during drillbit calibration command", QUILO_VALUE_byDepthCalibration);
        // Reached on success as well as failure. Success is returned as COMMAND_SENT_ACK_OK, where
        // the other single-value commands turn it into COMMAND_SENT_OK_FINISHED.
        restartValue(QUILO_VALUE_byDepthCalibration);
        return r;
    }

    case DISABLE_DRILLING_KORVEX:
    case DISABLE_DRILLING_KDR:
    {
        // After a timeout the record still expects its acknowledgement and keeps its old trigger
        // time. Without the restart the handshake would report the same timeout again.
        restartIfEnded(QUILO_VALUE_byDisableDrilling);
        // One value serves both commands: 1 for DISABLE_DRILLING_KORVEX, 0 for
        // DISABLE_DRILLING_KDR.
        setOutgoingValue(QUILO_VALUE_byDisableDrilling, command == DISABLE_DRILLING_KORVEX ? 1.0 : 0.0);
        const ReturnValue r = noteResult(QUILO_VALUE_byDisableDrilling, HandleHandshake(QUILO_VALUE_byDisableDrilling));
        if (r != COMMAND_SENT_ACK_OK)
            return r;
        // Success is not marked as ended, so the exchange is restarted here and the next command
        // begins with a fresh one.
        restartValue(QUILO_VALUE_byDisableDrilling);
        return COMMAND_SENT_OK_FINISHED;
    }

    case HOLE_FINISHED:
    {
        restartIfEnded(QUILO_VALUE_byHoleFinished);
        setOutgoingValue(QUILO_VALUE_byHoleFinished, 1.0);
        const ReturnValue r = noteResult(QUILO_VALUE_byHoleFinished, HandleHandshake(QUILO_VALUE_byHoleFinished));
        if (r == COMMAND_SENT_ACK_OK)
        {
            restartValue(QUILO_VALUE_byHoleFinished);
            return COMMAND_SENT_OK_FINISHED;
        }
        logStepFailure(r, __LINE__, L"Protocol value %d ack timeout during hole save command",
                       L"Protocol value %d failed during hole save command", QUILO_VALUE_byHoleFinished);
        return r;
    }

    case REQUEST_SAVEHOLE_LEVEL:
    {
        restartIfEnded(QUILO_VALUE_rSaveHoleLevel);
        // Sending clears the request flag, so every call asks again.
        if (QuiloValue* out = findOutgoing(QUILO_VALUE_rSaveHoleLevel))
        {
            out->SetValue(0.0);
            // The flag also steers HandleHandshake into its request branch. Once a send has
            // cleared it, the handshake would otherwise go on as a plain acknowledged value and
            // miss the answer.
            out->SetRequestThis();
        }
        const ReturnValue r = noteResult(QUILO_VALUE_rSaveHoleLevel, HandleHandshake(QUILO_VALUE_rSaveHoleLevel));
        if (r == ANSWER_RECEIVED_OK)
        {
            // Read before restartValue resets the receiving record.
            mSaveHoleLevel = mQuiloValuesIn[QUILO_VALUE_rSaveHoleLevel].GetValue();
            restartValue(QUILO_VALUE_rSaveHoleLevel);
            return ANSWER_RECEIVED_OK;
        }
        if (r == COMMAND_SENT_ACK_OK)
        {
            // The controller confirmed the request without sending a level, so mSaveHoleLevel
            // keeps its previous content. The different result tells the caller that no new level
            // arrived.
            restartValue(QUILO_VALUE_rSaveHoleLevel);
            return COMMAND_SENT_OK_FINISHED;
        }
        logStepFailure(r, __LINE__, L"Protocol value %d ack timeout during hole save level request",
                       L"Protocol value %d failed during hole save level request", QUILO_VALUE_rSaveHoleLevel);
        return r;
    }

    default: return COMMAND_SENT_FATAL_ERROR;
    }
}

// Runs in two stages spread over many calls. Stage 1 gets yaw, angle and length acknowledged;
// stage 2 sends byStartDrill. The call that completes stage 1 returns COMMAND_SENT_ACK_OK, which
// is not the end: the caller must call again until COMMAND_SENT_OK_FINISHED. Drill start and
// target update share the stage state, so changing from one to the other midway continues the same
// sequence.
QuiloProtocol::ReturnValue QuiloCommProtocolNode::sendStartDrill(bool targetUpdate, std::uint64_t now)
{
    // Written on every call, so messages sent from now on carry the latest planned hole.
    setOutgoingValue(QUILO_VALUE_rSetHoleYaw, nearestFloat(mPlannedHoleYaw));
    setOutgoingValue(QUILO_VALUE_rSetHoleAngleY, nearestFloat(mPlannedHoleAngleY));
    setOutgoingValue(QUILO_VALUE_diSetHoleLength, nearestFloat(mPlannedHoleLength));

    // A refused stage 1 keeps its state, but a retry gets all of it afresh,
    // its one second included.
    if (mStartDrillCmdState == COMMAND_STATE_RESET || (mStartDrillCmdState == COMMAND_STATE_FIRST && mStageOneRefused))
    {
        for (const unsigned char k : kStageOneValues)
            restartValue(k);
        // Stage 2's value is restarted along with stage 1's, so that an earlier exchange cannot
        // complete the new sequence.
        restartValue(QUILO_VALUE_byStartDrill);
        mStartDrillCmdState = COMMAND_STATE_FIRST;
        mStageOneStartTick = 0;
        mStageOneRefused = false;
    }

    if (mStartDrillCmdState == COMMAND_STATE_FIRST)
    {
        // Zero means the stage's clock has not started; later calls leave the start time alone.
        if (mStageOneStartTick == 0)
            mStageOneStartTick = now;

        // The counts gather all three values, while last ends up with the result of
        // diSetHoleLength. A failure or timeout therefore ends the stage when it comes from that
        // value. An earlier value that ended badly is restarted on the next call, within the
        // stage's time limit.
        int counted = 0, ignored = 0, acknowledged = 0, notFinished = 0, waiting = 0;
        ReturnValue last = COMMAND_SENT_OK_NOT_FINISHED;
        for (const unsigned char k : kStageOneValues)
        {
            ++counted;
            restartIfEnded(k);
            QuiloValue* out = findOutgoing(k);
            // A value acknowledged in an earlier call is not asked again.
            const ReturnValue r = out && out->GetIsAckOK() ? COMMAND_SENT_ACK_OK : noteResult(k, HandleHandshake(k));
            if (out && out->GetIsAckIgnored())
                ++ignored;
            if (r == COMMAND_SENT_ACK_OK)
            {
                // Also noted in the outgoing record, because the acknowledgements may arrive in
                // different calls and must still add up.
                ++acknowledged;
                if (out)
                    out->SetIsAckOK(true);
            }
            if (r == COMMAND_SENT_OK_NOT_FINISHED)
                ++notFinished;
            if (r == COMMAND_SENT_OK_WAITING_FOR_ACK)
                ++waiting;
            if (r == COMMAND_SENT_ACK_TIMEOUT)
            {
                if (targetUpdate)
                    logCommand(3, __LINE__, L"Protocol value %d ack timeout during Target update command ", k);
                else
                    logCommand(3, __LINE__, L"Protocol value %d ack timeout during Drill start command ( stage 1/2 )",
                               k);
            }
            last = r;
        }

        ReturnValue result = last;
        // Values that ignore acknowledgements cannot reach COMMAND_SENT_ACK_OK, so they are taken
        // off the number needed. None of the three ignores them in the catalogue, so 3 - 0
        // acknowledgements are required.
        if (counted - ignored == acknowledged)
        {
            mStartDrillCmdState = COMMAND_STATE_SECOND;
            result = COMMAND_SENT_ACK_OK;
        }
        else if (last == COMMAND_SENT_FAILED)
        {
            logCommand(3, __LINE__, L"Protocol value %d command sent failed during Drill start command ( stage 1/2 )",
                       kStageOneValues[counted - 1]);
            result = COMMAND_SENT_FAILED;
            // The state stays at the first stage, and this flag makes the next call restart all
            // three values. A timeout gets the same effect through the reset state.
            mStageOneRefused = true;
        }
        else if (last == COMMAND_SENT_ACK_TIMEOUT)
        {
            mStartDrillCmdState = COMMAND_STATE_RESET;
            result = COMMAND_SENT_ACK_TIMEOUT;
        }
        else if (notFinished == counted)
            result = COMMAND_SENT_OK_NOT_FINISHED;
        else if (waiting > 1)
            result = COMMAND_SENT_OK_WAITING_FOR_ACK;

        // Stage 1 as a whole has a time limit, even when it has just completed.
        if (now - mStageOneStartTick > kStageOneLimitMs)
        {
            // This overrides whatever was decided above. With the first call at tick 5000, a call
            // at 6000 is still in time and one at 6001 fails.
            result = COMMAND_SENT_FAILED;
            mStartDrillCmdState = COMMAND_STATE_RESET;
        }
        return result;
    }

    if (mStartDrillCmdState == COMMAND_STATE_SECOND)
    {
        // A failure or timeout here leaves the state at the second stage, so the next call repeats
        // byStartDrill alone without sending the three hole values again.
        restartIfEnded(QUILO_VALUE_byStartDrill);
        setOutgoingValue(QUILO_VALUE_byStartDrill, targetUpdate ? 0.0 : 1.0);
        const ReturnValue r = noteResult(QUILO_VALUE_byStartDrill, HandleHandshake(QUILO_VALUE_byStartDrill));
        if (r == COMMAND_SENT_ACK_TIMEOUT)
            logCommand(3, __LINE__, L"Protocol value %d ack timeout during Drill start command ( stage 2/2 )",
                       QUILO_VALUE_byStartDrill);
        else if (r == COMMAND_SENT_FAILED)
            logCommand(3, __LINE__, L"Protocol value %d command failed during Drill start command ( stage 2/2 )",
                       QUILO_VALUE_byStartDrill);
        if (r == COMMAND_SENT_ACK_OK)
        {
            // The next command must go through stage 1 again. Without the reset it would send
            // byStartDrill straight away, without the new hole values.
            mStartDrillCmdState = COMMAND_STATE_RESET;
            return COMMAND_SENT_OK_FINISHED;
        }
        return r;
    }

    // A state written from outside that is none of the three: nothing to do.
    return COMMAND_SENT_FATAL_ERROR;
}

// Looks up without inserting, because SendValues walks through every entry of the map and would
// treat an added one as a value to send.
QuiloValue* QuiloCommProtocolNode::findOutgoing(unsigned char valueNo)
{
    const auto found = mQuiloValuesOut.find(valueNo);
    return found == mQuiloValuesOut.end() ? nullptr : &found->second;
}

void QuiloCommProtocolNode::setOutgoingValue(unsigned char valueNo, double value)
{
    if (QuiloValue* out = findOutgoing(valueNo))
        out->SetValue(value);
}

// Clears both sides of an exchange, what was sent and what was received, along with its ended
// mark. An incoming record is not created if nothing has arrived for the number.
void QuiloCommProtocolNode::restartValue(unsigned char valueNo)
{
    mEndedExchanges.reset(valueNo);
    if (QuiloValue* out = findOutgoing(valueNo))
        out->ResetSendState();
    const auto in = mQuiloValuesIn.find(valueNo);
    if (in != mQuiloValuesIn.end())
        in->second.ResetReceiverState();
}

void QuiloCommProtocolNode::restartIfEnded(unsigned char valueNo)
{
    if (mEndedExchanges.test(valueNo))
        restartValue(valueNo);
}

// Marks the exchange instead of restarting it, which leaves its records readable until the next
// attempt. Success is not marked; the callers deal with it themselves.
QuiloProtocol::ReturnValue QuiloCommProtocolNode::noteResult(unsigned char valueNo, ReturnValue result)
{
    if (result == COMMAND_SENT_FAILED || result == COMMAND_SENT_ACK_TIMEOUT)
        mEndedExchanges.set(valueNo);
    return result;
}

// Reports how far one value's exchange has come, without sending or waiting. The first call sets
// the expectation and the trigger time and returns COMMAND_SENT_OK_NOT_FINISHED. Later calls look
// for a receipt newer than the trigger time, then for a timeout. Every final result needs a
// restart by the caller before the value is used again.
QuiloProtocol::ReturnValue QuiloCommProtocolNode::HandleHandshake(unsigned char valueNo)
{
    const std::uint64_t now = Convert::GetTickCount();
    // An unregistered number has no exchange: a record made up for it would go
    // out as a malformed heartbeat.
    QuiloValue* registered = findOutgoing(valueNo);
    if (!registered)
        return COMMAND_SENT_FAILED;
    QuiloValue& out = *registered;
    // If nothing has arrived for this number yet, this creates a default record, which reads as
    // not received.
    QuiloValue& in = mQuiloValuesIn[valueNo];
    // Unsigned on both sides: a trigger time ahead of now, or a negative timeout
    // widened with its sign, compare as very large.
    const std::uint64_t elapsed = now - out.GetTriggerSendTime();
    // With a trigger at tick 2000 and a timeout of 500, a poll at 2500 still waits and one at 2501
    // has timed out. A timeout of -1 widens to the largest 64-bit number, which no elapsed time
    // exceeds.
    const bool timedOut = elapsed > static_cast<std::uint64_t>(static_cast<std::int64_t>(mAckTimeout));

    if (out.GetIsRequested())
    {
        if (!out.GetIsExpectingAnswer())
        {
            out.SetExpectAnswer();
            if (!out.GetIsSent())
                out.SetTriggerSend(now);
            return COMMAND_SENT_OK_NOT_FINISHED;
        }
        // The controller may acknowledge a request instead of answering it; the
        // stamp alone would take the acknowledgement for an answer carrying the
        // record's old value.
        if (in.GetIsAckReceivedYet() && in.GetAckTickCount() > out.GetTriggerSendTime())
        {
            // Cleared so that one acknowledgement is reported once.
            in.SetIsAckReceivedYet(false);
            return in.GetIsAckOK() ? COMMAND_SENT_ACK_OK : COMMAND_SENT_FAILED;
        }
        // No flag marks an answer; a record received after the trigger time counts as one.
        if (in.GetTickCount() > out.GetTriggerSendTime())
            return ANSWER_RECEIVED_OK;
        return timedOut ? COMMAND_SENT_ACK_TIMEOUT : COMMAND_SENT_OK_WAITING_FOR_ACK;
    }

    if (out.GetIsExpectingAck())
    {
        // A receipt at or before the trigger time belongs to an earlier exchange and is passed
        // over.
        if (in.GetIsAckReceivedYet() && in.GetTickCount() > out.GetTriggerSendTime())
        {
            // Ends the expectation, so a further call would begin a new exchange instead of
            // reporting this one again.
            out.ClearExpectAck();
            in.SetIsAckReceivedYet(false);
            return in.GetIsAckOK() ? COMMAND_SENT_ACK_OK : COMMAND_SENT_FAILED;
        }
        // Not stamped by a send yet: no timeout applies.
        if (out.GetTickCount() == 0)
            return COMMAND_SENT_OK_WAITING_FOR_ACK;
        return timedOut ? COMMAND_SENT_ACK_TIMEOUT : COMMAND_SENT_OK_WAITING_FOR_ACK;
    }

    // A value that ignores acknowledgements gets no expectation, so each later call comes back
    // here and returns COMMAND_SENT_OK_NOT_FINISHED.
    if (!out.GetIsAckIgnored())
        out.SetExpectAck();
    // Once ConstructDataAndSend has marked the record as sent, the trigger time stays put until a
    // restart. Moving it would make the receipt of an acknowledgement look too old.
    if (!out.GetIsSent())
        out.SetTriggerSend(now);
    return COMMAND_SENT_OK_NOT_FINISHED;
}

// Keeps yaw, angle and length for the next start-drill or target-update call; nothing is sent from
// here. Yaw and angle stay unscaled, while the length is stored in wire units.
void QuiloCommProtocolNode::updateValuesSetPlannedHole(double, double yaw, double angleY, double, double, double,
                                                       double length, double, double)
{
    mPlannedHoleYaw = yaw;
    mPlannedHoleAngleY = angleY;
    mPlannedHoleLength = length * kHoleLengthToWire;
}

void QuiloCommProtocolNode::updateValuesCyclicWithoutAck(double, double, double, double, double, double, double,
                                                         double)
{
}

// Writes straight into the outgoing records; the cyclic send picks them up at their GPS interval,
// with no acknowledgement expected.
void QuiloCommProtocolNode::updateValuesGPSinfo(double yaw, double longitude, double latitude, double altitude,
                                                double satellites, double dilution)
{
    mQuiloValuesOut[QUILO_VALUE_rYaw].SetValue(nearestFloat(yaw));
    // An angle of 180 degrees becomes 1800000000, which still fits the signed 32-bit limit of
    // 2147483647.
    mQuiloValuesOut[QUILO_VALUE_diLongitude].SetValue(saturatingTruncate<std::int32_t>(longitude * kDegreesToWire));
    mQuiloValuesOut[QUILO_VALUE_diLatitude].SetValue(saturatingTruncate<std::int32_t>(latitude * kDegreesToWire));
    mQuiloValuesOut[QUILO_VALUE_diAltitude].SetValue(saturatingTruncate<std::int32_t>(altitude * kAltitudeToWire));
    mQuiloValuesOut[QUILO_VALUE_bySatellites].SetValue(
        static_cast<unsigned char>(saturatingTruncate<std::int16_t>(satellites)));
    mQuiloValuesOut[QUILO_VALUE_byDilution].SetValue(
        static_cast<unsigned char>(saturatingTruncate<std::int16_t>(dilution * kDilutionToWire)));
}

// A result of -1 means that no type is listed here, not that the value is unregistered:
// rSetHoleYaw is in the catalogue as a 32-bit float and still gives -1.
int QuiloCommProtocolNode::GetQuiloTypeByQuiloValueNo(unsigned char valueNo)
{
    switch (valueNo)
    {
    case QUILO_VALUE_wHeartbeatStatus: return QUILO_TYPE_UINT16;
    case QUILO_VALUE_diSetHoleLength: return QUILO_TYPE_INT32;
    case QUILO_VALUE_byStartDrill:
    case QUILO_VALUE_byTargetDepthReached:
    case QUILO_VALUE_byHoleFinished:
    case QUILO_VALUE_byDisableDrilling:
    case QUILO_VALUE_byDepthCalibration: return QUILO_TYPE_UINT8;
    case QUILO_VALUE_rKorvexLength: return QUILO_TYPE_FLOAT32;
    default: return -1;
    }
}

// An empty string stands both for an unknown number and for a value without a name text, so it
// cannot tell the two apart.
String QuiloCommProtocolNode::QuiloValueNoToWXString(unsigned char valueNo)
{
    for (const CatalogueEntry& entry : kCatalogue)
        if (entry.number == valueNo)
            return entry.name ? String(entry.name) : String();
    return String();
}

// Drops the send and receive state of every value together with the ended marks. The start-drill
// stage is kept separately and is not changed here.
void QuiloCommProtocolNode::ResetValues()
{
    for (auto& entry : mQuiloValuesOut)
        entry.second.ResetSendState();
    for (auto& entry : mQuiloValuesIn)
        entry.second.ResetReceiverState();
    mEndedExchanges.reset();
}

// Looks at the length received from the controller, not the outgoing record of the same number.
// The tolerance is about 2.2e-16, so even 0.001 does not count as zeroed.
bool QuiloCommProtocolNode::GetIsDrillingDepthZeroed()
{
    return std::fabs(mQuiloValuesIn[QUILO_VALUE_rKorvexLength].GetValue()) < DBL_EPSILON;
}

double QuiloCommProtocolNode::GetKorvexLength()
{
    return mQuiloValuesIn[QUILO_VALUE_rKorvexLength].GetValue();
}

bool QuiloCommProtocolNode::GetIsKorvexLengthValid()
{
    const std::uint64_t now = Convert::GetTickCount();
    const QuiloValue& length = mQuiloValuesIn[QUILO_VALUE_rKorvexLength];
    const long long lifetime = length.GetLifeTimeTickCount();
    if (lifetime == QUILO_LIFETIME_UNLIMITED)
        return true;
    // With a lifetime of 300 and a receipt at tick 1000, the length is valid up to and including
    // 1300. The subtraction is unsigned, so a receipt tick ahead of now gives a huge age and
    // counts as expired.
    return now - length.GetTickCount() <= static_cast<std::uint64_t>(lifetime);
}

// Returns the level from the last answered REQUEST_SAVEHOLE_LEVEL, or 0.0 before the first; it
// sends no request itself.
double QuiloCommProtocolNode::GetSaveHoleLevel()
{
    return mSaveHoleLevel;
}

// Joins the three tables into one description per value, in catalogue order, without reading the
// live records.
std::vector<QuiloCommProtocolNode::WireValue> QuiloCommProtocolNode::wireCatalogue()
{
    std::vector<WireValue> values;
    for (const CatalogueEntry& entry : kCatalogue)
    {
        WireValue value{entry.number, entry.name, entry.type, QuiloPayloadLength(entry.type), entry.interval,
                        // The heartbeat never asks for an acknowledgement.
                        !entry.ackIgnored && entry.number != QUILO_VALUE_wHeartbeatStatus,
                        // The controller's drilling length, and its answer to the save-hole-level request.
                        entry.number == QUILO_VALUE_rKorvexLength || entry.number == QUILO_VALUE_rSaveHoleLevel,
                        1.0, "", entry.name};
        // Replaces the null taken over from the catalogue name. The name field itself stays null,
        // which still shows that the value has no name text.
        for (const auto& unnamed : kUnnamedValues)
            if (unnamed.number == entry.number)
                value.codeName = unnamed.name;
        for (const WireUnit& unit : kWireUnits)
            if (unit.number == entry.number)
            {
                value.wireScale = unit.scale;
                value.unit = unit.unit;
            }
        values.push_back(value);
    }
    return values;
}

void QuiloCommProtocolNode::registerQuiloValues()
{
    for (const CatalogueEntry& entry : kCatalogue)
    {
        // The flags below are set before the record is stored, because the map receives a copy and
        // later changes to this local would not reach it.
        QuiloValue value(entry.type, entry.number, entry.interval, QUILO_LIFETIME_UNLIMITED);
        if (entry.ackIgnored)
            value.SetIgnoreAck(true);
        if (entry.jitter)
            value.SetFlagUseJitterOnValue();
        mQuiloValuesOut[entry.number] = value;
    }
}

void QuiloCommProtocolNode::initValues()
{
    mPlannedHoleLength = 0.0;
    mPlannedHoleYaw = 0.0;
    mPlannedHoleAngleY = 0.0;
    mSaveHoleLevel = 0.0;
}

void QuiloCommProtocolNode::ValueToBuffer(unsigned char* payload, unsigned char* length, QuiloValue& value)
{
    // A working copy: the offset goes into the message while the record keeps its own value.
    double v = value.GetValue();
    const unsigned short type = value.GetValueType();
    // The alternating offset makes consecutive messages of a steady value differ.
    if (value.GetFlagUseJitterOnValue() && value.GetJitterToggle())
        v += value.GetValueNo() == QUILO_VALUE_rYaw ? 0.01 : 0.00001;

    unsigned char bytes = 0;
    // A value that cannot be encoded yields length 0, which ConstructDataAndSend takes as the sign
    // to pass the type code through unchanged.
    if (!EncodePayload(v, type, payload, bytes))
        bytes = 0;
    *length = bytes;
}

// Builds one message: byte 0 is 0 for the heartbeat and 2 otherwise, byte 1 is the value number,
// byte 3 holds the flags and bytes 4 to 7 the payload.
void QuiloCommProtocolNode::ConstructDataAndSend(QuiloValue& value)
{
    const unsigned char number = static_cast<unsigned char>(value.GetValueNo());
    bool notHeartbeat = true, notRequest = true, expectsAck = false;
    if (number == QUILO_VALUE_wHeartbeatStatus)
        notHeartbeat = false;
    else
    {
        expectsAck = value.GetIsExpectingAck();
        if (value.GetIsRequested())
        {
            // Asked for once per request; the command sets the flag again.
            value.ClearRequest();
            notRequest = false;
        }
    }

    // Zeroed at the start, so byte 2 and the payload bytes a short value leaves unused go out as
    // 0.
    unsigned char message[8] = {};
    message[0] = number == QUILO_VALUE_wHeartbeatStatus ? 0 : 2;
    message[1] = number;
    unsigned char length = 0;
    // Must run before the flag byte is built, since the payload length decides the type bits.
    ValueToBuffer(&message[4], &length, value);

    const unsigned short type = value.GetValueType();
    // Bits 3 to 6 are the type code; a code without an encoding is passed as it is,
    // so that the receiver sees a type it cannot decode rather than a wrong one.
    const unsigned typeBits = length > 0 ? static_cast<unsigned>((length - 1) << 3 | numberClass(type) << 5)
                                         : static_cast<unsigned>((type & 0x0Fu) << 3);
    // Bit 0 is clear for the heartbeat and bit 1 is clear for a request. A four-byte signed value
    // awaiting an acknowledgement gives 0x07 for the low bits, 3 << 3 for the length and 1 << 5
    // for the class, together 0x3F.
    message[3] = static_cast<unsigned char>((notHeartbeat ? 0x01u : 0u) | (notRequest ? 0x02u : 0u) |
                                            (expectsAck ? 0x04u : 0u) | typeBits);

    value.SetIsSent(true);
    // The length passed on is that of the payload, not of the whole message.
    mProtocol.SendValue(message, length);
}

// Goes through all outgoing records once and sends those whose interval is reached. Each record is
// stamped with the current tick even if it is not sent, and HandleHandshake relies on that stamp
// before it applies a timeout. The result is 0 whatever was sent.
int QuiloCommProtocolNode::SendValues()
{
    QuiloValue* heartbeat = nullptr;
    for (auto& [number, entry] : mQuiloValuesOut)
    {
        const std::uint64_t now = Convert::GetTickCount();
        entry.SetTickCount(now);
        // Looked up once, on the first pass. The constructor has registered the entry, so this
        // access does not insert into the map being walked.
        if (!heartbeat)
            heartbeat = &mQuiloValuesOut[QUILO_VALUE_wHeartbeatStatus];
        heartbeat->SetTickCount(now);
        // The heartbeat goes out whenever it is due, ahead of the next value.
        if (heartbeat->GetIsIntervalReached())
            ConstructDataAndSend(*heartbeat);
        // The heartbeat's own entry is left out here because the check above has already dealt
        // with it.
        if (number != QUILO_VALUE_wHeartbeatStatus && entry.GetIsIntervalReached())
        {
            entry.SetTickCount(now);
            ConstructDataAndSend(entry);
        }
    }
    return 0;
}

} // namespace CoreUnit
