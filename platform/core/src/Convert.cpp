/*
 * Converts text to numbers and booleans and back, and reads the tick clock. The three parsers trim
 * the text, accept it only as a whole and write their output argument only on success. The
 * variants with a fallback preload it, call the matching parser and ignore its result, so bad
 * input yields the fallback. Nothing is kept between calls except one cached C locale.
 */
#include "core/Convert.h"

#include "zyclock/TickClock.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <string>

namespace CoreUnit {

std::uint64_t Convert::GetTickCount()
{
    return ZyClock::TickClock::now();
}

int Convert::StringToInteger(const String& text, int fallback)
{
    int value = fallback;
    ParseInteger(text, value);
    return value;
}

bool Convert::ParseInteger(const String& text, int& value)
{
    wxString trimmed = text.wx();
    trimmed.Trim(true).Trim(false);
    long long number = 0;
    // Parsed wider than int so that the range check below can refuse a value such as 3000000000
    // instead of letting the cast change it.
    if (trimmed.empty() || !trimmed.ToLongLong(&number, 10))
        return false;
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return false;
    value = static_cast<int>(number);
    return true;
}

namespace {

// [+-] digits [. digits] [(e|E) [+-] digits], with at least one digit before the
// exponent: the decimal forms only, no hexadecimal, NaN or infinity.
bool isDecimalNumber(const std::string& text)
{
    std::size_t i = 0;
    // Moves i past a run of digits and returns its length, which may be 0.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.')
    {
        ++i;
        mantissa += digits();
    }
    // Accepts "5." and ".5", but not "." or a bare sign.
    if (mantissa == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    // Anything left over fails the whole text: "1.5 mm" stops at index 3 of 6.
    return i == text.size();
}

locale_t cLocale()
{
    // Created on the first call and kept for the life of the process, so parsing does not build a
    // locale each time.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

double Convert::StringToDouble(const String& text, double fallback)
{
    double value = fallback;
    ParseDouble(text, value);
    return value;
}

bool Convert::ParseDouble(const String& text, double& value)
{
    wxString trimmed = text.wx();
    trimmed.Trim(true).Trim(false);
    const std::string decimal = trimmed.utf8_str().data();
    if (!isDecimalNumber(decimal))
        return false;
    // The C locale: configuration files use a decimal point whatever the user's locale.
    char* end = nullptr;
    const double number = strtod_l(decimal.c_str(), &end, cLocale());
    // "1e999" has a valid form but overflows to infinity, so it is refused here.
    if (end != decimal.c_str() + decimal.size() || !std::isfinite(number))
        return false;
    value = number;
    return true;
}

bool Convert::StringToBool(const String& text, bool fallback)
{
    bool value = fallback;
    ParseBool(text, value);
    return value;
}

bool Convert::ParseBool(const String& text, bool& value)
{
    wxString trimmed = text.wx();
    trimmed.Trim(true).Trim(false);
    // Lower case first, so "Yes" and "ON" match; text outside both lists, such as "2", leaves
    // value untouched.
    trimmed.MakeLower();
    if (trimmed == "true" || trimmed == "1" || trimmed == "yes" || trimmed == "on")
        value = true;
    else if (trimmed == "false" || trimmed == "0" || trimmed == "no" || trimmed == "off")
        value = false;
    else
        return false;
    return true;
}

String Convert::IntegerToString(long long value)
{
    return String(wxString::Format("%lld", value));
}

String Convert::DoubleToString(double value, int decimals)
{
    if (decimals < 0)
        decimals = 0;
    if (decimals > 17)
        decimals = 17;
    wxString text = wxString::FromCDouble(value, decimals);
    // Zeros go only after a decimal point: "2.50" becomes "2.5" and "3.00" becomes "3", while
    // "100" printed with no decimals keeps its zeros.
    if (std::isfinite(value) && text.Find('.') != wxNOT_FOUND)
    {
        while (text.EndsWith("0"))
            text.RemoveLast();
        if (text.EndsWith("."))
            text.RemoveLast();
    }
    // A small negative can round to zero: -0.001 with 2 decimals gives "-0.00", stripped to "-0".
    if (text == "-0")
        text = "0";
    return String(text);
}

String Convert::BoolToString(bool value)
{
    return String(value ? "true" : "false");
}

wxString Convert::StringToWX(const String& text)
{
    return text.wx();
}

std::string Convert::ToStdString(const String& text)
{
    return text.utf8();
}

} // namespace CoreUnit
