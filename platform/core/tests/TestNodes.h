/*
 * Shared fixtures for the core tests: a node that records how the framework drives it, the factory
 * that builds it, and scratch files to boot from. BootedCounter joins them: it writes a small XML
 * tree, boots it with the factory and keeps a pointer to the node that results. The hook log is
 * one list for the whole process, so entries from earlier trees stay in it until a test clears it.
 */
#pragma once

#include "core/Core.h"
#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace coretest {

// Records the hooks the framework calls, in order, across all instances.
inline std::vector<std::string>& hookLog()
{
    static std::vector<std::string> log;
    return log;
}

class CountingNode : public CoreUnit::iNode
{
public:
    CountingNode(CoreUnit::iNode* parent, const CoreUnit::String& name) : iNode(parent, name) {}
    // Unregisters while calls and action still exist; they are destroyed right after this body.
    ~CountingNode() override { unregisterAutoUpdater(); }

    void readAttributes() override
    {
        iNode::readAttributes();
        // A missing attribute gives -1, the same as the initial value.
        mLimit = getIntAttribute("limit", -1);
        hookLog().push_back("read " + getName().utf8());
    }
    void writeAttributes() override
    {
        setIntAttribute("limit", mLimit, 0, 0);
        iNode::writeAttributes();
    }
    void onInit() override { hookLog().push_back("init " + getName().utf8()); }
    void onAutoUpdate(double) override
    {
        ++calls;
        if (action)
            action(*this);
    }

    int mLimit = -1;
    // Atomic because the updater thread counts while a test thread may read.
    std::atomic<int> calls{0};
    // Runs inside onAutoUpdate, on the calling thread; an empty one is skipped. It has no lock of
    // its own, so set it before registering the node.
    std::function<void(CountingNode&)> action;
};

class CountingFactory : public CoreUnit::iNodeFactory
{
public:
    CountingFactory() : iNodeFactory(nullptr, "counting")
    {
        // Both calls are needed: a type whose factory has not registered its elements is not
        // built.
        Register("counter");
        RegisterElements();
    }
    CoreUnit::iNode* Create(const CoreUnit::String& type, TiXmlElement*, CoreUnit::iNode* parent) override
    {
        return type == CoreUnit::String("counter") ? new CountingNode(parent, type) : nullptr;
    }
};

// A scratch directory per test, removed afterwards.
class ScratchDir
{
public:
    // The process id keeps parallel test runs apart and the counter keeps directories within one
    // run apart, as in core_test_4711_0 and core_test_4711_1.
    ScratchDir()
        : mPath(std::filesystem::temp_directory_path() /
                ("core_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)))
    {
        // An earlier process with the same id may have left files here.
        std::filesystem::remove_all(mPath);
        std::filesystem::create_directories(mPath);
    }
    ~ScratchDir() { std::filesystem::remove_all(mPath); }

    std::string write(const std::string& name, const std::string& text) const
    {
        const auto file = mPath / name;
        std::ofstream(file) << text;
        return file.string();
    }
    std::string path(const std::string& name) const { return (mPath / name).string(); }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    std::filesystem::path mPath;
};

inline std::string readText(const std::string& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A booted tree with one counting node "C", updated by the real updater thread.
class BootedCounter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        boot = std::make_unique<CoreUnit::CoreBoot>();
        boot->addNodeFactory(new CountingFactory);
        ASSERT_TRUE(boot->Boot("Core", scratch.write("t.xml", R"(<core><node name="C" type="counter"/></core>)")));
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "test");
        node = dynamic_cast<CountingNode*>(locker.Write()->Search("C"));
        ASSERT_NE(node, nullptr);
    }
    // Declared before boot, so the tree is destroyed first, while its XML file still exists.
    ScratchDir scratch;
    std::unique_ptr<CoreUnit::CoreBoot> boot;
    // Belongs to the tree in boot and dangles once boot is reset.
    CountingNode* node = nullptr;
};

} // namespace coretest
