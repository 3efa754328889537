#pragma once

#include "QuiloCommProtocolNode.h"

namespace CoreUnit {

// The protocol node without framework or driver: no attribute loading, no refresh
// from the driver and no cyclic send. The suites play the controller by writing
// the value tables directly.
class HelperQuiloCommProtocolNode : public QuiloCommProtocolNode
{
public:
    HelperQuiloCommProtocolNode(iNode* parent, String const& name);
    ~HelperQuiloCommProtocolNode() override;

    void readAttributes() override;
    void writeAttributes() override;
    void onAutoUpdate(double elapsedSeconds) override;
    bool Update() override;
    String getLastStatusInfo() override;

    void TestSetValueToQuiloValuesIn(unsigned char valueNo, double value);
    void TestSetTickToQuiloValuesIn(unsigned char valueNo, unsigned long long tick);
    void TestSetLifetimeTickToQuiloValuesIn(unsigned char valueNo, long long lifetime);
    int TestGetQuiloValuesOutInterval(unsigned char valueNo);
    QuiloProtocol::QuiloValueMap& editQuiloValuesIn();
    QuiloProtocol::QuiloValueMap& editQuiloValuesOut();
    std::int32_t& getStartDrillCmdState();
};

} // namespace CoreUnit
