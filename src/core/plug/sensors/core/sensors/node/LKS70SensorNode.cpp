/*
 * Turns the readings of LKS-70 units into one distance and keeps a master/slave pair running.
 * Update() fetches fresh copies of the units from the SensorManager, and
 * updateMeasurementDistance() reads them into an LKS70Data record, which isValuesInTolerance()
 * judges for a pair and checkRvq4000QualityValues() for a single two-channel unit. onAutoUpdate()
 * looks at the status of the same copies and sends start frames when a unit of a pair is not
 * working. readAttributes() has to run before either, because the two device ids decide which mode
 * the node is in.
 */
#include "LKS70SensorNode.h"

#include "core/Convert.h"
#include "zylog/Streamer.h"
#include "zysensors/CanFrame.h"
#include "zysensors/SensorManager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cwctype>
#include <string>

namespace CoreUnit {

namespace {

using Status = Sensors::ELKS70STATUS;

// Refreshing the device copies more often than this only costs time.
constexpr std::uint64_t REFRESH_INTERVAL_MS = 10;
// The initial activation comes this many activation intervals after the last one.
constexpr std::uint64_t INITIAL_ACTIVATION_INTERVALS = 10;
// Attribute fallbacks.
constexpr double DEFAULT_TOLERANCE = 0.1;
// This and the timeout below repeat the start values of mMinQuality (35) and mMeasurementTimeout
// (1000 ms) in the class; change them together.
constexpr int DEFAULT_MIN_QUALITY = 35;
constexpr double DEFAULT_TIMEOUT_S = 1.0;

// Masks in unsigned arithmetic, so an id wider than a byte wraps: 261 (0x105) gives 5, and -1
// gives 255.
unsigned char lowByte(int value)
{
    return static_cast<unsigned char>(static_cast<unsigned int>(value) & 0xFFu);
}

// Seconds from a caller or a file as whole milliseconds, truncated toward
// zero. Negative times count as 0, times beyond the 64-bit range saturate,
// and NaN gives the fallback: no value reaches an undefined conversion.
std::uint64_t secondsToMilliseconds(double seconds, std::uint64_t fallback)
{
    if (std::isnan(seconds))
        return fallback;
    const double ms = seconds * 1000.0;
    if (ms <= 0.0)
        return 0;
    // UINT64_MAX has no exact double, so the limit is written as 2^64, which has one. Infinity
    // also ends here.
    if (ms >= 18446744073709551616.0) // 2^64
        return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

// Decimal text the way the C runtime's _wtoi reads it: leading white space
// and a sign allowed, stops at the first non-digit, 0 when nothing converts.
// Out-of-range numbers saturate instead of overflowing. whole tells whether
// the text was one number and nothing else (blanks around it aside).
int decimalPrefixToInt(const wxString& text, bool& whole)
{
    const wchar_t* p = text.wc_str();
    while (*p != L'\0' && std::iswspace(static_cast<wint_t>(*p)))
        ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-')
    {
        negative = *p == L'-';
        ++p;
    }
    long long value = 0;
    bool inRange = true;
    const wchar_t* digits = p;
    for (; *p >= L'0' && *p <= L'9'; ++p)
    {
        if (inRange)
            value = value * 10 + (*p - L'0');
        // The limit is INT_MAX + 1 so that the digits of -2147483648 still count as in range. Once
        // past it the loop only skips digits, so value stays small enough not to overflow.
        if (value > static_cast<long long>(INT_MAX) + 1)
            inRange = false;
    }
    const bool anyDigit = p != digits;
    while (*p != L'\0' && std::iswspace(static_cast<wint_t>(*p)))
        ++p;
    if (negative)
        value = -value;
    // Clamping also catches a positive 2147483648, which passed the digit loop: it becomes
    // 2147483647 and, as clamped differs from value, whole is false. "12ab" returns 12 with whole
    // false, " 12 " returns 12 with whole true.
    const long long clamped = std::clamp<long long>(value, INT_MIN, INT_MAX);
    whole = anyDigit && *p == L'\0' && inRange && clamped == value;
    return static_cast<int>(clamped);
}

// Hexadecimal digits only (the text after "0x"); 0 when the text is empty,
// holds anything else or does not fit an int.
int hexToInt(const wxString& digits)
{
    if (digits.empty())
        return 0;
    long long value = 0;
    for (const wchar_t* p = digits.wc_str(); *p != L'\0'; ++p)
    {
        int digit = 0;
        if (*p >= L'0' && *p <= L'9')
            digit = *p - L'0';
        else if (*p >= L'a' && *p <= L'f')
            digit = *p - L'a' + 10;
        else if (*p >= L'A' && *p <= L'F')
            digit = *p - L'A' + 10;
        else
            return 0;
        value = value * 16 + digit;
        // Checked after each digit, before the next multiplication: 7FFFFFFF passes, 80000000
        // gives 0, and a long run of digits cannot overflow the 64-bit value.
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(value);
}

// A device id: "0x" (lower-case x) and hexadecimal digits, else decimal.
// False when the text is not wholly such a number; the id is then what the
// conversion made of it.
bool deviceIdFromText(const String& text, int& id)
{
    const wxString& wx = text.wx();
    // The prefix must stand at the very start and in lower case. "0x1A" gives 26, while "0X1A"
    // takes the decimal path, which stops at the X and gives 0 with false.
    if (wx.StartsWith("0x"))
    {
        const wxString digits = wx.Mid(2);
        id = hexToInt(digits);
        // hexToInt() returns 0 both for a real zero and for bad text, so a zero counts only when
        // the digits are one or more 0 characters: "0x00" is accepted, "0x" and "0xZZ" are not.
        return id != 0 || (!digits.empty() && digits.find_first_not_of(L"0") == wxString::npos);
    }
    bool whole = false;
    id = decimalPrefixToInt(wx, whole);
    return whole;
}

// The CANopen start sequence for one unit: NMT "start remote node" for its
// node id, then an expedited one-byte SDO download of 0 to object 0x2002:00.
void sendUnitStart(Sensors::SensorManager* manager, int cuaId, int deviceId)
{
    _TGENERIC_CAN_FRAME frame;
    frame.extendedId = 0;
    frame.remoteRequest = 0;
    frame.dataLength = 8;

    frame.identifier = 0x000;
    std::fill(std::begin(frame.data), std::end(frame.data), 0);
    frame.data[0] = 0x01;
    frame.data[1] = lowByte(deviceId);
    manager->sendGenCanMsg(cuaId, &frame, false);

    // SDO requests go to 0x600 plus the node id, so unit 5 is addressed as 0x605. The mask keeps
    // the id within the 7 bits that CANopen allows.
    frame.identifier = 0x600 + (static_cast<std::uint32_t>(deviceId) & 0x7Fu);
    std::fill(std::begin(frame.data), std::end(frame.data), 0);
    // The command byte is followed by the object index, low byte first, so 0x2002 is sent as 02
    // 20. Sub-index and value are the zeros left by the fill.
    frame.data[0] = 0x2F;
    frame.data[1] = 0x02;
    frame.data[2] = 0x20;
    manager->sendGenCanMsg(cuaId, &frame, false);
}

// Operating with a warning counts as working, so a warning alone does not make onAutoUpdate()
// restart the units.
bool isComponentWorking(const Sensors::LKS70SensorComponent& component)
{
    const int state = component.getComponentStatus();
    return state == Sensors::LKS70_COMPONENT_OPERATIONAL || state == Sensors::LKS70_COMPONENT_OPERATIONAL_WARNING;
}

// True when `now` lies more than `span` ticks after `since`, without the sum
// overflowing for very long spans.
bool isMoreThanAfter(std::uint64_t now, std::uint64_t since, std::uint64_t span)
{
    // The first comparison keeps the unsigned difference from wrapping when since is later than
    // now. Exactly span ticks is not yet more.
    return now > since && now - since > span;
}

// One unit's entries of the readings record.
void storeUnitReading(Status status, double min, double max, unsigned char quality, LKS70TimedValue& valid,
                      LKS70TimedValue& statusOk, LKS70TimedValue& minEntry, LKS70TimedValue& maxEntry,
                      LKS70TimedValue& qualityEntry)
{
    // Both flags take the same value. The numbers of a failed reading become -1, which cannot be
    // confused with a quality of 0 to 255.
    const bool good = status == Status::LKS70_OK;
    valid.value.flag = good;
    statusOk.value.flag = good;
    minEntry.value.number = good ? min : -1.0;
    maxEntry.value.number = good ? max : -1.0;
    qualityEntry.value.number = good ? static_cast<double>(quality) : -1.0;
}

} // namespace

// Starting the activation clock at the present tick makes onAutoUpdate() wait before its first
// start frames; a start value of 0 would look like a long-past activation.
LKS70SensorNode::LKS70SensorNode(iNode* parent, String const& name)
    : ExtensionSensorNode(parent, name), mLastActivationTick(Sensors::SensorManager::getTickCount())
{
    mClassPath = "CoreUnit.iNode.SensorNode.ExtensionSensorNode.LKS70SensorNode";
}

LKS70SensorNode::~LKS70SensorNode()
{
    // A periodic call must not reach this node's members once they are going.
    unregisterAutoUpdater();
}

// Stores the value unchecked, like setDifferenceTolerance(); it is readAttributes() that refuses
// negative tolerances. With a negative or NaN tolerance no reading of the pair passes the checks
// in isValuesInTolerance().
void LKS70SensorNode::setMinMaxTolerance(double tolerance)
{
    mMinMaxTolerance = tolerance;
}

void LKS70SensorNode::setDifferenceTolerance(double tolerance)
{
    mDifferenceTolerance = tolerance;
}

void LKS70SensorNode::setMinQuality(unsigned char quality)
{
    mMinQuality = quality;
}

// NaN keeps the current timeout, a negative time gives 0, and fractions of a millisecond are cut
// off.
void LKS70SensorNode::setMeasurementTimeout(double seconds)
{
    mMeasurementTimeout = secondsToMilliseconds(seconds, mMeasurementTimeout);
}

// onInit() sets 1000, so a value given before it is overwritten.
void LKS70SensorNode::setSensorActivationInterval(unsigned long long interval)
{
    mSensorActivationInterval = interval;
}

unsigned long long LKS70SensorNode::getSensorActivationInterval()
{
    return mSensorActivationInterval;
}

// Judges the copy that Update() fetched last, so the answer is as old as that refresh. The same
// goes for the master.
bool LKS70SensorNode::isSlaveComponentStatusOk()
{
    return isComponentWorking(mSlaveComponent);
}

bool LKS70SensorNode::isMasterComponentStatusOk()
{
    return isComponentWorking(mMasterComponent);
}

bool LKS70SensorNode::isRVQ4000Unit()
{
    return mIsRVQ4000Unit;
}

// Stamps the tick before sending, and both waits in onAutoUpdate() count from that stamp: the
// recovery interval and the ten intervals before the initial activation. Each unit is addressed on
// the adapter that its own copy reports.
void LKS70SensorNode::sendSensorActivation()
{
    mLastActivationTick = Sensors::SensorManager::getTickCount();
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    sendUnitStart(manager, mMasterComponent.GetCUAID(), mMasterID);
    sendUnitStart(manager, mSlaveComponent.GetCUAID(), mSlaveID);
}

// Clears status and distance first, so that a failed evaluation does not leave an old value. For a
// pair both units are read even when the master fails, and a master failure wins over a slave
// failure as the reported status. Only two good readings reach isValuesInTolerance(), so its
// hold-over does not bridge a unit that delivers no reading.
bool LKS70SensorNode::updateMeasurementDistance(bool rvq4000)
{
    mLastStatus = Status::LKS70_NONE;
    mMeasurementDistance = 0.0;
    LKS70Data data;
    if (rvq4000)
    {
        mLastStatus = getDistance(LKS70_SENSOR_RVQ4000, data);
        return checkRvq4000QualityValues(data);
    }
    const Status master = getDistance(LKS70_SENSOR_MASTER, data);
    const Status slave = getDistance(LKS70_SENSOR_SLAVE, data);
    if (master == Status::LKS70_OK && slave == Status::LKS70_OK)
        return isValuesInTolerance(data);
    mLastStatus = master != Status::LKS70_OK ? master : slave;
    // A unit without a good reading leaves no distance, so none may be reported as ok.
    mDistanceOk = false;
    return false;
}

Sensors::ELKS70STATUS LKS70SensorNode::getDistance(ELKS70SensorType type, LKS70Data& data)
{
    switch (type)
    {
    case LKS70_SENSOR_RVQ4000:
        return getDistanceFromRvq4000(data);
    case LKS70_SENSOR_MASTER:
        return getDistanceFromMaster(data);
    case LKS70_SENSOR_SLAVE:
        return getDistanceFromSlave(data);
    }
    // Reached only for a number outside the three sources; data is then left untouched.
    return Status::LKS70_NONE;
}

Sensors::ELKS70STATUS LKS70SensorNode::GetLastStatus()
{
    return mLastStatus;
}

Sensors::ELKS70STATUS LKS70SensorNode::getDistanceFromRvq4000(LKS70Data& data)
{
    return mRvq4000Unit.getDistance(data.masterMin, data.masterMax, data.masterQuality, data.slaveMin, data.slaveMax,
                                    data.slaveQuality);
}

Sensors::ELKS70STATUS LKS70SensorNode::getDistanceFromMaster(LKS70Data& data)
{
    return mMasterComponent.getDistance(data.masterMin, data.masterMax, data.masterQuality);
}

Sensors::ELKS70STATUS LKS70SensorNode::getDistanceFromSlave(LKS70Data& data)
{
    return mSlaveComponent.getDistance(data.slaveMin, data.slaveMax, data.slaveQuality);
}

bool LKS70SensorNode::GetIsDistanceOk()
{
    return mDistanceOk;
}

bool LKS70SensorNode::Update()
{
    mActive = true;
    const std::uint64_t now = Sensors::SensorManager::getTickCount();
    // With a refresh at tick 1000, calls up to 1009 return here and 1010 refreshes again. The
    // stored distance and mOk stay as the last evaluation left them, so a caller that needs the
    // verdict reads mOk, as hasPosition() does.
    if (mLastRefreshTick + REFRESH_INTERVAL_MS > now)
        return true;

    const bool rvq4000 = isRVQ4000Unit();
    if (rvq4000)
    {
        if (mSensorID > 0)
        {
            // Only the pair's own adapter: the same id may name a unit on another bus.
            mRvq4000Unit = Sensors::SensorManager::getInstance()->getLKS70Sensor(lowByte(mSensorID), mPairCUAID);
            setSensorPtr(&mRvq4000Unit);
            // Stamped only after a fetch: while mSensorID is 0 or less, this branch leaves the
            // tick alone and evaluates the unit as it stands.
            mLastRefreshTick = now;
        }
    }
    else if (mMasterID != 0 && mSlaveID != 0)
    {
        Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
        mMasterComponent = manager->getLKS70SensorComponent(lowByte(mMasterID), mPairCUAID);
        setSensorPtr(&mMasterComponent);
        mSlaveComponent = manager->getLKS70SensorComponent(lowByte(mSlaveID), mPairCUAID);
        mLastRefreshTick = now;
    }
    mOk = updateMeasurementDistance(rvq4000);
    return mOk;
}

void LKS70SensorNode::readAttributes()
{
    ExtensionSensorNode::readAttributes();
    mMasterID = readDeviceId("masterid");
    mSlaveID = readDeviceId("slaveid");
    mPairCUAID = getIntAttribute("cuaid", -1);
    mMinMaxTolerance = readTolerance("tolerance_minmax");
    mDifferenceTolerance = readTolerance("tolerance_difference");
    // Qualities are 0 to 255. A limit outside that range is refused rather
    // than wrapped or clamped: -1 or 256 would switch the check off or make
    // it fail every reading.
    const int quality = getIntAttribute("tolerance_quality", DEFAULT_MIN_QUALITY);
    mMinQuality = DEFAULT_MIN_QUALITY;
    if (quality >= 0 && quality <= 255)
        mMinQuality = static_cast<unsigned char>(quality);
    else
        reportAttributeFallback("tolerance_quality", getAttribute("tolerance_quality", ""), "a quality from 0 to 255",
                                Convert::IntegerToString(DEFAULT_MIN_QUALITY));
    const double timeout = getDoubleAttribute("measurement_timeout", DEFAULT_TIMEOUT_S);
    mMeasurementTimeout = secondsToMilliseconds(DEFAULT_TIMEOUT_S, 0);
    // NaN fails the comparison and falls back as well. 0 is accepted and in effect turns the
    // hold-over off, since only an evaluation within the same tick could still use it.
    if (timeout >= 0.0 && timeout * 1000.0 < 18446744073709551616.0)
        mMeasurementTimeout = secondsToMilliseconds(timeout, mMeasurementTimeout);
    else
        reportAttributeFallback("measurement_timeout", getAttribute("measurement_timeout", ""),
                                "a time of 0 seconds or more", Convert::DoubleToString(DEFAULT_TIMEOUT_S, 9));
    // Must follow both id reads. Only two non-zero ids make a pair; with one id missing, or one
    // that reads as 0, the node works as an RVQ4000 unit and uses mSensorID.
    mIsRVQ4000Unit = !(mMasterID != 0 && mSlaveID != 0);
}

// A text that is only partly a number is reported, but its converted part is still used: "12ab"
// gives 12. An absent attribute gives 0 without a report.
int LKS70SensorNode::readDeviceId(const char* name) const
{
    if (!hasAttribute(String(name)))
        return 0;
    const String text = getAttribute(name, "");
    int id = 0;
    if (!deviceIdFromText(text, id))
        reportAttributeFallback(name, text, "a device id (decimal, or hexadecimal after 0x)",
                                Convert::IntegerToString(id));
    return id;
}

double LKS70SensorNode::readTolerance(const char* name) const
{
    const double tolerance = getDoubleAttribute(name, DEFAULT_TOLERANCE);
    // NaN fails this comparison too and gets the default.
    if (tolerance >= 0.0)
        return tolerance;
    // A negative tolerance would fail every reading.
    reportAttributeFallback(name, getAttribute(name, ""), "a tolerance of 0 or more",
                            Convert::DoubleToString(DEFAULT_TOLERANCE, 9));
    return DEFAULT_TOLERANCE;
}

void LKS70SensorNode::writeAttributes()
{
    // The sensor's own settings are configuration only and are not saved.
    ExtensionSensorNode::writeAttributes();
}

void LKS70SensorNode::onInit()
{
    setSensorActivationInterval(1000);
}

// Deals with failing units first and returns, so the initial activation is reached only while both
// units work. It judges the copies left by the last Update().
void LKS70SensorNode::onAutoUpdate(double elapsedSeconds)
{
    (void)elapsedSeconds;
    if (!getIsSensorActive())
        return;
    // An RVQ4000 unit starts by itself.
    if (isRVQ4000Unit())
        return;

    const bool slaveOk = isSlaveComponentStatusOk();
    const bool masterOk = isMasterComponentStatusOk();
    const std::uint64_t now = Sensors::SensorManager::getTickCount();
    const std::uint64_t interval = getSensorActivationInterval();

    if (!slaveOk || !masterOk)
    {
        // Limits recovery to one restart per interval: with an interval of 1000 and the last
        // activation at 5000, tick 6000 still waits and 6001 sends.
        if (!isMoreThanAfter(now, mLastActivationTick, interval))
            return;
        std::string message;
        if (!slaveOk)
            message += "LKS70 Slave component is not OK. ";
        if (!masterOk)
            message += "LKS70 Master component is not OK.";
        message += " : Send init msg";
        {
            ZyLog::Streamer record(3, __LINE__, __FILE__, "onAutoUpdate");
            record << message;
        }
        // Restarts both units even if only one failed, and moves the activation tick, which also
        // postpones the initial activation.
        sendSensorActivation();
        return;
    }

    // Ten intervals as a 64-bit product; an interval so long that the product
    // does not fit can never have passed.
    if (mInitialActivationSent || interval > UINT64_MAX / INITIAL_ACTIVATION_INTERVALS)
        return;
    // At the 1000 ms interval from onInit() this lets the message out once more than 10000 ms have
    // passed since the last activation.
    if (!isMoreThanAfter(now, mLastActivationTick, interval * INITIAL_ACTIVATION_INTERVALS))
        return;
    {
        ZyLog::Streamer record(2, __LINE__, __FILE__, "onAutoUpdate");
        record << "Send LKS70 initial activation message";
    }
    // Not cleared anywhere in this class, so later activations come from the recovery branch or
    // from direct calls.
    mInitialActivationSent = true;
    sendSensorActivation();
}

unsigned int LKS70SensorNode::getErrorCount() const
{
    // Saturates: a wrapped sum would report a failing pair as nearly error-free.
    const std::uint64_t sum = std::uint64_t{mMasterComponent.GetErrorCount()} + mSlaveComponent.GetErrorCount();
    return static_cast<unsigned int>(std::min<std::uint64_t>(sum, UINT_MAX));
}

String LKS70SensorNode::getStatusMessage()
{
    String text;
    if (isRVQ4000Unit())
    {
        text = String(mRvq4000Unit.getStatus());
    }
    else
    {
        text = String::format(L"%i (%s) / %s", mSensorID, L"Master", mMasterComponent.getStatus().wc_str());
        text += String::format(L"\n%i (%s) / %s", mSensorID, L"Slave", mSlaveComponent.getStatus().wc_str());
    }
    text += String(L"\nLKS-70 Error: ");
    text += String(Sensors::LKS70Sensor::getLKS70Status(mLastStatus));
    return text;
}

// The larger time is taken so that one silent unit shows even while the other still sends: 250 ms
// and 1200 ms give 1.2 s.
float LKS70SensorNode::getElapsedTimeFromLastMessage() const
{
    const std::uint32_t elapsed = std::max(mMasterComponent.getElapsedTimeFromLastMessage(),
                                           mSlaveComponent.getElapsedTimeFromLastMessage());
    return static_cast<float>(static_cast<double>(elapsed) * 0.001);
}

// The ten columns must keep the order in which getSensorLoggingData() writes them. Ids 5 and 6
// give "5_lks70_master_status" first and "5_6_lks70_distance_valid" last. The columns named
// slave_master_min and slave_master_max take the slave's own minimum and maximum.
String LKS70SensorNode::getSensorLoggingHeader() const
{
    const String m = String::format(L"%i_", mMasterID);
    const String s = String::format(L"%i_", mSlaveID);
    String header;
    header += m + "lks70_master_status;";
    header += m + "lks70_master_min;";
    header += m + "lks70_master_max;";
    header += m + "lks70_master_quality;";
    header += s + "lks70_slave_status;";
    header += s + "lks70_slave_master_min;";
    header += s + "lks70_slave_master_max;";
    header += s + "lks70_slave_quality;";
    header += m + s + "lks70_distance;";
    header += m + s + "lks70_distance_valid";
    return header;
}

String LKS70SensorNode::getSensorLoggingData()
{
    const LKS70SensorValues* values = getSensorValues();
    // For a pair, a unit without a good reading prints as 0;-1.000000;-1.000000;-1.000000; so the
    // column count stays the same.
    String row = String::format(L"%d;%lf;%lf;%lf;", values->masterStatusOk.value.flag ? 1 : 0,
                                values->masterMin.value.number, values->masterMax.value.number,
                                values->masterQuality.value.number);
    row += String::format(L"%d;%lf;%lf;%lf;", values->slaveStatusOk.value.flag ? 1 : 0, values->slaveMin.value.number,
                          values->slaveMax.value.number, values->slaveQuality.value.number);
    row += String::format(L"%lf", values->distance);
    row += String(values->distanceValid ? ";1" : ";0");
    return row;
}

// For a pair the returned record is a member of this node and is overwritten by the next call. Its
// distanceValid is judged here separately: the min/max spread and the hold-over play no part, so
// it can differ from GetIsDistanceOk().
LKS70SensorValues* LKS70SensorNode::getSensorValues()
{
    Update();
    if (isRVQ4000Unit())
        return mRvq4000Unit.getSensorValues();

    const std::uint64_t now = Convert::GetTickCount();
    // Defined start values: what a reading leaves behind when it fails is the library's business.
    double masterMin = -1.0, masterMax = -1.0, slaveMin = -1.0, slaveMax = -1.0;
    unsigned char masterQuality = 0, slaveQuality = 0;
    const Status master = mMasterComponent.getDistance(masterMin, masterMax, masterQuality);
    const Status slave = mSlaveComponent.getDistance(slaveMin, slaveMax, slaveQuality);

    LKS70SensorValues& v = mSensorValues;
    storeUnitReading(master, masterMin, masterMax, masterQuality, v.masterValid, v.masterStatusOk, v.masterMin,
                     v.masterMax, v.masterQuality);
    storeUnitReading(slave, slaveMin, slaveMax, slaveQuality, v.slaveValid, v.slaveStatusOk, v.slaveMin, v.slaveMax,
                     v.slaveQuality);
    for (LKS70TimedValue* entry : {&v.masterValid, &v.masterStatusOk, &v.masterMin, &v.masterMax, &v.masterQuality,
                                   &v.slaveValid, &v.slaveStatusOk, &v.slaveMin, &v.slaveMax, &v.slaveQuality})
        entry->tick = now;

    const double masterMean = (masterMax + masterMin) / 2.0;
    const double slaveMean = (slaveMax + slaveMin) / 2.0;
    // A distance from a failed reading, or a NaN one, is never reported as valid.
    const bool ok = master == Status::LKS70_OK && slave == Status::LKS70_OK &&
                    std::fabs(masterMean - slaveMean) <= mDifferenceTolerance && slaveQuality >= mMinQuality &&
                    masterQuality >= mMinQuality;
    // Computed even when ok is false, so readers must check distanceValid before using it.
    v.distance = (masterMean + slaveMean) / 2.0;
    v.distanceValid = ok;
    return &v;
}

// Asking for a position drives the measurement: it runs Update() and then returns the stored
// verdict, because Update() answers true inside the refresh interval without evaluating.
bool LKS70SensorNode::hasPosition(ValueKey key)
{
    (void)key;
    Update();
    return mOk;
}

bool LKS70SensorNode::isPositionConfigured(ValueKey key)
{
    (void)key;
    return true;
}

// The sensor measures only a length. From here to isGravitationVectorConfigured() the getters
// return fixed neutral values and the has and isConfigured methods answer false, so callers should
// ask those before using a value.
Quat LKS70SensorNode::getOrientation(ValueKey key)
{
    (void)key;
    return Quat(1.0, 0.0, 0.0, 0.0);
}

bool LKS70SensorNode::hasOrientation(ValueKey key)
{
    (void)key;
    return false;
}

bool LKS70SensorNode::isOrientationConfigured(ValueKey key)
{
    (void)key;
    return false;
}

Vector3d LKS70SensorNode::getScale(ValueKey key)
{
    (void)key;
    return Vector3d(1.0, 1.0, 1.0, false);
}

bool LKS70SensorNode::hasScale(ValueKey key)
{
    (void)key;
    return false;
}

bool LKS70SensorNode::isScaleConfigured(ValueKey key)
{
    (void)key;
    return false;
}

double LKS70SensorNode::getHeading(ValueKey key)
{
    (void)key;
    return 0.0;
}

bool LKS70SensorNode::hasHeading(ValueKey key)
{
    (void)key;
    return false;
}

bool LKS70SensorNode::isHeadingConfigured(ValueKey key)
{
    (void)key;
    return false;
}

Vector3d LKS70SensorNode::getVelocity(ValueKey key)
{
    (void)key;
    return Vector3d(0.0, 0.0, 0.0, false);
}

bool LKS70SensorNode::hasVelocity(ValueKey key)
{
    (void)key;
    return false;
}

bool LKS70SensorNode::isVelocityConfigured(ValueKey key)
{
    (void)key;
    return false;
}

Vector3d LKS70SensorNode::getGravitationVector(ValueKey key)
{
    (void)key;
    return Vector3d(0.0, 0.0, 0.0, false);
}

// Follows hasOrientation(), so a derived class that overrides that one changes this answer with
// it.
bool LKS70SensorNode::hasGravitationVector(ValueKey key)
{
    return hasOrientation(key);
}

bool LKS70SensorNode::isGravitationVectorConfigured(ValueKey key)
{
    (void)key;
    return false;
}

double LKS70SensorNode::getMinMaxTolerance() const
{
    return mMinMaxTolerance;
}

double LKS70SensorNode::getDifferenceTolerance() const
{
    return mDifferenceTolerance;
}

unsigned char LKS70SensorNode::getMinQuality() const
{
    return mMinQuality;
}

double LKS70SensorNode::getMeasurementTimeout() const
{
    return static_cast<double>(mMeasurementTimeout) * 0.001;
}

int LKS70SensorNode::getMasterID() const
{
    return mMasterID;
}

int LKS70SensorNode::getSlaveID() const
{
    return mSlaveID;
}

// Takes the status from mLastStatus, not from data, so the caller must store the status of this
// reading first, as updateMeasurementDistance() does. On failure the distance is left alone and
// stays at the 0.0 set there.
bool LKS70SensorNode::checkRvq4000QualityValues(LKS70Data const& data)
{
    if (mLastStatus != Status::LKS70_OK)
        return false;
    // Strictly above: with a minimum of 35, a quality of 35 fails here, while the pair check
    // accepts it.
    if (data.slaveQuality > mMinQuality && data.masterQuality > mMinQuality)
    {
        const double raw = (((data.masterMin + data.masterMax) + data.slaveMin) + data.slaveMax) / 4.0;
        // The qualities are all this check looks at; a NaN or infinite channel
        // must still not come out as a valid distance.
        if (!std::isfinite(raw))
        {
            mLastStatus = Status::LKS70_MEASUREMENT_ERROR;
            return false;
        }
        mRawDistance = raw;
        mMeasurementDistance = applyDebugScaleToValue(mRawDistance);
        return true;
    }
    mLastStatus = Status::LKS70_QUALITY_TOO_LOW;
    return false;
}

bool LKS70SensorNode::isValuesInTolerance(LKS70Data const& data)
{
    mDistanceOk = true;
    const double masterMean = (data.masterMax + data.masterMin) / 2.0;
    const double slaveMean = (data.slaveMax + data.slaveMin) / 2.0;

    // Written as "not within", so that a NaN reading fails instead of passing.
    Status failure = Status::LKS70_NONE;
    if (!(std::fabs(data.masterMax - data.masterMin) <= mMinMaxTolerance))
        failure = Status::LKS70_MASTER_VALUE_OUT_OF_TOLERANCE;
    else if (!(std::fabs(data.slaveMin - data.slaveMax) <= mMinMaxTolerance))
        failure = Status::LKS70_SLAVE_VALUE_OUT_OF_TOLERANCE;
    else if (!(std::fabs(masterMean - slaveMean) <= mDifferenceTolerance))
        failure = Status::LKS70_MASTER_SLAVE_DIFFERENCE_OUT_OF_TOLERANCE;
    else if (data.slaveQuality < mMinQuality || data.masterQuality < mMinQuality)
        failure = Status::LKS70_QUALITY_TOO_LOW;
    if (failure != Status::LKS70_NONE)
    {
        mLastStatus = failure;
        mDistanceOk = false;
    }

    const std::uint64_t now = Sensors::SensorManager::getTickCount();
    // After a failed check the last good distance may stand in. With the last valid tick at 10000
    // and a timeout of 1000, tick 11000 still holds it and 11001 gives 0.0. Testing for now at or
    // before the valid tick keeps the unsigned subtraction from wrapping.
    if (GetIsDistanceOk())
    {
        // Moves only on a real pass; if holding moved it too, the hold would not run out.
        mLastValidTick = now;
        mHasPassed = true;
        mRawDistance = (masterMean + slaveMean) / 2.0;
        // mRawDistance stays unscaled, so the hold branch can scale it afresh without applying the
        // scale twice.
        mMeasurementDistance = applyDebugScaleToValue(mRawDistance);
    }
    else if (mHasPassed && (now <= mLastValidTick || now - mLastValidTick <= mMeasurementTimeout))
    {
        // Within the timeout after the last good evaluation: hold its distance.
        mMeasurementDistance = applyDebugScaleToValue(mRawDistance);
        // Replaces the failure status set above, so that a held distance does not report the
        // failed check.
        mLastStatus = Status::LKS70_OK;
        mDistanceOk = true;
    }
    else
    {
        // The failure status from the checks stays in mLastStatus and tells why there is no
        // distance.
        mMeasurementDistance = 0.0;
        mDistanceOk = false;
    }
    return mDistanceOk;
}

} // namespace CoreUnit
