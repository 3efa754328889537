#pragma once

#include "core/iNodeFactory.h"

class TiXmlElement;

namespace test_CoreUnit {

// Builds CoreUnit::test_LKS70SensorNode for the node type "test_LKS70SensorNode".
class test_LKS70NodeFactory : public CoreUnit::iNodeFactory
{
public:
    test_LKS70NodeFactory(CoreUnit::iNode* parent, CoreUnit::String const& name);
    ~test_LKS70NodeFactory() override;

    // The node is named after its type; the element is not read.
    CoreUnit::iNode* Create(CoreUnit::String const& type, TiXmlElement* element, CoreUnit::iNode* parent) override;
};

} // namespace test_CoreUnit
