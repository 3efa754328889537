#pragma once

#include "SensorNode.h"

#include "zysensors/QuiloCommProtocol.h"
#include "zysensors/QuiloValue.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <vector>

namespace CoreUnit {

// Interval with which the node registers at the framework's auto-updater, seconds.
constexpr double QUILO_PROTOCOL_AUTO_UPDATE_INTERVAL = 0.02;

// The drilling controller on the CAN bus. Exchanges numbered protocol values with
// it as 8-byte messages: a catalogue of outgoing values sent cyclically or when a
// command triggers them, per-value acknowledgement handshakes, two-stage commands,
// and the controller's values copied in from the driver library on every cycle.
//
// Takes no lock: the auto-update cycle and the application's commands and getters
// share the value tables and must not run at the same time on one node.
class QuiloCommProtocolNode : public SensorNode
{
public:
    QuiloCommProtocolNode(iNode* parent, String const& name);
    ~QuiloCommProtocolNode() override;

    void readAttributes() override;
    void writeAttributes() override;
    void onAutoUpdate(double elapsedSeconds) override;
    void onInit() override;
    // Registers the auto-updater, then refreshes the incoming table from the driver
    // at most every 20 ms. False without "device_id", or without a positive "id".
    bool Update() override;

    virtual String getLastStatusInfo();
    // Advances the command by one step; call again while the result is
    // COMMAND_SENT_OK_NOT_FINISHED or COMMAND_SENT_OK_WAITING_FOR_ACK.
    virtual QuiloProtocol::ReturnValue SendCommand(QuiloProtocol::QUILOCommand const& command);
    // One step of the request or command exchange of one value.
    virtual QuiloProtocol::ReturnValue HandleHandshake(unsigned char valueNo);
    virtual void updateValuesSetPlannedHole(double depthVertical, double yaw, double angleY, double lat, double lon,
                                            double alt, double length, double latKm, double lonKm);
    virtual void updateValuesCyclicWithoutAck(double lat, double lon, double alt, double latKm, double lonKm,
                                              double yaw, double angleY, double depthVertical);
    virtual void updateValuesGPSinfo(double yaw, double longitude, double latitude, double altitude,
                                     double satellites, double dilution);
    // The type code for a few value numbers, -1 for all others.
    virtual int GetQuiloTypeByQuiloValueNo(unsigned char valueNo);
    // The value's name text; empty for an unnamed or unregistered number.
    virtual String QuiloValueNoToWXString(unsigned char valueNo);
    // Ends every exchange of both tables.
    virtual void ResetValues();
    virtual bool GetIsDrillingDepthZeroed();
    // The controller's drilling length (incoming value 40).
    virtual double GetKorvexLength();
    virtual bool GetIsKorvexLengthValid();
    virtual double GetSaveHoleLevel();

    // A catalogue value as it travels on the wire, for tools that describe the
    // frames (the signal database).
    struct WireValue
    {
        unsigned char number;
        const char* name; // null: the value has no name text
        unsigned short type;
        unsigned short payloadLength;
        int interval; // ms; QUILO_INTERVAL_NONE: sent only when triggered
        bool acknowledged;   // the controller acknowledges it
        bool fromController; // the controller sends it too
        double wireScale;    // wire units per physical unit
        const char* unit;    // of the physical value; empty for counts and flags
        const char* codeName; // its QUILO_VALUE_ constant without the prefix; null when unknown
    };
    // In the order the values are registered.
    static std::vector<WireValue> wireCatalogue();

    // Fills the outgoing table with the catalogue, replacing registered entries.
    void registerQuiloValues();
    void initValues();
    // Encodes the record's value by its type code into payload[0..3] and sets the
    // payload length (0 for a type code without an encoding).
    void ValueToBuffer(unsigned char* payload, unsigned char* length, QuiloProtocol::QuiloValue& value);
    // Builds the 8-byte message of an outgoing record, marks it sent and hands it
    // to the driver.
    void ConstructDataAndSend(QuiloProtocol::QuiloValue& value);
    // Sends every outgoing value that is due, the heartbeat ahead of the others.
    int SendValues();

protected:
    Sensors::QuiloCommProtocol mProtocol;
    std::uint64_t mLastUpdateTick = 0;
    double mAutoUpdateInterval = QUILO_PROTOCOL_AUTO_UPDATE_INTERVAL;
    std::int32_t mDeviceId = 1;
    QuiloProtocol::QuiloValueMap mQuiloValuesIn;
    QuiloProtocol::QuiloValueMap mQuiloValuesOut;
    std::int32_t mStartDrillCmdState = QuiloProtocol::COMMAND_STATE_FIRST;
    double mPlannedHoleLength = 0.0;
    double mPlannedHoleYaw = 0.0;
    double mPlannedHoleAngleY = 0.0;
    double mSaveHoleLevel = 0.0;
    std::uint64_t mStageOneStartTick = 0;
    std::int32_t mAckTimeout = 500;

private:
    // An integer attribute as last converted, kept with the text it came from.
    struct ParsedInteger
    {
        wxString raw;
        int value = 0;
        bool valid = false;

        int parse(const String& text);
    };

    const String* findAttributeText(const char* key) const;
    QuiloProtocol::ReturnValue sendStartDrill(bool targetUpdate, std::uint64_t now);
    // Null for a number that is not registered: no record is made up for it.
    QuiloProtocol::QuiloValue* findOutgoing(unsigned char valueNo);
    void setOutgoingValue(unsigned char valueNo, double value);
    void restartValue(unsigned char valueNo);
    // A command value whose last exchange was refused or timed out is restarted
    // before its next step: left as it is, its record stays marked as sent and the
    // refresh keeps bringing the old acknowledgement back, so it never goes out again.
    void restartIfEnded(unsigned char valueNo);
    QuiloProtocol::ReturnValue noteResult(unsigned char valueNo, QuiloProtocol::ReturnValue result);

    // Command values whose last exchange ended refused or timed out.
    std::bitset<256> mEndedExchanges;
    // Stage 1 was refused: the next start or target update begins it afresh.
    bool mStageOneRefused = false;

    // Ids of received values, shared by every protocol node of the process.
    ParsedInteger mDeviceIdAttribute;
    ParsedInteger mIdAttribute;

    static std::atomic<std::uint64_t> sNextReceivedId;
};

} // namespace CoreUnit
