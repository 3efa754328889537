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
    // missing or unreadable file, malformed XML, a file nested deeper than 256
    // levels or holding more than 100000 nodes, a wrong root element or an
    // unknown node type; no tree runs then, and the factories handed over stay
    // with this object for the next attempt. Text follows the encoding that the
    // XML declaration names; text that is not UTF-8 without one is read as
    // Latin-1.
    bool Boot(const String& name, const String& configFile);

    // Writes the tree back: every node's writeAttributes() runs, then the
    // file is replaced atomically (a fresh temporary file beside it, synced,
    // then renamed; the directory is synced too). A symbolic link is written
    // through to the file it names, and the file keeps its permission bits.
    // Saves are serialised; each may be called from any thread. An empty file
    // name saves to the booted file. False (and a level-4 record) when the
    // file could not be replaced; the old file then stays as it was and no
    // temporary file is left behind.
    bool Save(const String& configFile = String());

    // Factories for node types that the configuration file uses; handed to
    // the root before the file is loaded. Takes ownership.
    void addNodeFactory(iNodeFactory* factory);

    bool isRunning() const { return mRoot != nullptr; }
    const String& getConfigFile() const { return mConfigFile; }

private:
    bool build(const String& name, const String& configFile);

    Options mOptions;
    CoreBase* mRoot = nullptr;
    String mConfigFile;
    std::vector<std::unique_ptr<iNodeFactory>> mPendingFactories;
};

} // namespace CoreUnit
