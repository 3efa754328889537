/*
 * Holds a list of type names and builds plain nodes for them while its elements are registered.
 * Unregistering keeps the list, so registering again restores the same types.
 */
#include "core/iNodeFactory.h"

#include <algorithm>

namespace CoreUnit {

iNodeFactory::iNodeFactory(iNode* parent, const String& name) : iNode(parent, name)
{
    mClassPath = "CoreUnit.iNode.iNodeFactory";
}

void iNodeFactory::Register(const String& type)
{
    if (std::find(mTypes.begin(), mTypes.end(), type) == mTypes.end())
        mTypes.push_back(type);
}

void iNodeFactory::RegisterElements()
{
    mElementsRegistered = true;
}

void iNodeFactory::UnregisterElements()
{
    mElementsRegistered = false;
}

bool iNodeFactory::builds(const String& type) const
{
    return mElementsRegistered && std::find(mTypes.begin(), mTypes.end(), type) != mTypes.end();
}

iNode* iNodeFactory::Create(const String& type, TiXmlElement* element, iNode* parent)
{
    (void)element;
    if (!builds(type))
        return nullptr;
    // The constructor files the node under parent, so the caller receives it already in the tree.
    return new iNode(parent, type);
}

bool iNodeFactory::Read(TiXmlElement* element)
{
    (void)element;
    return true;
}

void iNodeFactory::Destroy(iNode* node)
{
    if (!node)
        return;
    // Going through the parent keeps the index correct and delays destruction while this thread
    // holds the write lock.
    if (iNode* parent = node->getParent())
        parent->deleteChild(node);
    else
        delete node;
}

bool iNodeFactory::Execute(const String& command)
{
    (void)command;
    return false;
}

void iNodeFactory::destroy()
{
    delete this;
}

} // namespace CoreUnit
