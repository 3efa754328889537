/*
 * Keeps a tree of named nodes in which a parent owns its children through a keyed index and a
 * child points back to its parent. Paths are resolved by walking that index from a node or from
 * the root. A new node comes from a factory found through the root, files itself under its parent
 * while being constructed, and is refiled under its final name before attributes are read and
 * onInit runs. Removal takes a node out of the index first and, under the write lock, puts off its
 * destruction until the lock is released.
 */
#include "core/iNode.h"

#include "Runtime.h"
#include "core/AutoUpdater.h"
#include "core/CoreBase.h"
#include "core/iNodeFactory.h"
#include "zylog/Streamer.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <set>

namespace CoreUnit {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The leading slash leaves no trace, so
// callers test for an absolute path themselves.
std::vector<wxString> splitPath(const wxString& path)
{
    std::vector<wxString> parts;
    wxString part;
    for (const auto ch : path)
    {
        if (ch == '/')
        {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        }
        else
            part += ch;
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// Natural order: runs of digits compare by value, everything else by character.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
    {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j])))
        {
            std::size_t iEnd = i, jEnd = j;
            while (iEnd < a.size() && std::isdigit(static_cast<unsigned char>(a[iEnd])))
                ++iEnd;
            while (jEnd < b.size() && std::isdigit(static_cast<unsigned char>(b[jEnd])))
                ++jEnd;
            std::size_t iStart = i, jStart = j;
            // Leading zeros are skipped but the last digit stays, so "000" compares as "0".
            while (iStart + 1 < iEnd && a[iStart] == '0')
                ++iStart;
            while (jStart + 1 < jEnd && b[jStart] == '0')
                ++jStart;
            const std::size_t iLen = iEnd - iStart, jLen = jEnd - jStart;
            // Without leading zeros the longer run is the larger number: "9" sorts before "10" by
            // length 1 against 2. No run is converted to an integer, so long ones cannot overflow.
            if (iLen != jLen)
                return iLen < jLen;
            const int cmp = a.compare(iStart, iLen, b, jStart, jLen);
            if (cmp != 0)
                return cmp < 0;
            i = iEnd;
            j = jEnd;
        }
        else
        {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // At least one text is used up here, and the one with less left sorts first: "a" before "a1".
    // "a01" and "a1" both have nothing left and count as equal.
    return a.size() - i < b.size() - j;
}

// Gives null when the topmost node is not a CoreBase, as in a subtree that hangs under no core.
CoreBase* rootOf(iNode* node)
{
    return node ? dynamic_cast<CoreBase*>(node->getRoot()) : nullptr;
}

} // namespace

iNode::iNode(iNode* parent, const String& name) : CoreElement(name), mParent(parent)
{
    mClassPath = "CoreUnit.iNode";
    // mParent is already set, so addChild only files the node and does not try to detach it from
    // anywhere.
    if (mParent)
        mParent->addChild(this);
}

iNode::~iNode()
{
    AutoUpdater::instance().unregisterNode(this);
    // Children go first; each is detached before deletion so it does not
    // touch this half-destroyed index.
    ChildIndex children;
    children.swap(mChildren);
    for (auto& entry : children)
        if (entry.second)
        {
            entry.second->mParent = nullptr;
            delete entry.second;
        }
    // Removes the parent's pointer to this node. It is skipped when deleteChild or the parent's
    // own destructor has cleared mParent beforehand.
    if (mParent)
        mParent->detachChild(this);
}

void iNode::registerAutoUpdater(double seconds)
{
    AutoUpdater::instance().registerNode(this, seconds);
}

void iNode::unregisterAutoUpdater()
{
    AutoUpdater::instance().unregisterNode(this);
}

bool iNode::isAutoUpdaterEnabled() const
{
    return AutoUpdater::instance().isRegistered(this);
}

iNode* iNode::getRoot()
{
    iNode* node = this;
    while (node->getParent())
        node = node->getParent();
    return node;
}

// The root's own name is included, giving for example "/Core/n", the same absolute form that
// Search accepts.
String iNode::getFullPath() const
{
    wxString path;
    for (const iNode* node = this; node; node = node->getParent())
        path = "/" + node->getName().wx() + path;
    return String(path);
}

// Names are not forced to be unique here; among equal names the first in index order wins.
iNode* iNode::findChild(const String& name) const
{
    for (const auto& entry : mChildren)
        if (entry.second && entry.second->getName() == name)
            return entry.second;
    return nullptr;
}

iNode* iNode::Search(const String& path)
{
    const wxString& text = path.wx();
    if (text.empty())
        return nullptr;
    std::vector<wxString> parts = splitPath(text);
    iNode* node = this;
    if (text[0] == '/')
    {
        // An absolute path must start with the root's name, which is then dropped: "/Core/n" goes
        // on to look for "n" below the root. A bare "/" finds nothing.
        node = getRoot();
        if (parts.empty() || node->getName().wx() != parts.front())
            return nullptr;
        parts.erase(parts.begin());
    }
    for (const auto& part : parts)
    {
        if (part == ".")
            continue;
        if (part == "..")
        {
            // Stepping above the root ends the search with null.
            node = node->getParent();
            if (!node)
                return nullptr;
            continue;
        }
        node = node->findChild(String(part));
        if (!node)
            return nullptr;
    }
    return node;
}

void iNode::addChild(iNode* child)
{
    // Takes the key after the highest one, so the child goes last and gaps are not filled: keys 0,
    // 1 and 5 give 6.
    const unsigned int key = mChildren.empty() ? 0u : mChildren.rbegin()->first + 1u;
    addChild(key, child);
}

void iNode::addChild(unsigned int key, iNode* child)
{
    mChildren.emplace(key, child);
    // Only a child coming from another parent is unhooked there; otherwise two indexes would hold
    // it and both would delete it.
    if (child && child->mParent != this)
    {
        if (child->mParent)
            child->mParent->detachChild(child);
        child->mParent = this;
    }
}

// Leaves the child's mParent as it was. The caller must clear it, refile the child or be
// destroying it.
bool iNode::detachChild(iNode* child)
{
    // From the back: a child just built (and filed last) is the usual case.
    for (auto it = mChildren.rbegin(); it != mChildren.rend(); ++it)
        if (it->second == child)
        {
            // A reverse iterator's base is one element further on, so the next one's base is the
            // match itself, which erase needs.
            mChildren.erase(std::next(it).base());
            return true;
        }
    return false;
}

namespace {

void unregisterSubtree(iNode& node)
{
    node.unregisterAutoUpdater();
    for (const auto& entry : node.getChildIndex())
        if (entry.second)
            unregisterSubtree(*entry.second);
}

} // namespace

bool iNode::deleteChild(iNode* child)
{
    // Only a direct child of this node is accepted; for null or any other node nothing changes.
    if (!child || !detachChild(child))
        return false;
    // Already out of the index, so the destructor must not look for it in this parent again.
    child->mParent = nullptr;
    Runtime& runtime = Runtime::instance();
    if (!runtime.heldByCurrentThread())
    {
        delete child;
        return true;
    }
    // Under the write lock the subtree leaves the tree and the updater now, but
    // is destroyed only once this thread has released the lock: a destructor
    // that ends a bus subscription waits for a running observer, and that
    // observer may be waiting for this very lock.
    unregisterSubtree(*child);
    runtime.deleteAfterUnlock(child);
    return true;
}

// With initialise false the caller has to call readAttributes and onInit itself, as CopyChild does
// once it has filled in the attributes.
iNode* iNode::CreateChild(const String& name, const String& type, const String& label, bool initialise)
{
    const String nodeType = type.empty() ? String("node") : type;
    // This element lives on the stack, so a factory may use it only during the call.
    TiXmlElement element("node");
    element.SetAttribute("name", name.utf8());
    element.SetAttribute("type", nodeType.utf8());
    iNode* child = buildChild(name, nodeType, label, &element);
    if (child && initialise)
    {
        child->readAttributes();
        child->onInit();
    }
    return child;
}

iNode* iNode::buildChild(const String& name, const String& type, const String& label, TiXmlElement* element,
                         bool nameIsUnique, bool report)
{
    CoreBase* root = rootOf(this);
    // Without a CoreBase at the root, only the built-in factories can serve the type.
    iNodeFactory* factory = root ? root->findFactory(type) : CoreBase::builtinFactory(type);
    if (!factory)
    {
        if (report)
            ZyLog::Streamer(3, __LINE__, __FILE__, "CreateChild")
                << "No factory builds node type \"" << type << "\" (under " << getFullPath() << ")";
        return nullptr;
    }
    iNode* child = factory->Create(type, element, this);
    if (!child)
    {
        if (report)
            ZyLog::Streamer(3, __LINE__, __FILE__, "CreateChild")
                << "Factory " << factory->getName() << " built no node of type \"" << type << "\"";
        return nullptr;
    }
    child->setType(type);
    // The new node must not count itself when its name is made unique.
    detachChild(child);
    String childName = name.empty() ? type : name;
    String childLabel = label;
    // A caller that vouches for the name saves the scan over all siblings. An empty name falls
    // back to the type above.
    if (nameIsUnique && !childName.empty())
    {
        if (childLabel.empty())
            childLabel = childName;
    }
    else
        generateChildName(childName, childLabel);
    // detachChild left mParent pointing here, so this only files the node again, at the end.
    addChild(child);
    child->setName(childName);
    child->setLabel(childLabel);
    return child;
}

iNode* iNode::SearchOrCreate(bool& created, const wxString& path, const wxString& type, const wxString& defaultType)
{
    created = false;
    if (iNode* found = Search(String(path)))
        return found;
    // A missing absolute path is not created; only relative paths are built from this node.
    if (path.empty() || path[0] == '/')
        return nullptr;
    const std::vector<wxString> parts = splitPath(path);
    iNode* node = this;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        const bool last = i + 1 == parts.size();
        if (iNode* next = node->findChild(String(parts[i])))
        {
            node = next;
            continue;
        }
        // Only the last part gets the requested type. For "a/b/c" with "a" present, "b" gets
        // defaultType and "c" gets type.
        const wxString nodeType = last && !type.empty() ? type : defaultType;
        node = node->CreateChild(String(parts[i]), String(nodeType), String(), true);
        if (!node)
            return nullptr;
        created = true;
    }
    return node;
}

// The child must belong directly to this node. Attributes are set and read before the descendants
// are copied, and onInit runs last, so a copy is initialised after its own children.
iNode* iNode::CopyChild(iNode* child, iNode* target, bool keepName, bool withChildren)
{
    if (!child || !target || child->getParent() != this)
        return nullptr;
    iNode* copy = target->CreateChild(child->getName(), child->getType(), child->getLabel(), false);
    if (!copy)
        return nullptr;
    // CreateChild may have added a suffix to avoid a sibling's name; this puts the original name
    // back even if it is then a duplicate.
    if (keepName)
        copy->setName(child->getName());
    for (const auto& attribute : child->getAttributeSet().entries())
        copy->getAttributeSet().set(attribute.first, attribute.second);
    copy->readAttributes();
    if (withChildren)
    {
        // Collected first, so the loop does not depend on the index staying unchanged while copies
        // are built.
        std::vector<iNode*> grandChildren;
        for (const auto& entry : child->getChildIndex())
            if (entry.second)
                grandChildren.push_back(entry.second);
        for (iNode* grandChild : grandChildren)
            child->CopyChild(grandChild, copy, true, true);
    }
    copy->onInit();
    return copy;
}

void iNode::generateChildName(String& name, String& label)
{
    if (name.empty())
        name = "node";
    if (findChild(name))
    {
        // One pass over the children, then a set lookup per candidate.
        std::set<wxString> taken;
        for (const auto& entry : mChildren)
            if (entry.second)
                taken.insert(entry.second->getName().wx());
        // Suffixes are added to the original name, not to the last candidate: with "n" and "n_1"
        // taken, the result is "n_2".
        const String base = name;
        for (unsigned int n = 1;; ++n)
        {
            const String candidate = String::format(L"%s_%u", base.wc_str(), n);
            if (!taken.count(candidate.wx()))
            {
                name = candidate;
                break;
            }
        }
    }
    if (label.empty())
        label = name;
}

void iNode::naturalSortByAttribute(std::vector<iNode*>& nodes, const String& attribute, bool ascending)
{
    auto keyOf = [&](const iNode* node) {
        // A node without the attribute sorts by its name, and a null node has an empty key.
        return node ? node->getAttribute(attribute, node->getName()).utf8() : std::string();
    };
    std::stable_sort(nodes.begin(), nodes.end(), [&](const iNode* a, const iNode* b) {
        // Descending order swaps the arguments instead of negating the result, so equal keys still
        // compare as not less and keep their order.
        return ascending ? naturalLess(keyOf(a), keyOf(b)) : naturalLess(keyOf(b), keyOf(a));
    });
}

} // namespace CoreUnit
