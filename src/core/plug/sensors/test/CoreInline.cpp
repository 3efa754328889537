// Bodies of the framework interface's convenience members. The interface
// declares them; every program built on the framework compiles them in.

#include "core/Convert.h"
#include "core/CoreElement.h"
#include "core/String.h"
#include "core/iNode.h"

#include <sstream>

namespace CoreUnit {

iNode* iNode::createChild(const String& type)
{
    return CreateChild(String(), type, String(), true);
}

iNode* iNode::createChild(const String& name, const String& type)
{
    return CreateChild(name, type, String(), true);
}

iNode* iNode::searchOrCreate(const String& path, const String& type)
{
    bool created = false;
    const wxString wxType = Convert::StringToWX(type);
    const wxString wxPath = Convert::StringToWX(path);
    return SearchOrCreate(created, wxPath, wxType, "node");
}

void iNode::generateNodeName(iNode* child)
{
    String name = child->getName();
    String label = child->getLabel();
    generateChildName(name, label);
    child->setLabel(label);
    child->setName(name);
}

iNode* iNode::copyTo(iNode* target)
{
    iNode* parent = getParent();
    if (!parent)
        return nullptr;
    return parent->CopyChild(this, target, false, true);
}

String iNode::GetFullPath() const
{
    return getFullPath();
}

void iNode::collectAllChildren(std::vector<iNode*>& nodes, bool recursive) const
{
    for (const auto& entry : mChildren)
    {
        if (!entry.second)
            continue;
        nodes.push_back(entry.second);
        if (recursive)
            entry.second->collectAllChildren(nodes, true);
    }
}

void iNode::collectAndSortAllChildren(std::vector<iNode*>& nodes, bool recursive, const String& attribute,
                                      bool ascending) const
{
    collectAllChildren(nodes, recursive);
    iNode::naturalSortByAttribute(nodes, attribute, ascending);
}

bool CoreElement::hasAttribute(const String& name) const
{
    return hasAttribute(Convert::ToStdString(name));
}

bool CoreElement::hasAttribute(const std::string& name) const
{
    return getAttributeSet().has(name);
}

String& String::operator=(const String& other)
{
    mText = other.mText;
    return *this;
}

std::stringstream& appendUtf8(std::stringstream& stream, const String& text)
{
    // Through String's own encoder: wxString's conversion cache is written by
    // const calls, which races when two threads log the same text. Written as a
    // C string, so a text with an embedded NUL ends there instead of carrying
    // the NUL into the log line.
    static_cast<std::ostream&>(stream) << text.utf8().c_str();
    return stream;
}

} // namespace CoreUnit
