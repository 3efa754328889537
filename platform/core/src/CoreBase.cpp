/*
 * Implements the root of the node tree, which owns the factories added to it and finds the one for
 * a given type. The search runs from the latest added factory to the earliest, so a later one
 * overrides an earlier one, and falls back to a plain-node factory shared by all roots.
 */
#include "core/CoreBase.h"

namespace CoreUnit {

namespace {

// Builds plain nodes; every tree can hold them.
class PlainNodeFactory : public iNodeFactory
{
public:
    PlainNodeFactory() : iNodeFactory(nullptr, "CoreNodes")
    {
        Register("node");
        RegisterElements();
    }
};

} // namespace

CoreBase::CoreBase(const String& name) : iNode(nullptr, name)
{
    mClassPath = "CoreUnit.iNode.CoreBase";
    setType("core");
}

CoreBase::~CoreBase()
{
    // Nodes go before the factories that built them.
    ChildIndex children;
    // Emptied before the deletes, so mChildren holds no dying node while destructors run.
    children.swap(mChildren);
    for (auto& entry : children)
        delete entry.second;
}

void CoreBase::addNodeFactory(iNodeFactory* factory)
{
    if (factory)
        mFactories.emplace_back(factory);
}

bool CoreBase::releaseFactory(iNodeFactory* factory)
{
    for (auto it = mFactories.begin(); it != mFactories.end(); ++it)
        if (it->get() == factory)
        {
            // Ownership is given up first; erasing the entry would otherwise delete the factory
            // being handed back.
            it->release();
            mFactories.erase(it);
            return true;
        }
    return false;
}

iNodeFactory* CoreBase::findFactory(const String& type) const
{
    for (auto it = mFactories.rbegin(); it != mFactories.rend(); ++it)
        if ((*it)->builds(type))
            return it->get();
    return builtinFactory(type);
}

iNodeFactory* CoreBase::builtinFactory(const String& type)
{
    static PlainNodeFactory* plain = new PlainNodeFactory;
    return plain->builds(type) ? plain : nullptr;
}

} // namespace CoreUnit
