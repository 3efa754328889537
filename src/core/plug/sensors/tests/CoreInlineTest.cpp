/*
 * Checks that the short convenience members of nodes, elements and strings reach the general
 * operation behind them with the right arguments. A recording node overrides the general
 * operations and logs each call as one text, so a test runs a shortcut and then compares the whole
 * log, order included. The tree tests use plain nodes and compare the collected order by name. The
 * last tests turn to attribute lookup and to formatting, assigning and streaming strings.
 */
#include "core/Core.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace CoreUnit;

namespace {

// Records which framework operation each convenience member reaches, with its arguments.
class RecordingNode : public iNode
{
public:
    RecordingNode(iNode* parent, const String& name) : iNode(parent, name) {}

    // Creates nothing and answers with the node itself, so a test can tell by the pointer that a
    // shortcut hands back this call's result.
    iNode* CreateChild(const String& name, const String& type, const String& label, bool initialise) override
    {
        // An empty text leaves nothing between its commas: createChild("T") is logged as
        // "CreateChild(,T,,true)".
        calls.push_back("CreateChild(" + name.utf8() + "," + type.utf8() + "," + label.utf8() + "," +
                        (initialise ? "true" : "false") + ")");
        return this;
    }
    iNode* SearchOrCreate(bool& created, const wxString& path, const wxString& type,
                          const wxString& defaultType) override
    {
        // Logged before the flag is overwritten below, so the entry shows the value the caller
        // passed in.
        calls.push_back("SearchOrCreate(" + std::string(created ? "true" : "false") + "," +
                        path.ToStdString() + "," + type.ToStdString() + "," + defaultType.ToStdString() + ")");
        created = true;
        return this;
    }
    // Reads the names of both nodes, so neither pointer may be null. Returning the target lets
    // copyTo's result be recognised.
    iNode* CopyChild(iNode* child, iNode* target, bool keepName, bool withChildren) override
    {
        calls.push_back("CopyChild(" + child->getName().utf8() + "," + target->getName().utf8() + "," +
                        (keepName ? "true" : "false") + "," + (withChildren ? "true" : "false") + ")");
        return target;
    }
    // Both texts are passed by reference and changed in place; the entry holds them as they came
    // in, the caller gets them with "_new" appended.
    void generateChildName(String& name, String& label) override
    {
        calls.push_back("generateChildName(" + name.utf8() + "," + label.utf8() + ")");
        name = name + String("_new");
        label = label + String("_new");
    }
    void setName(const String& name) override
    {
        calls.push_back("setName(" + name.utf8() + ")");
        // The qualified call stores the name in the base class without coming back into this
        // override.
        iNode::setName(name);
    }
    void setLabel(const String& label) override
    {
        calls.push_back("setLabel(" + label.utf8() + ")");
        iNode::setLabel(label);
    }

    // Holds the calls on this one node only. Parent and child keep separate logs, so the order
    // between two nodes is not recorded.
    std::vector<std::string> calls;
};

std::vector<std::string> names(const std::vector<iNode*>& nodes)
{
    std::vector<std::string> result;
    // A null entry becomes "(null)", so one that should have been skipped shows as a mismatch
    // instead of crashing the test.
    for (const iNode* n : nodes)
        result.push_back(n ? n->getName().utf8() : "(null)");
    return result;
}

} // namespace

TEST(InlineOperations, CreateChildShortcutsPassEmptyTextsAndInitialise)
{
    // createChild(T) is CreateChild("", T, "", true); createChild(T1, T2) is CreateChild(T1, T2, "", true).
    RecordingNode node(nullptr, "n");
    EXPECT_EQ(node.createChild("T"), &node);
    EXPECT_EQ(node.createChild("T1", "T2"), &node);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"CreateChild(,T,,true)", "CreateChild(T1,T2,,true)"}));
}

TEST(InlineOperations, SearchOrCreatePassesNodeAsDefaultTypeAndDropsTheFlag)
{
    // searchOrCreate(path, type) reaches SearchOrCreate(false, path, type, "node").
    RecordingNode node(nullptr, "n");
    EXPECT_EQ(node.searchOrCreate("a/b", "counter"), &node);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"SearchOrCreate(false,a/b,counter,node)"}));
}

TEST(InlineOperations, GenerateNodeNameSetsLabelBeforeName)
{
    // The child's name and label are rewritten by the parent, then set label first.
    RecordingNode parent(nullptr, "parent");
    RecordingNode* child = new RecordingNode(&parent, "child");
    // Calling the base version bypasses the recorder, so the child's log is still empty when
    // generateNodeName starts.
    child->iNode::setLabel("lab");
    parent.generateNodeName(child);
    EXPECT_EQ(parent.calls, (std::vector<std::string>{"generateChildName(child,lab)"}));
    // The parent logged the old texts and the child receives the new ones, so the rewriting
    // happened between the two steps.
    EXPECT_EQ(child->calls, (std::vector<std::string>{"setLabel(lab_new)", "setName(child_new)"}));
}

TEST(InlineOperations, CopyToAsksTheParentAndWithoutOneCopiesNothing)
{
    // copyTo(target) is the parent's CopyChild(this, target, false, true); without a parent it is null.
    RecordingNode parent(nullptr, "parent");
    RecordingNode target(nullptr, "target");
    auto* child = new RecordingNode(&parent, "child");
    EXPECT_EQ(child->copyTo(&target), &target);
    EXPECT_EQ(parent.calls, (std::vector<std::string>{"CopyChild(child,target,false,true)"}));

    RecordingNode orphan(nullptr, "orphan");
    EXPECT_EQ(orphan.copyTo(&target), nullptr);
    EXPECT_TRUE(orphan.calls.empty());
    // The target is not asked in place of a missing parent, and the successful copy above did not
    // call it either.
    EXPECT_TRUE(target.calls.empty());
}

TEST(InlineOperations, CollectAllChildrenIsPreOrderByKeyAndAppends)
{
    // Children come by key (equal keys in insertion order), null entries skipped, subtrees in pre-order.
    iNode root(nullptr, "root");
    auto* b = new iNode(nullptr, "B");
    auto* a = new iNode(nullptr, "A");
    root.addChild(5, b);
    // Added after B but under the lower key, so A must come out first.
    root.addChild(1, a);
    // Shares key 1 with A; if it were collected, the name list would contain "(null)".
    root.addChild(1, nullptr);
    new iNode(a, "A1");
    new iNode(a, "A2");
    auto* c = new iNode(nullptr, "C");
    root.addChild(5, c); // same key as B, after it

    iNode marker(nullptr, "first");
    // Starting with an entry already in the vector shows that collecting appends and does not
    // clear.
    std::vector<iNode*> flat{&marker};
    root.collectAllChildren(flat, false);
    EXPECT_EQ(names(flat), (std::vector<std::string>{"first", "A", "B", "C"}));

    std::vector<iNode*> deep;
    root.collectAllChildren(deep, true);
    EXPECT_EQ(names(deep), (std::vector<std::string>{"A", "A1", "A2", "B", "C"}));
    EXPECT_EQ(root.GetFullPath(), root.getFullPath());
}

TEST(InlineOperations, CollectAndSortSortsTheWholeVector)
{
    // collectAndSortAllChildren sorts everything in the vector, earlier entries included.
    iNode root(nullptr, "root");
    new iNode(&root, "n10");
    new iNode(&root, "n2");
    iNode early(nullptr, "n1");
    // This node is not below root, so its place in the result shows that entries present before
    // the call are sorted too.
    std::vector<iNode*> nodes{&early};
    root.collectAndSortAllChildren(nodes, true, "name", true);
    // Numbers inside names count as numbers: plain character order would put "n10" before "n2".
    EXPECT_EQ(names(nodes), (std::vector<std::string>{"n1", "n2", "n10"}));
    // The vector still holds the first result, and the last argument now reverses the order. Only
    // the front is compared, so repeated children do not matter.
    root.collectAndSortAllChildren(nodes, false, "name", false);
    EXPECT_EQ(names(nodes).front(), "n10");
}

TEST(InlineOperations, HasAttributeOfTextAndNarrowNameAgree)
{
    // Both overloads answer alike, and the wide one honours an override of the narrow one.
    CoreElement element;
    element.setAttribute("log", "true");
    EXPECT_TRUE(element.hasAttribute(String("log")));
    EXPECT_TRUE(element.hasAttribute(std::string("log")));
    EXPECT_FALSE(element.hasAttribute(String("max_age")));
    EXPECT_FALSE(element.hasAttribute(std::string("max_age")));

    struct Everything : CoreElement
    {
        // Declaring this overload hides the base's other one, which the using declaration brings
        // back for the call below.
        bool hasAttribute(const std::string&) const override { return true; }
        using CoreElement::hasAttribute;
    } everything;
    // No such attribute was set, so the answer is true only if the wide overload goes through the
    // virtual narrow one.
    EXPECT_TRUE(everything.hasAttribute(String("anything")));
}

TEST(InlineOperations, FormatFollowsTheCVariadicPromotions)
{
    // format passes its arguments through: ints, promoted unsigned chars, doubles and wide texts.
    EXPECT_EQ(String::format(L"%d", 7), String("7"));
    // The value reaches the variadic call as int 200; read as a signed char it would print -56.
    EXPECT_EQ(String::format(L"%d", static_cast<unsigned char>(200)), String("200"));
    EXPECT_EQ(String::format(L"%i: Sensor not found", 12), String("12: Sensor not found"));
    EXPECT_EQ(String::format(L"%lf", 0.5), String("0.500000"));
    // Here %s takes wide texts, whereas the standard C wide printf functions expect %ls for them.
    EXPECT_EQ(String::format(L"%i (%s) / %s", 3, L"Master", L"ok"), String("3 (Master) / ok"));
    EXPECT_EQ(String::format(L"%d;%lf;%lf;%lf;", 1, 0.5, 0.52, 90.0), String("1;0.500000;0.520000;90.000000;"));
}

TEST(InlineOperations, AssignmentCopiesAndStreamingWritesUtf8)
{
    // Assignment returns the string itself; streaming into a stringstream writes UTF-8.
    String a("x");
    const String b(L"Ma\u00df \u00b0");
    EXPECT_EQ(&(a = b), &a);
    EXPECT_EQ(a, b);
    std::stringstream stream;
    stream << "len=" << 3 << " ";
    // As a statement of its own this has a std::stringstream on the left; chained after the texts
    // above it would have a std::ostream.
    stream << b;
    // U+00DF becomes the bytes C3 9F and U+00B0 becomes C2 B0.
    EXPECT_EQ(stream.str(), "len=3 Ma\xc3\x9f \xc2\xb0");
}
