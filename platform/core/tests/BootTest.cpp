#include "TestNodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

    ScratchDir scratch;
    std::string file;
    std::unique_ptr<CoreBoot> boot;
};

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
    // A bad attribute value is no boot error: the node's getter falls back.
    ASSERT_TRUE(bootText(R"(<core><node name="C" type="counter" limit="many"/></core>)"));
    CoreLocker locker(__LINE__, __FILE__, "test");
    EXPECT_EQ(static_cast<CountingNode*>(locker.Write()->Search("C"))->mLimit, -1);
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
