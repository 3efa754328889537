#include "TestNodes.h"

#include <gtest/gtest.h>

using namespace CoreUnit;
using coretest::CountingFactory;

namespace {

// A bare root with the counting factory; no boot needed for tree operations.
class Tree : public ::testing::Test
{
protected:
    Tree() : root("Core") { root.addNodeFactory(new CountingFactory); }
    CoreBase root;
};

} // namespace

TEST_F(Tree, PathsAndSearchResolveAbsoluteAndRelative)
{
    // Full paths start at the root; Search takes them back, and relative paths too.
    iNode* sensors = root.CreateChild("Sensors", "node", "", true);
    iNode* distance = sensors->CreateChild("Distance", "counter", "", true);
    ASSERT_NE(distance, nullptr);
    EXPECT_EQ(distance->getFullPath(), String("/Core/Sensors/Distance"));
    EXPECT_EQ(root.Search("/Core/Sensors/Distance"), distance);
    EXPECT_EQ(distance->Search("/Core/Sensors/Distance"), distance);
    EXPECT_EQ(root.Search("Sensors/Distance"), distance);
    EXPECT_EQ(distance->Search("../Distance"), distance);
    EXPECT_EQ(root.Search("/Other/Sensors"), nullptr);
    EXPECT_EQ(root.Search("Sensors/Missing"), nullptr);
    EXPECT_EQ(root.Search(""), nullptr);
}

TEST_F(Tree, CreateChildUsesTheRegisteredFactoryAndMakesNamesUnique)
{
    // A child is built by its type's factory, renamed to the asked name, and never shares a name.
    iNode* first = root.CreateChild("Counter", "counter", "", true);
    iNode* second = root.CreateChild("Counter", "counter", "", true);
    iNode* unnamed = root.CreateChild("", "counter", "", true);
    ASSERT_TRUE(first && second && unnamed);
    EXPECT_NE(dynamic_cast<coretest::CountingNode*>(first), nullptr);
    EXPECT_EQ(first->getName(), String("Counter"));
    EXPECT_EQ(second->getName(), String("Counter_1"));
    EXPECT_EQ(unnamed->getName(), String("counter"));
    EXPECT_EQ(first->getType(), String("counter"));
    EXPECT_EQ(first->getLabel(), String("Counter"));
    EXPECT_EQ(root.getChildIndex().size(), 3u);
}

TEST_F(Tree, UnknownTypeBuildsNothing)
{
    // A type that no factory builds gives null and leaves the tree alone.
    EXPECT_EQ(root.CreateChild("x", "no_such_type", "", true), nullptr);
    EXPECT_TRUE(root.getChildIndex().empty());
}

TEST_F(Tree, FactoriesBuildOnlyAfterRegisteringTheirElements)
{
    // A factory that registered a type but not its elements builds nothing.
    auto* factory = new iNodeFactory(nullptr, "late");
    factory->Register("late_type");
    root.addNodeFactory(factory);
    EXPECT_EQ(root.CreateChild("a", "late_type", "", true), nullptr);
    factory->RegisterElements();
    EXPECT_NE(root.CreateChild("a", "late_type", "", true), nullptr);
}

TEST_F(Tree, SearchOrCreateCreatesMissingNodesOnTheWay)
{
    // Missing path elements are created as the default type, the last one as the asked type.
    bool created = false;
    iNode* node = root.SearchOrCreate(created, "Machine/Boom/Counter", "counter", "node");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(node->getType(), String("counter"));
    EXPECT_EQ(root.Search("Machine/Boom")->getType(), String("node"));
    EXPECT_EQ(root.SearchOrCreate(created, "Machine/Boom/Counter", "counter", "node"), node);
    EXPECT_FALSE(created);
}

TEST_F(Tree, CopyChildCopiesAttributesAndSubtree)
{
    // A copy carries the attributes and, when asked, the children; names stay unique in the target.
    iNode* source = root.CreateChild("Source", "counter", "", false);
    source->setAttribute("limit", "4");
    source->CreateChild("Leaf", "node", "", false);
    iNode* target = root.CreateChild("Target", "node", "", false);
    target->CreateChild("Source", "node", "", false);

    iNode* copy = root.CopyChild(source, target, false, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getParent(), target);
    EXPECT_EQ(copy->getName(), String("Source_1"));
    EXPECT_EQ(static_cast<coretest::CountingNode*>(copy)->mLimit, 4);
    EXPECT_NE(copy->Search("Leaf"), nullptr);
    EXPECT_EQ(root.CopyChild(copy, target, false, true), nullptr) << "only own children are copied";
}

TEST(NaturalSort, NumbersInTextsCompareByValue)
{
    // Natural order puts n2 before n10 and honours the direction flag.
    CoreBase root("Core");
    std::vector<iNode*> nodes;
    for (const char* name : {"n10", "n2", "n1", "m"})
        nodes.push_back(root.CreateChild(name, "node", "", false));
    iNode::naturalSortByAttribute(nodes, "order", true);
    std::vector<std::string> names;
    for (iNode* n : nodes)
        names.push_back(n->getName().utf8());
    EXPECT_EQ(names, (std::vector<std::string>{"m", "n1", "n2", "n10"}));

    nodes[0]->setAttribute("order", "z"); // the attribute wins over the name
    iNode::naturalSortByAttribute(nodes, "order", false);
    EXPECT_EQ(nodes[0]->getName(), String("m"));
    EXPECT_EQ(nodes[1]->getName(), String("n10"));
}

TEST(NodeLifetime, DeletingANodeTakesItsSubtreeAndLeavesTheParentIndex)
{
    // Deleting a child removes it from the parent's index together with its own children.
    CoreBase root("Core");
    iNode* a = root.CreateChild("A", "node", "", false);
    a->CreateChild("A1", "node", "", false);
    EXPECT_TRUE(root.deleteChild(a));
    EXPECT_TRUE(root.getChildIndex().empty());
    iNode* b = root.CreateChild("B", "node", "", false);
    delete b;
    EXPECT_TRUE(root.getChildIndex().empty());
}
