#pragma once

#include "core/Core.h"

namespace HarnessSupport {

// Builds the plug-in's real node classes ("LKS70SensorNode",
// "QuiloCommProtocolNode") by type name in a booted tree, for runs that use no
// doubles. Hand it to CoreBoot::addNodeFactory before Boot.
class PluginNodeFactory : public CoreUnit::iNodeFactory
{
public:
    PluginNodeFactory();
    CoreUnit::iNode* Create(const CoreUnit::String& type, TiXmlElement* element, CoreUnit::iNode* parent) override;
};

} // namespace HarnessSupport
