/*
 * Registers two plug-in type names with the factory base and builds the matching real node when
 * one is asked for by name.
 */
#include "PluginNodeFactory.h"

#include "LKS70SensorNode.h"
#include "QuiloCommProtocolNode.h"

namespace HarnessSupport {

PluginNodeFactory::PluginNodeFactory() : iNodeFactory(nullptr, "plugin")
{
    Register("LKS70SensorNode");
    Register("QuiloCommProtocolNode");
    RegisterElements();
}

CoreUnit::iNode* PluginNodeFactory::Create(const CoreUnit::String& type, TiXmlElement*, CoreUnit::iNode* parent)
{
    if (type == CoreUnit::String("LKS70SensorNode"))
        return new CoreUnit::LKS70SensorNode(parent, type);
    if (type == CoreUnit::String("QuiloCommProtocolNode"))
        return new CoreUnit::QuiloCommProtocolNode(parent, type);
    // A name other than the two above yields no node.
    return nullptr;
}

} // namespace HarnessSupport
