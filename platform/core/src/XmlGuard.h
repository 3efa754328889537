#pragma once

#include <cstddef>
#include <string>

namespace CoreUnit {

enum class XmlShape
{
    Acceptable,
    TooDeep,
    TooManyElements,
};

// Measures element nesting and element count of UTF-8 text the way TinyXML will
// read it, without recursion, so that a file which would exhaust the parser's
// stack or the memory is refused before the parser sees it. Markup inside
// comments, CDATA sections and attribute values does not count. Stops at the
// first point where TinyXML would stop with an error.
XmlShape measureXml(const std::string& text, std::size_t maxDepth, std::size_t maxElements);

} // namespace CoreUnit
