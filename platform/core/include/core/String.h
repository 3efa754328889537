#pragma once

#include <wx/string.h>

#include <iosfwd>
#include <sstream>
#include <string>
#include <type_traits>

namespace CoreUnit {

// The framework's text type: one wide wxString and nothing else.
class String
{
public:
    String() = default;
    String(const wchar_t* text) : mText(text ? text : L"") {}
    // Narrow literals and std::string are taken as UTF-8.
    String(const char* text) : mText(wxString::FromUTF8(text ? text : "")) {}
    String(const std::string& text) : mText(wxString::FromUTF8(text.c_str())) {}
    String(const wxString& text) : mText(text) {}
    String(const String& other) : mText(other.mText) {}

    String& operator=(const String& other);

    // printf-style formatting through wxString::Format; %s takes a wide text.
    template <typename... Args>
    static String format(const String& formatText, Args... args)
    {
        const wxString result = wxString::Format(formatText.mText, args...);
        return String(result.wc_str());
    }

    const wxString& wx() const { return mText; }
    wxString& wx() { return mText; }
    const wchar_t* wc_str() const { return mText.wc_str(); }
    // The UTF-8 encoding, made without wxString's conversion cache: that cache is
    // written by const calls, so two threads reading one String would race on it.
    std::string utf8() const;

    bool empty() const { return mText.empty(); }
    std::size_t length() const { return mText.length(); }

    String& operator+=(const String& other)
    {
        mText += other.mText;
        return *this;
    }
    friend String operator+(String left, const String& right) { return left += right; }

    friend bool operator==(const String& a, const String& b) { return a.mText == b.mText; }
    friend bool operator!=(const String& a, const String& b) { return a.mText != b.mText; }
    friend bool operator<(const String& a, const String& b) { return a.mText < b.mText; }

private:
    wxString mText;
};

std::stringstream& appendUtf8(std::stringstream& stream, const String& text);
std::ostream& printUtf8(std::ostream& stream, const String& text);

// Appends the UTF-8 encoding of the text; the logging stream uses it. A
// template on String itself, so that narrow literals keep going to the
// standard operator instead of converting to String.
template <typename T, typename = std::enable_if_t<std::is_same_v<T, String>>>
std::stringstream& operator<<(std::stringstream& stream, const T& text)
{
    return appendUtf8(stream, text);
}

// Any other stream, e.g. googletest printing a value.
template <typename T, typename = std::enable_if_t<std::is_same_v<T, String>>>
std::ostream& operator<<(std::ostream& stream, const T& text)
{
    return printUtf8(stream, text);
}

} // namespace CoreUnit
