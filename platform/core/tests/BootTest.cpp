#include "TestNodes.h"

#include "zylog/Streamer.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace CoreUnit;
using coretest::CountingFactory;
using coretest::CountingNode;
using coretest::hookLog;
using coretest::readText;
using coretest::ScratchDir;

namespace {

const char* const kTree = R"(<?xml version="1.0" encoding="UTF-8"?>
<core name="ignored" owner="site">
  <node name="Sensors" type="node" label="All sensors" note="kept">
    <node name="Counter" type="counter" limit="3" unit="mm"/>
  </node>
  <node name="Other" limit="x"/>
</core>
)";

// Boots without the updater thread; the test owns the scratch directory.
class Boot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hookLog().clear();
        boot = std::make_unique<CoreBoot>(CoreBoot::Options{false});
        boot->addNodeFactory(new CountingFactory);
    }
    bool bootText(const std::string& text)
    {
        file = scratch.write("tree.xml", text);
        return boot->Boot("Core", file);
    }
    // The record the failed boot wrote to standard error.
    std::string bootErrorFor(const std::string& path)
    {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(boot->Boot("Core", path));
        return testing::internal::GetCapturedStderr();
    }

    void setCounterLimit(int limit)
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        static_cast<CountingNode*>(locker.Write()->Search("Sensors/Counter"))->mLimit = limit;
    }
    // Names in the scratch directory, to see that nothing was left behind.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(scratch.path(""))))
            names.insert(entry.path().filename().string());
        return names;
    }

    ScratchDir scratch;
    std::string file;
    std::unique_ptr<CoreBoot> boot;
};

std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

} // namespace

TEST_F(Boot, BuildsTheTreeReadsAttributesThenInitialisesOnce)
{
    // Nodes come from their factories; readAttributes runs at load, onInit after the whole load.
    ASSERT_TRUE(bootText(kTree));
    CoreLocker locker(__LINE__, __FILE__, "test");
    CoreBase* root = locker.Write();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), String("Core"));
    auto* counter = dynamic_cast<CountingNode*>(root->Search("/Core/Sensors/Counter"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->mLimit, 3);
    EXPECT_EQ(root->Search("Sensors")->getLabel(), String("All sensors"));
    EXPECT_EQ(hookLog(), (std::vector<std::string>{"read Counter", "init Counter"}));
}

TEST_F(Boot, AttributeThatDoesNotConvertTakesTheFallback)
{
    // A bad attribute value is no boot error: the node's getter falls back, and one record names the
    // node's path, the attribute, the text and the value used.
    ZyLog::ScopedCapture capture;
    ASSERT_TRUE(bootText(R"(<core><node name="S"><node name="C" type="counter" limit="many"/></node></core>)"));
    CoreLocker locker(__LINE__, __FILE__, "test");
    auto* counter = static_cast<CountingNode*>(locker.Write()->Search("S/C"));
    EXPECT_EQ(counter->mLimit, -1);
    const auto records = capture.recordsOf("readAttributes", 3);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "/Core/S/C: attribute \"limit\" = \"many\" is not a whole number; using -1");

    counter->readAttributes(); // the same text again: no second record
    EXPECT_EQ(capture.recordsOf("readAttributes", 3).size(), 1u);
}

TEST_F(Boot, BadInputIsRefusedWithAClearReason)
{
    // Each kind of bad configuration fails the boot, says why, and leaves no tree running.
    const struct { const char* name; const char* text; const char* reason; } cases[] = {
        {"malformed", "<core>\n  <node name=\"a\">\n</core>\n", "tree.xml:3:"},
        {"wrong root", "<tree/>", "root element must be <core>"},
        {"unknown type", "<core><node name=\"a\" type=\"nope\"/></core>", "unknown node type \"nope\""},
        {"stray element", "<core><thing/></core>", "unexpected element <thing>"},
        {"empty file", "", "malformed XML"},
        {"second root", "<core/>\n <core/>\n", "tree.xml:2:2: a second root element <core>"},
        {"text in core", "<core>\n  <node/>stray\n</core>\n", "tree.xml:2:10: stray text \"stray\""},
        {"text in a node", "<core><node>x</node></core>", "tree.xml:1:13: stray text \"x\""},
        {"text after root", "<core/>\n\n  tail", "tree.xml:3:3: text outside the root element"},
        {"text before root", "lead<core/>", "tree.xml:1:1: text outside the root element"},
    };
    for (const auto& c : cases)
    {
        const std::string path = scratch.write("tree.xml", c.text);
        const std::string error = bootErrorFor(path);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find("tree.xml"), std::string::npos) << c.name << ": " << error;
        CoreLocker locker(__LINE__, __FILE__, "test");
        EXPECT_EQ(locker.Write(), nullptr) << c.name;
    }
}

TEST_F(Boot, UnknownNodeTypeGivesOneRecord)
{
    // The refused boot says why once, at level 4, and nothing else.
    ZyLog::ScopedCapture capture;
    EXPECT_FALSE(bootText("<core><node name=\"a\" type=\"nope\"/></core>"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_NE(records[0].text.find("unknown node type \"nope\""), std::string::npos) << records[0].text;
}

TEST_F(Boot, MissingOrUnreadableFileIsRefused)
{
    // A missing file and a directory in the file's place both fail with the path named.
    const std::string missing = scratch.path("missing.xml");
    EXPECT_NE(bootErrorFor(missing).find("missing.xml not found"), std::string::npos);
    const std::string directory = scratch.path("dir.xml");
    std::filesystem::create_directory(directory);
    EXPECT_NE(bootErrorFor(directory).find("dir.xml"), std::string::npos);
}

TEST_F(Boot, OnlyOneTreeRunsAtATime)
{
    // A second boot while a tree runs is refused.
    ASSERT_TRUE(bootText(kTree));
    CoreBoot second{CoreBoot::Options{false}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.Boot("Core", file));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already running"), std::string::npos);
}

TEST_F(Boot, SaveWritesNodeAttributesAndKeepsUntouchedOnes)
{
    // A save runs writeAttributes and keeps every attribute the node did not write.
    ASSERT_TRUE(bootText(kTree));
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        static_cast<CountingNode*>(locker.Write()->Search("Sensors/Counter"))->mLimit = 9;
    }
    ASSERT_TRUE(boot->Save());
    const std::string saved = readText(file);
    EXPECT_NE(saved.find("limit=\"9\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("unit=\"mm\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("note=\"kept\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("owner=\"site\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("label=\"All sensors\""), std::string::npos) << saved;

    // The saved file boots into the same tree.
    boot.reset();
    CoreBoot again{CoreBoot::Options{false}};
    again.addNodeFactory(new CountingFactory);
    ASSERT_TRUE(again.Boot("Core", file));
    CoreLocker locker(__LINE__, __FILE__, "test");
    EXPECT_EQ(static_cast<CountingNode*>(locker.Write()->Search("Sensors/Counter"))->mLimit, 9);
}

TEST_F(Boot, SaveReplacesTheFileAtomically)
{
    // The file is replaced by rename: a link to the old file keeps the old text, no temporary stays.
    ASSERT_TRUE(bootText(kTree));
    const std::string oldLink = scratch.path("old.xml");
    ASSERT_EQ(::link(file.c_str(), oldLink.c_str()), 0);
    ASSERT_TRUE(boot->Save());
    EXPECT_EQ(readText(oldLink), kTree);
    EXPECT_NE(readText(file), kTree);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

TEST_F(Boot, FailedSaveLeavesTheOldFile)
{
    // A save that cannot write reports failure and leaves the existing file untouched.
    ASSERT_TRUE(bootText(kTree));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(boot->Save(scratch.path("no/such/dir/tree.xml")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot save"), std::string::npos);
    EXPECT_EQ(readText(file), kTree);
}

TEST_F(Boot, SaveWritesThroughASymbolicLinkToTheFileItNames)
{
    // A tree booted through a (relative) link saves into the linked file; the link stays a link.
    const std::string real = scratch.write("real.xml", kTree);
    file = scratch.path("link.xml");
    ASSERT_EQ(::symlink("real.xml", file.c_str()), 0);
    ASSERT_TRUE(boot->Boot("Core", file));
    setCounterLimit(9);
    ASSERT_TRUE(boot->Save());
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_NE(readText(real).find("limit=\"9\""), std::string::npos) << readText(real);
    EXPECT_EQ(entries(), (std::set<std::string>{"link.xml", "real.xml"}));
}

TEST_F(Boot, SaveKeepsTheFileMode)
{
    // A saved file keeps its permission bits, whatever the process's umask.
    for (const ::mode_t mode : {0600, 0640, 0664})
    {
        ASSERT_TRUE(bootText(kTree));
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(boot->Save());
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        boot = std::make_unique<CoreBoot>(CoreBoot::Options{false});
        boot->addNodeFactory(new CountingFactory);
    }
}

TEST_F(Boot, SaveNeverWritesThroughSomethingAlreadyAtATemporaryName)
{
    // A link at "<file>.tmp" aimed at an unrelated file is neither followed nor removed.
    ASSERT_TRUE(bootText(kTree));
    const std::string victim = scratch.write("victim.txt", "unrelated");
    ASSERT_EQ(::symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    setCounterLimit(9);
    ASSERT_TRUE(boot->Save());
    EXPECT_EQ(readText(victim), "unrelated");
    EXPECT_TRUE(std::filesystem::is_symlink(file + ".tmp"));
    EXPECT_NE(readText(file).find("limit=\"9\""), std::string::npos);
}

TEST_F(Boot, FailedSaveReportsItKeepsTheOldFileAndLeavesNothingBehind)
{
    // A save that cannot write or cannot rename returns false, logs why, and leaves the
    // directory as it was, the old file byte for byte and no descriptor open.
    ASSERT_TRUE(bootText(kTree));
    setCounterLimit(9);
    const std::string directoryTarget = scratch.path("dir.xml");
    std::filesystem::create_directory(directoryTarget);
    scratch.write("dir.xml/inside", "x");

    const struct { const char* name; std::string target; bool limitFileSize; const char* reason; } cases[] = {
        {"write fails (file size limit)", file, true, "cannot write"},
        {"rename fails (a directory in the way)", directoryTarget, false, "cannot replace"},
        {"directory missing", scratch.path("no/such/dir/tree.xml"), false, "cannot create"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = entries();
        const std::size_t descriptors = openDescriptorCount();
        ZyLog::ScopedCapture capture;
        bool saved = true;
        if (c.limitFileSize)
        {
            rlimit old{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
            rlimit small = old;
            small.rlim_cur = 64;
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            saved = boot->Save(c.target);
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        }
        else
            saved = boot->Save(c.target);
        EXPECT_FALSE(saved);
        const auto records = capture.recordsOf("Save", 4);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].text.find(c.reason), std::string::npos) << records[0].text;
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(readText(file), kTree);
        EXPECT_EQ(readText(directoryTarget + "/inside"), "x");
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

TEST_F(Boot, ConcurrentSavesAllSucceedAndReadersAlwaysFindAWholeFile)
{
    // Two threads saving at once both succeed every time, and a reader never sees a partial file.
    ASSERT_TRUE(bootText(kTree));
    constexpr int kSaves = 100;
    std::atomic<int> failedSaves{0};
    std::atomic<int> writersDone{0};
    auto saver = [&] {
        for (int i = 0; i < kSaves; ++i)
            if (!boot->Save())
                ++failedSaves;
        ++writersDone;
    };
    int reads = 0;
    int unparsable = 0;
    ZyLog::ScopedCapture capture;
    std::thread first(saver);
    std::thread second(saver);
    while (writersDone < 2)
    {
        TiXmlDocument document;
        ++reads;
        if (!document.LoadFile(file) || !document.RootElement())
            ++unparsable;
    }
    first.join();
    second.join();
    EXPECT_EQ(failedSaves, 0);
    EXPECT_EQ(unparsable, 0) << "of " << reads << " reads";
    EXPECT_EQ(entries(), (std::set<std::string>{"tree.xml"}));
}

TEST_F(Boot, SaveRemovesTemporaryFilesOfSavesThatWereKilled)
{
    // A temporary file named by a process that no longer runs is removed; names of live
    // processes and anything else that merely looks similar stay.
    ASSERT_TRUE(bootText(kTree));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string leftover = "tree.xml.tmp." + dead + ".0";
    scratch.write(leftover, "<core");
    const std::set<std::string> kept = {"tree.xml.tmp.1.0", "tree.xml.tmp", "tree.xml.tmp." + dead,
                                        "tree.xml.tmp." + dead + ".x", "other.xml.tmp." + dead + ".0"};
    for (const auto& name : kept)
        scratch.write(name, "keep");

    ASSERT_TRUE(boot->Save());
    auto expected = kept;
    expected.insert("tree.xml");
    EXPECT_EQ(entries(), expected);
}

namespace {

// Lets a test see the element its factory is handed.
class ElementProbeFactory : public iNodeFactory
{
public:
    ElementProbeFactory() : iNodeFactory(nullptr, "probe")
    {
        Register("probe");
        RegisterElements();
    }
    iNode* Create(const String& type, TiXmlElement* element, iNode* parent) override
    {
        elementInDocument.push_back(element && element->GetDocument() != nullptr);
        return new iNode(parent, type);
    }
    static inline std::vector<bool> elementInDocument;
};

std::string nested(int levels, const std::string& inner = "")
{
    std::string text = "<core>";
    for (int i = 0; i < levels; ++i)
        text += "<node>";
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += "</node>";
    return text + "</core>";
}

} // namespace

TEST_F(Boot, FactoriesAreHandedTheLoadedElementNotACopyOfItsSubtree)
{
    // Each node's factory receives the element inside the loaded document, so no level copies its subtree.
    ElementProbeFactory::elementInDocument.clear();
    boot->addNodeFactory(new ElementProbeFactory);
    ASSERT_TRUE(bootText(R"(<core><node type="probe"><node type="probe"><node type="probe"/></node></node></core>)"));
    EXPECT_EQ(ElementProbeFactory::elementInDocument, (std::vector<bool>{true, true, true}));
}

TEST_F(Boot, TimingManySiblingsWithOneNameBootFastWithUniqueNames)
{
    // 1,000 siblings called "n" (a 20 KB file) boot in well under a second as n, n_1, ..., n_999;
    // a taken suffix is skipped.
    std::string text = R"(<core><node name="n_2"/>)";
    for (int i = 0; i < 1000; ++i)
        text += R"(<node name="n"/>)";
    text += "</core>";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bootText(text));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    RecordProperty("boot_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

    CoreLocker locker(__LINE__, __FILE__, "test");
    const auto& children = locker.Write()->getChildIndex();
    std::set<std::string> names;
    for (const auto& entry : children)
        names.insert(entry.second->getName().utf8());
    EXPECT_EQ(names.size(), 1001u);
    EXPECT_EQ(std::next(children.begin())->second->getName(), String("n"));
    EXPECT_EQ(std::next(children.begin(), 2)->second->getName(), String("n_1"));
    EXPECT_EQ(std::next(children.begin(), 3)->second->getName(), String("n_3"));
    EXPECT_TRUE(names.count("n_1000"));
    EXPECT_EQ(std::next(children.begin(), 3)->second->getLabel(), String("n_3"));
}

TEST_F(Boot, FilesNestedTooDeepOrWithTooManyNodesAreRefusedBeforeParsing)
{
    // Depth and node count are checked on the raw text, so the recursive parser never sees a
    // file that could exhaust its stack; markup inside comments, CDATA and attribute values does not hide depth.
    std::string manyNodes = "<core>";
    for (int i = 0; i < 100000; ++i)
        manyNodes += "<node/>";
    manyNodes += "</core>";
    std::string hiddenEnds = "<core>";
    for (int i = 0; i < 300; ++i)
        hiddenEnds += "<node><!--</node>--><![CDATA[</node>]]><node a='</node>'/>";
    for (int i = 0; i < 300; ++i)
        hiddenEnds += "</node>";
    hiddenEnds += "</core>";

    const struct { const char* name; std::string text; const char* reason; } cases[] = {
        {"257 levels", nested(256), "nested deeper than 256"},
        {"100,000 levels", nested(100000), "nested deeper than 256"},
        {"100,001 nodes", manyNodes, "more than 100000 nodes"},
        {"end tags hidden in comments, CDATA and attributes", hiddenEnds, "nested deeper than 256"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ZyLog::ScopedCapture capture;
        EXPECT_FALSE(bootText(c.text));
        const auto records = capture.recordsOf("Boot", 4);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].text.find(c.reason), std::string::npos) << records[0].text;
        EXPECT_NE(records[0].text.find("tree.xml"), std::string::npos) << records[0].text;
    }

    // Just inside both limits still boots.
    ASSERT_TRUE(bootText(nested(255)));
    boot.reset();
    boot = std::make_unique<CoreBoot>(CoreBoot::Options{false});
    manyNodes.replace(manyNodes.find("<node/>"), 7, "");
    ASSERT_TRUE(bootText(manyNodes));
}

TEST_F(Boot, TextInOtherEncodingsKeepsEveryCharacterThroughASave)
{
    // Latin-1 text (declared, or simply not UTF-8) and other declared encodings read into the right
    // characters, and a save writes them back as UTF-8 under a UTF-8 declaration.
    const std::string body = "<core><node name=\"S\" type=\"counter\" label=\"Caf\xE9\" unit=\"\xB5m\"/></core>";
    const std::string utf8Body = "<core><node name=\"S\" type=\"counter\" label=\"Caf\xC3\xA9\" unit=\"\xC2\xB5m\"/></core>";
    const struct { const char* name; std::string text; const wchar_t* label; const wchar_t* unit; } cases[] = {
        {"Latin-1, no declaration", body, L"Caf\u00e9", L"\u00b5m"},
        {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body, L"Caf\u00e9", L"\u00b5m"},
        {"declared UTF-8 but Latin-1", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body, L"Caf\u00e9", L"\u00b5m"},
        {"declared windows-1252", "<?xml version='1.0' encoding='windows-1252'?>\n<core><node name=\"S\" type=\"counter\" label=\"\x80 5\" unit=\"\xB5m\"/></core>",
         L"\u20ac 5", L"\u00b5m"},
        {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + utf8Body, L"Caf\u00e9", L"\u00b5m"},
        {"UTF-8, no declaration", utf8Body, L"Caf\u00e9", L"\u00b5m"},
        {"character reference in Latin-1", "<core><node name=\"S\" type=\"counter\" label=\"&#8364;\xE9\" unit=\"\xB5m\"/></core>",
         L"\u20ac\u00e9", L"\u00b5m"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        boot = std::make_unique<CoreBoot>(CoreBoot::Options{false});
        boot->addNodeFactory(new CountingFactory);
        ASSERT_TRUE(bootText(c.text));
        auto check = [&](const char* when) {
            CoreLocker locker(__LINE__, __FILE__, "test");
            iNode* node = locker.Write()->Search("S");
            ASSERT_NE(node, nullptr) << when;
            EXPECT_EQ(node->getLabel(), String(c.label)) << when;
            EXPECT_EQ(node->getAttribute("unit", ""), String(c.unit)) << when;
        };
        check("after the boot");
        ASSERT_TRUE(boot->Save());
        const std::string saved = readText(file);
        EXPECT_NE(saved.find("encoding=\"UTF-8\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("unit=\"\xC2\xB5m\""), std::string::npos) << saved;
        boot = std::make_unique<CoreBoot>(CoreBoot::Options{false});
        boot->addNodeFactory(new CountingFactory);
        ASSERT_TRUE(boot->Boot("Core", file));
        check("after saving and booting again");
    }
}

TEST_F(Boot, FactoriesHandedOverSurviveAFailedBoot)
{
    // After a boot that fails part-way, the same CoreBoot still builds the custom node types.
    ZyLog::ScopedCapture capture;
    EXPECT_FALSE(bootText(R"(<core><node name="C" type="counter"/><node type="nope"/></core>)"));
    ASSERT_TRUE(bootText(R"(<core><node name="C" type="counter"/></core>)"));
    CoreLocker locker(__LINE__, __FILE__, "test");
    EXPECT_NE(dynamic_cast<CountingNode*>(locker.Write()->Search("C")), nullptr);
}

TEST(BootRace, OfTwoSimultaneousBootsExactlyOneStartsATree)
{
    // "No tree runs yet" and "this tree runs" are one step: two threads booting at once never both win.
    ScratchDir scratch;
    const std::string file = scratch.write("t.xml", R"(<core><node name="a"/></core>)");
    ZyLog::ScopedCapture capture;
    testing::internal::CaptureStderr();
    int bothWon = 0;
    int noneWon = 0;
    for (int round = 0; round < 60; ++round)
    {
        CoreBoot first{CoreBoot::Options{false}};
        CoreBoot second{CoreBoot::Options{false}};
        std::atomic<int> ready{0};
        bool won[2] = {false, false};
        auto run = [&](CoreBoot& boot, bool& result) {
            ++ready;
            while (ready < 2)
            {
            }
            result = boot.Boot("Core", file);
        };
        std::thread a(run, std::ref(first), std::ref(won[0]));
        std::thread b(run, std::ref(second), std::ref(won[1]));
        a.join();
        b.join();
        bothWon += won[0] && won[1];
        noneWon += !won[0] && !won[1];
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bothWon, 0);
    EXPECT_EQ(noneWon, 0);
}

TEST(CoreLockerTest, WriteGivesNullWithoutATreeAndTheRootWithOne)
{
    // Without a booted tree Write() is null; with one it is the root, under a lock other threads wait for.
    {
        CoreLocker locker(__LINE__, __FILE__, "test");
        EXPECT_EQ(locker.Write(), nullptr);
        EXPECT_TRUE(CoreLocker::isHeldByCurrentThread());
    }
    EXPECT_FALSE(CoreLocker::isHeldByCurrentThread());

    ScratchDir scratch;
    CoreBoot boot{CoreBoot::Options{false}};
    ASSERT_TRUE(boot.Boot("Core", scratch.write("t.xml", "<core/>")));
    std::atomic<bool> otherGotIn{false};
    {
        std::optional<CoreLocker> locker;
        locker.emplace(__LINE__, __FILE__, "test");
        CoreBase* root = locker->Write();
        ASSERT_NE(root, nullptr);
        {
            CoreLocker nested(__LINE__, __FILE__, "nested"); // recursive in one thread
            EXPECT_EQ(nested.Write(), root);
        }
        std::thread other([&] {
            CoreLocker theirs(__LINE__, __FILE__, "other");
            theirs.Write();
            otherGotIn = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(otherGotIn);
        locker.reset();
        other.join();
    }
    EXPECT_TRUE(otherGotIn);
}
