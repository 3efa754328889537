/*
 * Registers one node type under the factory name "TestNodes" and creates a sensor test double when
 * asked for it.
 */
#include "test_LKS70NodeFactory.h"

#include "test_LKS70SensorNode.h"

namespace test_CoreUnit {

namespace {
// Registration and the comparison in Create share this constant, so the two cannot drift apart; a
// different type yields a null pointer.
const CoreUnit::String NODE_TYPE("test_LKS70SensorNode");
}

test_LKS70NodeFactory::test_LKS70NodeFactory(CoreUnit::iNode* parent, CoreUnit::String const& name)
    : CoreUnit::iNodeFactory(parent, name)
{
    setName("TestNodes");
    Register(NODE_TYPE);
    RegisterElements();
}

test_LKS70NodeFactory::~test_LKS70NodeFactory() = default;

CoreUnit::iNode* test_LKS70NodeFactory::Create(CoreUnit::String const& type, TiXmlElement* element,
                                               CoreUnit::iNode* parent)
{
    (void)element;
    if (type == NODE_TYPE)
        return new CoreUnit::test_LKS70SensorNode(parent, type);
    return nullptr;
}

} // namespace test_CoreUnit
