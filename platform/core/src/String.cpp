/*
 * Encodes wide text as UTF-8 by hand, one wchar_t at a time, and prints it to byte streams.
 */
#include "core/String.h"

#include <cstdint>
#include <ostream>

namespace CoreUnit {

std::string String::utf8() const
{
    std::string out;
    // One byte per character is only the minimum; other text makes the string grow.
    out.reserve(mText.length());
    for (const wchar_t wide : mText.ToStdWstring())
    {
        auto code = static_cast<std::uint32_t>(wide);
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            code = 0xFFFD; // no character: the replacement character stands in
        if (code < 0x80)
            out += static_cast<char>(code);
        else if (code < 0x800)
        {
            // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            // Four bytes carry 3, 6, 6 and 6 bits: 0x1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::ostream& printUtf8(std::ostream& stream, const String& text)
{
    return stream << text.utf8();
}

} // namespace CoreUnit
