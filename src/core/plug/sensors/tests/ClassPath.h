#pragma once

// The class path a node class leaves for the framework, which tells node
// types apart by it.

#include <string>

template <class Node>
class ClassPathProbe : public Node
{
public:
    using Node::Node;
    std::string classPath() const { return this->mClassPath.utf8(); }
};
