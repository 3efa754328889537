#include "core/CoreBoot.h"

#include "Runtime.h"
#include "XmlGuard.h"
#include "core/AutoUpdater.h"
#include "core/CoreBase.h"
#include "core/CoreLocker.h"
#include "zylog/Streamer.h"

#include <tinyxml.h>
#include <wx/filename.h>
#include <wx/strconv.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace CoreUnit {

namespace {

const char* const kRootElement = "core";
const char* const kNodeElement = "node";
// Limits that keep a small hostile file from exhausting the stack, time or memory.
constexpr std::size_t kMaxDepth = 256;      // element levels, the root's included
constexpr std::size_t kMaxNodes = 100000;   // elements, the root included

// Attributes that belong to the element itself rather than to the node's attribute set.
bool isStructural(const std::string& name)
{
    return name == "name" || name == "type" || name == "label";
}

// Text of the parsed document, which is always UTF-8. Should an entity still have
// produced bytes that are no UTF-8, they are kept as Latin-1 rather than lost.
String textOf(const char* value)
{
    if (!value || !*value)
        return String();
    const wxString text = wxString::FromUTF8(value);
    if (!text.empty())
        return String(text);
    return String(wxString(value, wxConvISO8859_1));
}

void copyAttributes(const TiXmlElement& element, iNode& node)
{
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next())
        if (!isStructural(a->Name()))
            node.getAttributeSet().set(a->Name(), textOf(a->Value()));
}

String attributeText(const TiXmlElement& element, const char* name)
{
    return textOf(element.Attribute(name));
}

void logError(int line, const std::string& text)
{
    ZyLog::Streamer(4, line, __FILE__, "Boot") << text;
}

// Unique names for the children that the loader adds to one parent, in linear time:
// the names taken are kept in a set, and each base name remembers the next suffix
// to try. Gives what generateChildName gives ("n", "n_1", "n_2", ... skipping taken ones).
class ChildNamer
{
public:
    explicit ChildNamer(const iNode& parent) : mParent(parent) {}

    String unique(const String& wanted)
    {
        const auto& children = mParent.getChildIndex();
        if (children.size() != mKnown)
        {
            // Something other than the loader added or removed children: start afresh.
            mTaken.clear();
            mNextSuffix.clear();
            for (const auto& entry : children)
                if (entry.second)
                    mTaken.insert(entry.second->getName().wx());
            mKnown = children.size();
        }
        wxString name = wanted.empty() ? wxString("node") : wanted.wx();
        if (mTaken.count(name))
        {
            unsigned int& next = mNextSuffix[name];
            if (next == 0)
                next = 1;
            wxString candidate;
            do
                candidate = wxString::Format("%s_%u", name, next++);
            while (mTaken.count(candidate));
            name = candidate;
        }
        mTaken.insert(name);
        ++mKnown;
        return String(name);
    }

private:
    struct Hash
    {
        std::size_t operator()(const wxString& text) const { return std::hash<std::wstring>()(text.ToStdWstring()); }
    };
    const iNode& mParent;
    std::size_t mKnown = static_cast<std::size_t>(-1);
    std::unordered_set<wxString, Hash> mTaken;
    std::unordered_map<wxString, unsigned int, Hash> mNextSuffix;
};

// Builds the children of an element under parent; false on the first error. The
// depth is bounded by the structure check made before parsing. Factories get the
// element of the loaded document itself, so no level copies its subtree.
bool loadChildren(const CoreBase& root, TiXmlElement& element, iNode& parent, const std::string& file,
                  std::vector<iNode*>& loaded, std::string& error)
{
    ChildNamer namer(parent);
    for (TiXmlElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (child->ValueStr() != kNodeElement)
        {
            error = file + ":" + std::to_string(child->Row()) + ":" + std::to_string(child->Column()) +
                    ": unexpected element <" + child->ValueStr() + ">, expected <node>";
            return false;
        }
        String type = attributeText(*child, "type");
        if (type.empty())
            type = "node";
        const std::string where = file + ":" + std::to_string(child->Row()) + ":" + std::to_string(child->Column());
        // Checked here so that the boot's own record is the only one.
        if (!root.findFactory(type))
        {
            error = where + ": unknown node type \"" + type.utf8() + "\"";
            return false;
        }
        const String wanted = attributeText(*child, "name");
        iNode* node = parent.buildChild(namer.unique(wanted.empty() ? type : wanted), type,
                                        attributeText(*child, "label"), child, true, false);
        if (!node)
        {
            error = where + ": the factory for node type \"" + type.utf8() + "\" built no node";
            return false;
        }
        copyAttributes(*child, *node);
        node->readAttributes();
        loaded.push_back(node);
        if (!loadChildren(root, *child, *node, file, loaded, error))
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

void unregisterAll(iNode& node)
{
    node.unregisterAutoUpdater();
    for (const auto& entry : node.getChildIndex())
        if (entry.second)
            unregisterAll(*entry.second);
}

// ---- reading the file ----------------------------------------------------------

bool readBytes(const std::string& path, std::string& bytes)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    char buffer[65536];
    bool ok = true;
    for (;;)
    {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        bytes.append(buffer, n);
        if (n < sizeof buffer)
        {
            ok = !std::ferror(in);
            break;
        }
    }
    std::fclose(in);
    return ok;
}

bool isUtf8(const std::string& text)
{
    return text.empty() || !wxString::FromUTF8(text.data(), text.size()).empty();
}

std::string utf8Bytes(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The encoding named by a leading XML declaration, or "".
std::string declaredEncoding(const std::string& bytes)
{
    std::size_t i = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i])))
        ++i;
    if (bytes.compare(i, 5, "<?xml") != 0)
        return std::string();
    const std::size_t end = bytes.find('>', i);
    const std::string declaration = bytes.substr(i, end == std::string::npos ? std::string::npos : end - i);
    std::size_t at = declaration.find("encoding");
    if (at == std::string::npos)
        return std::string();
    at = declaration.find('=', at);
    if (at == std::string::npos)
        return std::string();
    at = declaration.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || (declaration[at] != '"' && declaration[at] != '\''))
        return std::string();
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string::npos)
        return std::string();
    return declaration.substr(at + 1, close - at - 1);
}

// The file's text as UTF-8. A declared encoding other than UTF-8 is converted; text
// that claims (or is assumed) to be UTF-8 but is not is read as Latin-1, so that no
// byte of an attribute is lost.
std::string toUtf8(const std::string& bytes, const std::string& file)
{
    const std::string declared = declaredEncoding(bytes);
    const wxString name = wxString::FromUTF8(declared.c_str()).Lower();
    if (!declared.empty() && name != "utf-8" && name != "utf8")
    {
        wxCSConv conversion(wxString::FromUTF8(declared.c_str()));
        if (conversion.IsOk())
        {
            const wxString text(bytes.data(), conversion, bytes.size());
            if (!text.empty() || bytes.empty())
                return utf8Bytes(text);
        }
        ZyLog::Streamer(3, __LINE__, __FILE__, "Boot")
            << file << ": cannot read the declared encoding \"" << declared << "\"; reading it as "
            << (isUtf8(bytes) ? "UTF-8" : "Latin-1");
    }
    if (isUtf8(bytes))
        return bytes;
    ZyLog::Streamer(2, __LINE__, __FILE__, "Boot") << file << " is not UTF-8; reading it as Latin-1";
    return utf8Bytes(wxString(bytes.data(), wxConvISO8859_1, bytes.size()));
}

// Line ends as TinyXML's own file loader leaves them: CR LF and a lone CR become LF.
std::string normaliseLineEnds(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r')
        {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        }
        else
            out += text[i];
    }
    return out;
}

// Row and column (from 1, a character at a time) of a place in the text.
std::string positionOf(const std::string& text, std::size_t offset)
{
    std::size_t row = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    {
        if (text[i] == '\n')
        {
            ++row;
            column = 1;
        }
        else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            ++column;
    }
    return std::to_string(row) + ":" + std::to_string(column);
}

// The first text inside an element (CDATA included) in document order, or null.
const TiXmlText* firstText(const TiXmlNode& node)
{
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
    {
        if (const TiXmlText* text = child->ToText())
            return text;
        if (const TiXmlText* text = firstText(*child))
            return text;
    }
    return nullptr;
}

// One root element and no text outside the markup. TinyXML stops quietly at text
// after the root element (`stop` is where it stopped) and takes a second root
// element as a sibling; both would otherwise boot without a word. On failure
// `where` is "row:column: what".
bool checkStructure(const TiXmlDocument& document, const std::string& text, const char* stop, std::string& where)
{
    const TiXmlElement* first = document.FirstChildElement();
    if (first)
        if (const TiXmlElement* second = first->NextSiblingElement())
        {
            where = std::to_string(second->Row()) + ":" + std::to_string(second->Column()) +
                    ": a second root element <" + second->ValueStr() + ">";
            return false;
        }
    if (const TiXmlText* stray = first ? firstText(*first) : nullptr)
    {
        where = std::to_string(stray->Row()) + ":" + std::to_string(stray->Column()) + ": stray text \"" +
                stray->ValueStr().substr(0, 40) + "\" between elements";
        return false;
    }
    if (stop && stop >= text.c_str() && stop < text.c_str() + text.size())
    {
        const std::size_t offset = static_cast<std::size_t>(stop - text.c_str());
        const std::size_t at = text.find_first_not_of(" \t\r\n", offset);
        if (at != std::string::npos)
        {
            where = positionOf(text, at) + ": text outside the root element";
            return false;
        }
    }
    return true;
}

// ---- saving ----------------------------------------------------------------------

// Closes a descriptor on every path.
class Descriptor
{
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    // Closes now; false (errno set) when close fails.
    bool close()
    {
        if (mFd < 0)
            return true;
        const int fd = mFd;
        mFd = -1;
        return ::close(fd) == 0;
    }

private:
    int mFd;
};

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that a chain of symbolic links ends in (the path itself when it is no link).
bool resolveLinks(std::string path, std::string& resolved, std::string& error)
{
    for (int hop = 0; hop < 40; ++hop)
    {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            resolved = path;
            return true;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        {
            error = "cannot follow the link " + path + ": " + std::strerror(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : directoryOf(path) + "/" + target;
    }
    error = "cannot follow the link chain at " + path + ": " + std::strerror(ELOOP);
    return false;
}

bool processIsGone(long pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes "<base>.tmp.<pid>.<n>" files that a save of a process that no longer runs,
// or an earlier save of this process, left behind. Saves are serialised, so none of
// this process's own saves is in progress.
void removeLeftovers(const std::string& directory, const std::string& base)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return;
    const std::string prefix = base + ".tmp.";
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || dot + 1 == rest.size() ||
            rest.find_first_not_of("0123456789") != dot || rest.find_first_not_of("0123456789", dot + 1) != std::string::npos ||
            dot > 9)
            continue;
        const long pid = std::stol(rest.substr(0, dot));
        if (pid == static_cast<long>(::getpid()) || processIsGone(pid))
            stale.push_back(directory + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : stale)
        ::unlink(path.c_str());
}

// Writes a fresh temporary file beside the target, syncs it, gives it the target's
// mode and renames it over the target, then syncs the directory: readers see the old
// file or the new one, never a partial one. On failure the temporary file is gone
// and the target untouched.
bool replaceFile(const std::string& path, const std::string& text, std::string& error)
{
    static std::uint64_t counter = 0; // guarded by the save mutex
    const std::string directory = directoryOf(path);
    removeLeftovers(directory, baseNameOf(path));

    struct stat target{};
    const bool keepMode = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    Descriptor file(fd);
    if (!file.valid())
    {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        file.close();
        ::unlink(temporary.c_str());
        return false;
    };
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return fail("cannot write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (keepMode && ::fchmod(file.get(), target.st_mode & 07777) != 0)
        return fail("cannot set the mode of " + temporary);
    if (::fsync(file.get()) != 0)
        return fail("cannot flush " + temporary);
    if (!file.close())
        return fail("cannot close " + temporary);
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("cannot replace " + path);
    // The rename itself must survive a crash too.
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0)
    {
        error = "replaced " + path + " but cannot sync its directory: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Saves run one at a time. Each carries the order in which its text was taken from
// the tree; a save whose text is older than what another save already wrote to the
// same file leaves the newer file in place.
struct SaveOrder
{
    std::mutex mutex;
    std::atomic<std::uint64_t> nextSequence{1}; // taken under the tree's write lock
    std::map<std::string, std::uint64_t> written;
};

SaveOrder& saveOrder()
{
    static SaveOrder* order = new SaveOrder;
    return *order;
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
    CoreBase* root = nullptr;
    runtime.lock();
    runtime.setRoot(nullptr);
    root = mRoot;
    mRoot = nullptr;
    // Under the lock no update is running, so this waits for none; afterwards a
    // hand-run updater finds nothing of this tree either.
    unregisterAll(*root);
    runtime.unlock();
    // Nodes go outside the lock: a node's destructor may wait for a bus observer
    // that is itself waiting for the lock (and then finds no tree).
    delete root;
    runtime.release(this);
}

void CoreBoot::addNodeFactory(iNodeFactory* factory)
{
    if (factory)
        mPendingFactories.emplace_back(factory);
}

bool CoreBoot::Boot(const String& name, const String& configFile)
{
    const std::string file = configFile.utf8();
    Runtime& runtime = Runtime::instance();
    if (mRoot || !runtime.claim(this))
    {
        logError(__LINE__, "Cannot boot " + file + ": a tree is already running");
        return false;
    }
    const bool booted = build(name, configFile);
    if (!booted)
        runtime.release(this);
    return booted;
}

bool CoreBoot::build(const String& name, const String& configFile)
{
    const std::string file = configFile.utf8();
    if (!wxFileName::FileExists(configFile.wx()))
    {
        logError(__LINE__, "Cannot boot: configuration file " + file + " not found");
        return false;
    }
    std::string bytes;
    if (!readBytes(file, bytes))
    {
        logError(__LINE__, "Cannot boot: configuration file " + file + " is not readable");
        return false;
    }
    const std::string text = normaliseLineEnds(toUtf8(bytes, file));
    bytes.clear();
    const XmlShape shape = measureXml(text, kMaxDepth, kMaxNodes);
    if (shape == XmlShape::TooDeep)
    {
        logError(__LINE__, "Cannot boot: " + file + ": elements nested deeper than " + std::to_string(kMaxDepth) +
                               " levels");
        return false;
    }
    if (shape == XmlShape::TooManyElements)
    {
        logError(__LINE__, "Cannot boot: " + file + ": more than " + std::to_string(kMaxNodes) + " nodes");
        return false;
    }
    TiXmlDocument document;
    const char* stop = document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error() && document.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY &&
        text.find_first_not_of(" \t\r\n") != std::string::npos)
    {
        // Text ahead of the first element: TinyXML only sees no document.
        logError(__LINE__, "Cannot boot: " + file + ":" + positionOf(text, text.find_first_not_of(" \t\r\n")) +
                               ": text outside the root element");
        return false;
    }
    if (document.Error())
    {
        logError(__LINE__, "Cannot boot: " + file + ":" + std::to_string(document.ErrorRow()) + ":" +
                               std::to_string(document.ErrorCol()) + ": malformed XML: " + document.ErrorDesc());
        return false;
    }
    std::string misplaced;
    if (!checkStructure(document, text, stop, misplaced))
    {
        logError(__LINE__, "Cannot boot: " + file + ":" + misplaced);
        return false;
    }
    TiXmlElement* top = document.RootElement();
    if (!top || top->ValueStr() != kRootElement)
    {
        logError(__LINE__, "Cannot boot: " + file + ": the root element must be <core>");
        return false;
    }

    auto root = std::make_unique<CoreBase>(name);
    copyAttributes(*top, *root);
    // The root owns the factories while the tree runs; a failed boot takes them back
    // so that the next attempt still knows the node types.
    std::vector<iNodeFactory*> handedOver;
    for (auto& factory : mPendingFactories)
    {
        handedOver.push_back(factory.get());
        root->addNodeFactory(factory.release());
    }
    mPendingFactories.clear();
    const auto takeFactoriesBack = [&] {
        for (iNodeFactory* factory : handedOver)
            if (root->releaseFactory(factory))
                mPendingFactories.emplace_back(factory);
    };

    std::vector<iNode*> loaded;
    std::string error;
    root->readAttributes();
    if (!loadChildren(*root, *top, *root, file, loaded, error))
    {
        logError(__LINE__, "Cannot boot: " + error);
        takeFactoriesBack();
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
    SaveOrder& order = saveOrder();
    std::string text;
    std::uint64_t sequence = 0;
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
        sequence = order.nextSequence++;
    }
    std::lock_guard<std::mutex> guard(order.mutex);
    std::string error;
    std::string target;
    if (!resolveLinks(file, target, error))
    {
        ZyLog::Streamer(4, __LINE__, __FILE__, "Save") << "Cannot save " << file << ": " << error;
        return false;
    }
    std::uint64_t& newest = order.written[target];
    if (newest > sequence)
        return true;
    if (!replaceFile(target, text, error))
    {
        ZyLog::Streamer(4, __LINE__, __FILE__, "Save") << "Cannot save " << file << ": " << error;
        return false;
    }
    newest = sequence;
    return true;
}

} // namespace CoreUnit
