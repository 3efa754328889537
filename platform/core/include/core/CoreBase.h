#pragma once

#include "core/iNode.h"
#include "core/iNodeFactory.h"

#include <memory>
#include <vector>

namespace CoreUnit {

// The root of a booted tree. It owns the node factories handed to it.
class CoreBase : public iNode
{
public:
    explicit CoreBase(const String& name);
    ~CoreBase() override;

    // Takes ownership; later factories are asked first.
    void addNodeFactory(iNodeFactory* factory);
    // Gives up ownership of a factory added before; false when it is not there.
    bool releaseFactory(iNodeFactory* factory);
    // The factory that builds the type: the root's own first, then the
    // framework's built-in one for plain "node"s. Null when none does.
    iNodeFactory* findFactory(const String& type) const;
    // The framework's own factory, for plain "node"s; null for other types.
    static iNodeFactory* builtinFactory(const String& type);

private:
    std::vector<std::unique_ptr<iNodeFactory>> mFactories;
};

} // namespace CoreUnit
