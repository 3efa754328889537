#pragma once

#include "core/iNode.h"

#include <vector>

class TiXmlElement;

namespace CoreUnit {

// Builds nodes of the types it registered. A factory is itself a node (it has
// a name), but it is never part of the tree: the root keeps it in its factory
// list and owns it.
class iNodeFactory : public iNode
{
public:
    iNodeFactory(iNode* parent, const String& name);
    ~iNodeFactory() override = default;

    // Adds a type to the ones this factory builds.
    void Register(const String& type);
    // Offers the registered types to the framework; until then the factory
    // builds nothing.
    virtual void RegisterElements();
    virtual void UnregisterElements();
    bool builds(const String& type) const;
    const std::vector<String>& registeredTypes() const { return mTypes; }

    // Returns a new node of the type under parent, or null. The framework
    // owns the node. The element carries the node's configuration (may be null).
    virtual iNode* Create(const String& type, TiXmlElement* element, iNode* parent);
    // Reads the factory's own configuration; nothing by default.
    virtual bool Read(TiXmlElement* element);
    // Deletes a node that this factory built.
    virtual void Destroy(iNode* node);
    // Factory-specific command; nothing by default.
    virtual bool Execute(const String& command);
    // Deletes the factory itself.
    virtual void destroy();

private:
    std::vector<String> mTypes;
    bool mElementsRegistered = false;
};

} // namespace CoreUnit
