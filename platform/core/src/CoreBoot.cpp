#include "core/CoreBoot.h"

#include "Runtime.h"
#include "core/AutoUpdater.h"
#include "core/CoreBase.h"
#include "core/CoreLocker.h"
#include "zylog/Streamer.h"

#include <tinyxml.h>
#include <wx/filename.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace CoreUnit {

namespace {

const char* const kRootElement = "core";
const char* const kNodeElement = "node";
// Attributes that belong to the element itself rather than to the node's attribute set.
bool isStructural(const std::string& name)
{
    return name == "name" || name == "type" || name == "label";
}

void copyAttributes(const TiXmlElement& element, iNode& node)
{
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next())
        if (!isStructural(a->Name()))
            node.getAttributeSet().set(a->Name(), String(a->Value()));
}

std::string attributeText(const TiXmlElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    return value ? value : "";
}

void logError(int line, const std::string& text)
{
    ZyLog::Streamer(4, line, __FILE__, "Boot") << text;
}

// Builds the children of an element under parent; false on the first error.
bool loadChildren(const TiXmlElement& element, iNode& parent, const std::string& file, std::vector<iNode*>& loaded,
                  std::string& error)
{
    for (const TiXmlElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (child->ValueStr() != kNodeElement)
        {
            error = file + ":" + std::to_string(child->Row()) + ":" + std::to_string(child->Column()) +
                    ": unexpected element <" + child->ValueStr() + ">, expected <node>";
            return false;
        }
        std::string type = attributeText(*child, "type");
        if (type.empty())
            type = "node";
        TiXmlElement copy(*child);
        iNode* node = parent.buildChild(String(attributeText(*child, "name")), String(type),
                                        String(attributeText(*child, "label")), &copy);
        if (!node)
        {
            error = file + ":" + std::to_string(child->Row()) + ":" + std::to_string(child->Column()) +
                    ": unknown node type \"" + type + "\"";
            return false;
        }
        copyAttributes(*child, *node);
        node->readAttributes();
        loaded.push_back(node);
        if (!loadChildren(*child, *node, file, loaded, error))
            return false;
    }
    return true;
}

void writeAll(iNode& node)
{
    node.writeAttributes();
    for (const auto& entry : node.getChildIndex())
        if (entry.second)
            writeAll(*entry.second);
}

void toElement(const iNode& node, TiXmlElement& element)
{
    element.SetAttribute("name", node.getName().utf8());
    if (!dynamic_cast<const CoreBase*>(&node))
    {
        element.SetAttribute("type", node.getType().utf8());
        if (!node.getLabel().empty() && node.getLabel() != node.getName())
            element.SetAttribute("label", node.getLabel().utf8());
    }
    for (const auto& attribute : node.getAttributeSet().entries())
        if (!isStructural(attribute.first))
            element.SetAttribute(attribute.first, attribute.second.utf8());
    for (const auto& entry : node.getChildIndex())
    {
        if (!entry.second)
            continue;
        TiXmlElement child(kNodeElement);
        toElement(*entry.second, child);
        element.InsertEndChild(child);
    }
}

// Writes beside the target, syncs, then renames over it: readers see the old
// file or the new one, never a half-written one.
bool replaceFile(const std::string& path, const std::string& text, std::string& error)
{
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
    {
        error = "cannot flush " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

CoreBoot::CoreBoot() : CoreBoot(Options{}) {}

CoreBoot::CoreBoot(Options options) : mOptions(options) {}

CoreBoot::~CoreBoot()
{
    if (!mRoot)
        return;
    // The thread stops before any node is destroyed, so no update can reach a dying node.
    AutoUpdater::instance().stopThread();
    Runtime& runtime = Runtime::instance();
    runtime.lock();
    runtime.setRoot(nullptr);
    CoreBase* root = mRoot;
    mRoot = nullptr;
    delete root;
    runtime.unlock();
}

void CoreBoot::addNodeFactory(iNodeFactory* factory)
{
    if (factory)
        mPendingFactories.emplace_back(factory);
}

bool CoreBoot::Boot(const String& name, const String& configFile)
{
    const std::string file = configFile.utf8();
    if (mRoot || Runtime::instance().root())
    {
        logError(__LINE__, "Cannot boot " + file + ": a tree is already running");
        return false;
    }
    if (!wxFileName::FileExists(configFile.wx()))
    {
        logError(__LINE__, "Cannot boot: configuration file " + file + " not found");
        return false;
    }
    TiXmlDocument document;
    if (!document.LoadFile(file))
    {
        if (document.ErrorId() == TiXmlBase::TIXML_ERROR_OPENING_FILE)
            logError(__LINE__, "Cannot boot: configuration file " + file + " is not readable");
        else
            logError(__LINE__, "Cannot boot: " + file + ":" + std::to_string(document.ErrorRow()) + ":" +
                                   std::to_string(document.ErrorCol()) + ": malformed XML: " + document.ErrorDesc());
        return false;
    }
    const TiXmlElement* top = document.RootElement();
    if (!top || top->ValueStr() != kRootElement)
    {
        logError(__LINE__, "Cannot boot: " + file + ": the root element must be <core>");
        return false;
    }

    auto root = std::make_unique<CoreBase>(name);
    copyAttributes(*top, *root);
    for (auto& factory : mPendingFactories)
        root->addNodeFactory(factory.release());
    mPendingFactories.clear();

    std::vector<iNode*> loaded;
    std::string error;
    root->readAttributes();
    if (!loadChildren(*top, *root, file, loaded, error))
    {
        logError(__LINE__, "Cannot boot: " + error);
        return false;
    }
    root->onInit();
    for (iNode* node : loaded)
        node->onInit();

    {
        Runtime& runtime = Runtime::instance();
        runtime.lock();
        mRoot = root.release();
        runtime.setRoot(mRoot);
        runtime.unlock();
    }
    mConfigFile = configFile;
    if (mOptions.updaterThread)
        AutoUpdater::instance().startThread();
    ZyLog::Streamer(2, __LINE__, __FILE__, "Boot") << "Booted " << name << " from " << file;
    return true;
}

bool CoreBoot::Save(const String& configFile)
{
    const std::string file = (configFile.empty() ? mConfigFile : configFile).utf8();
    if (!mRoot || file.empty())
    {
        ZyLog::Streamer(4, __LINE__, __FILE__, "Save") << "Cannot save: no tree runs";
        return false;
    }
    std::string text;
    {
        CoreLocker locker(__LINE__, __FILE__, "Save");
        CoreBase* root = locker.Write();
        if (!root)
            return false;
        writeAll(*root);
        TiXmlDocument document;
        document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
        TiXmlElement top(kRootElement);
        toElement(*root, top);
        document.InsertEndChild(top);
        TiXmlPrinter printer;
        printer.SetIndent("  ");
        document.Accept(&printer);
        text = printer.CStr();
    }
    std::string error;
    if (!replaceFile(file, text, error))
    {
        ZyLog::Streamer(4, __LINE__, __FILE__, "Save") << "Cannot save " << file << ": " << error;
        return false;
    }
    return true;
}

} // namespace CoreUnit
