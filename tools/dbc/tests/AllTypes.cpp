// A database with one value per encodable type code (the catalogue has no signed
// 8-bit and no unsigned 32-bit value), numbered 100 + code, for device 1.
#include "DbcWriter.h"

#include "zysensors/QuiloValue.h"

#include <cstdio>

int main()
{
    std::vector<CoreUnit::QuiloCommProtocolNode::WireValue> catalogue;
    for (unsigned short code = 0; code < 16; ++code)
        if (const unsigned short length = QuiloProtocol::QuiloPayloadLength(code))
            catalogue.push_back({static_cast<unsigned char>(100 + code), nullptr, code, length,
                                 QuiloProtocol::QUILO_INTERVAL_NONE, true, false, 1.0, "", nullptr});
    std::fputs(QuiloDbc::writeDbc({{1}, {}}, catalogue, "every type code").c_str(), stdout);
    return 0;
}
