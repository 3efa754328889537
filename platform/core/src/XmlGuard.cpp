#include "XmlGuard.h"

#include <cctype>
#include <cstring>

// Follows TinyXML 2.6's reading of UTF-8 text step by step (its Identify, element,
// attribute, declaration, comment, CDATA and unknown rules), keeping only a depth
// counter instead of its recursion. Where TinyXML would stop with an error the
// measurement stops too: nothing after that point reaches the parser's recursion.
// Entities need no care here: on valid UTF-8 text an entity never spans a delimiter.

namespace CoreUnit {
namespace {

bool isWhite(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
}

// Whitespace, and the byte order marks TinyXML skips along with it in UTF-8 text.
const char* skipWhite(const char* p)
{
    for (;;)
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        if (u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF))))
            p += 3;
        else if (*p && isWhite(*p))
            ++p;
        else
            return p;
    }
}

bool isAlpha(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 127 ? std::isalpha(u) != 0 : true;
}

bool isAlphaNum(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 127 ? std::isalnum(u) != 0 : true;
}

bool startsWith(const char* p, const char* tag)
{
    return std::strncmp(p, tag, std::strlen(tag)) == 0;
}

bool startsWithNoCase(const char* p, const char* tag)
{
    for (; *tag; ++p, ++tag)
        if (!*p || std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*tag)))
            return false;
    return true;
}

// After the name, or null when no name starts here.
const char* readName(const char* p)
{
    if (!*p || !(isAlpha(*p) || *p == '_'))
        return nullptr;
    while (*p && (isAlphaNum(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':'))
        ++p;
    return p;
}

// After `end`, or null when it never comes.
const char* after(const char* p, const char* end)
{
    const char* found = std::strstr(p, end);
    return found ? found + std::strlen(end) : nullptr;
}

// name = value, the value quoted or not; null where TinyXML reports an error.
const char* readAttribute(const char* p)
{
    p = skipWhite(p);
    if (!*p)
        return nullptr;
    p = readName(p);
    if (!p || !*p)
        return nullptr;
    p = skipWhite(p);
    if (*p != '=')
        return nullptr;
    p = skipWhite(p + 1);
    if (!*p)
        return nullptr;
    if (*p == '\'' || *p == '"')
    {
        const char quote[2] = {*p, 0};
        p = after(p + 1, quote);
        return p && *p ? p : nullptr;
    }
    while (*p && !isWhite(*p) && *p != '/' && *p != '>')
    {
        if (*p == '\'' || *p == '"')
            return nullptr;
        ++p;
    }
    return p;
}

// "<?xml ... >": only its version, encoding and standalone values are read as attributes.
const char* readDeclaration(const char* p)
{
    p += 5;
    while (*p)
    {
        if (*p == '>')
            return p + 1;
        p = skipWhite(p);
        if (*p && (startsWithNoCase(p, "version") || startsWithNoCase(p, "encoding") || startsWithNoCase(p, "standalone")))
        {
            p = readAttribute(p);
            if (!p)
                return nullptr;
        }
        else
            while (*p && *p != '>' && !isWhite(*p))
                ++p;
    }
    return nullptr;
}

} // namespace

XmlShape measureXml(const std::string& text, std::size_t maxDepth, std::size_t maxElements)
{
    const char* p = skipWhite(text.c_str());
    std::size_t depth = 0;
    std::size_t elements = 0;
    while (p && *p)
    {
        if (*p != '<')
        {
            // Text inside an element runs to the next '<'; the document level takes none.
            if (depth == 0)
                break;
            p = std::strchr(p, '<');
            if (!p)
                break;
        }
        if (depth > 0 && startsWith(p, "</"))
        {
            p = std::strchr(p + 2, '>');
            if (!p)
                break;
            ++p;
            --depth;
        }
        else if (startsWithNoCase(p, "<?xml"))
            p = readDeclaration(p);
        else if (startsWith(p, "<!--"))
            p = after(p + 4, "-->");
        else if (startsWith(p, "<![CDATA["))
            p = after(p + 9, "]]>");
        else if (isAlpha(p[1]) || p[1] == '_')
        {
            p = readName(skipWhite(p + 1));
            if (!p || !*p)
                break;
            if (++depth > maxDepth)
                return XmlShape::TooDeep;
            if (++elements > maxElements)
                return XmlShape::TooManyElements;
            for (;;)
            {
                p = skipWhite(p);
                if (!*p)
                    return XmlShape::Acceptable;
                if (*p == '/')
                {
                    if (p[1] != '>')
                        return XmlShape::Acceptable;
                    p += 2;
                    --depth;
                    break;
                }
                if (*p == '>')
                {
                    ++p;
                    break;
                }
                p = readAttribute(p);
                if (!p || !*p)
                    return XmlShape::Acceptable;
            }
        }
        else
        {
            // "<!DOCTYPE ...>" and anything else TinyXML does not know: up to the first '>'.
            p = std::strchr(p + 1, '>');
            if (p)
                ++p;
        }
        if (p)
            p = skipWhite(p);
    }
    return XmlShape::Acceptable;
}

} // namespace CoreUnit
