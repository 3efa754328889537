#pragma once

#include "core/String.h"

#include <memory>
#include <vector>

namespace CoreUnit {

class CoreBase;
class iNodeFactory;

// Boots one node tree from an XML file and runs it until deleted. One tree
// runs at a time in a process.
class CoreBoot
{
public:
    struct Options
    {
        // Without the thread, periodic updates run only when a test calls
        // AutoUpdater::runDueUpdates().
        bool updaterThread = true;
    };

    CoreBoot();
    explicit CoreBoot(Options options);
    // Stops the updater thread, then destroys the tree.
    virtual ~CoreBoot();

    CoreBoot(const CoreBoot&) = delete;
    CoreBoot& operator=(const CoreBoot&) = delete;

    // Loads the file, builds the tree under a root of the given name and
    // starts periodic updates. False (and a log record saying why) on a
    // missing or unreadable file, malformed XML, a wrong root element or an
    // unknown node type; no tree runs then.
    bool Boot(const String& name, const String& configFile);

    // Writes the tree back: every node's writeAttributes() runs, then the
    // file is replaced atomically (written beside it, then renamed). An empty
    // file name saves to the booted file.
    bool Save(const String& configFile = String());

    // Factories for node types that the configuration file uses; handed to
    // the root before the file is loaded. Takes ownership.
    void addNodeFactory(iNodeFactory* factory);

    bool isRunning() const { return mRoot != nullptr; }
    const String& getConfigFile() const { return mConfigFile; }

private:
    Options mOptions;
    CoreBase* mRoot = nullptr;
    String mConfigFile;
    std::vector<std::unique_ptr<iNodeFactory>> mPendingFactories;
};

} // namespace CoreUnit
