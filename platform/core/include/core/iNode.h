#pragma once

#include "core/CoreElement.h"
#include "core/String.h"

#include <map>
#include <vector>

class TiXmlElement;

namespace CoreUnit {

class CoreBase;

// A node of the framework's tree. A node owns its children; a child built with
// a parent files itself in the parent's child index.
class iNode : public CoreElement
{
public:
    // Children by unsigned key; equal keys keep their insertion order. An
    // entry may hold no node.
    using ChildIndex = std::multimap<unsigned int, iNode*>;

    iNode(iNode* parent, const String& name);
    ~iNode() override;

    iNode(const iNode&) = delete;
    iNode& operator=(const iNode&) = delete;

    // Hooks. readAttributes() runs when the node is loaded or created,
    // onInit() once after, onAutoUpdate() periodically while registered.
    virtual void readAttributes() {}
    virtual void writeAttributes() {}
    virtual void onInit() {}
    virtual void onAutoUpdate(double elapsedSeconds) { (void)elapsedSeconds; }

    // Periodic updates from the framework's updater, serialised with the
    // CoreLocker write lock. Safe from any thread, inside the lock and from
    // inside onAutoUpdate. The interval must be positive and finite; any
    // other is refused with a level-3 record (an earlier registration stays),
    // intervals below 1 ms run every millisecond and huge ones saturate.
    //
    // Every node class that registers (or whose bases register) must call
    // unregisterAutoUpdater() first thing in its own destructor: ~iNode
    // unregisters too, but only after the derived parts are gone, and an
    // update running meanwhile would reach a half-destroyed node.
    void registerAutoUpdater(double seconds);
    void unregisterAutoUpdater();
    bool isAutoUpdaterEnabled() const;

    // The node type this node was built as ("node" for plain nodes).
    String getType() const { return mType; }
    void setType(const String& type) { mType = type; }

    virtual iNode* getParent() const { return mParent; }
    iNode* getRoot();
    // "/" followed by the names from the root down, e.g. "/Core/Sensors/Distance".
    virtual String getFullPath() const;
    // An absolute path ("/Root/a/b") resolves from the root, any other path
    // from this node. Null when nothing matches.
    virtual iNode* Search(const String& path);
    iNode* findChild(const String& name) const;

    // Builds a child through the factory registered for the type. An empty
    // name gets a generated one; label may be empty. With initialise set the
    // child's readAttributes() and onInit() run. Null when no factory builds
    // the type.
    virtual iNode* CreateChild(const String& name, const String& type, const String& label, bool initialise);
    // Finds the node at the relative path or creates it (and the missing
    // nodes on the way, as defaultType); created tells which happened.
    virtual iNode* SearchOrCreate(bool& created, const wxString& path, const wxString& type, const wxString& defaultType);
    // Copies a child of this node, with its attributes, under target.
    // keepName: keep the child's name even if target has one like it;
    // otherwise target generates a free one. withChildren: copy the subtree.
    virtual iNode* CopyChild(iNode* child, iNode* target, bool keepName, bool withChildren);
    // Makes name unique among this node's children; an empty label becomes
    // the name.
    virtual void generateChildName(String& name, String& label);

    // Sorts naturally ("n2" before "n10") by the attribute's text, or the
    // node's name where the attribute is missing; stable.
    static void naturalSortByAttribute(std::vector<iNode*>& nodes, const String& attribute, bool ascending);

    const ChildIndex& getChildIndex() const { return mChildren; }
    // Files a node under the key, or after the last key when none is given.
    void addChild(iNode* child);
    void addChild(unsigned int key, iNode* child);
    // Takes the child out of the index without deleting it.
    bool detachChild(iNode* child);
    // Deletes the child and its subtree. A thread holding the CoreLocker write
    // lock only detaches them here (and ends their periodic updates); they
    // are destroyed when the thread releases the lock, outside it, so that a
    // destructor waiting for another thread (a bus observer ending its call)
    // never waits for one that waits for the lock. Without the lock they are
    // destroyed at once: then hold no lock that such a thread needs.
    bool deleteChild(iNode* child);

    // Convenience members with bodies supplied alongside the framework's users.
    virtual iNode* createChild(const String& type);
    virtual iNode* createChild(const String& name, const String& type);
    virtual iNode* searchOrCreate(const String& path, const String& type);
    virtual void generateNodeName(iNode* child);
    virtual iNode* copyTo(iNode* target);
    virtual String GetFullPath() const;
    virtual void collectAllChildren(std::vector<iNode*>& nodes, bool recursive) const;
    virtual void collectAndSortAllChildren(std::vector<iNode*>& nodes, bool recursive, const String& attribute,
                                           bool ascending) const;

    // Builds a child of the type through its factory and files it under a
    // unique name; no hooks run (the loader runs them). Null (and, with
    // report set, a log record) when no factory builds it. With nameIsUnique
    // the caller vouches that no child has that name yet, and
    // generateChildName is skipped.
    iNode* buildChild(const String& name, const String& type, const String& label, TiXmlElement* element,
                      bool nameIsUnique = false, bool report = true);

protected:
    String getRecordPath() const override { return getFullPath(); }

    ChildIndex mChildren;

private:
    iNode* mParent;
    String mType = "node";
};

} // namespace CoreUnit
