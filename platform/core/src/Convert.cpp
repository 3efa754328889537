#include "core/Convert.h"

#include "zyclock/TickClock.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace CoreUnit {

std::uint64_t Convert::GetTickCount()
{
    return ZyClock::TickClock::now();
}

int Convert::StringToInteger(const String& text, int fallback)
{
    wxString trimmed = text.wx();
    trimmed.Trim(true).Trim(false);
    long long value = 0;
    if (trimmed.empty() || !trimmed.ToLongLong(&value, 10))
        return fallback;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(value);
}

double Convert::StringToDouble(const String& text, double fallback)
{
    wxString trimmed = text.wx();
    trimmed.Trim(true).Trim(false);
    double value = 0.0;
    // The C locale: configuration files use a decimal point whatever the user's locale.
    if (trimmed.empty() || !trimmed.ToCDouble(&value))
        return fallback;
    return value;
}

bool Convert::StringToBool(const String& text, bool fallback)
{
    wxString trimmed = text.wx();
    trimmed.Trim(true).Trim(false);
    trimmed.MakeLower();
    if (trimmed == "true" || trimmed == "1" || trimmed == "yes" || trimmed == "on")
        return true;
    if (trimmed == "false" || trimmed == "0" || trimmed == "no" || trimmed == "off")
        return false;
    return fallback;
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
    if (std::isfinite(value) && text.Find('.') != wxNOT_FOUND)
    {
        while (text.EndsWith("0"))
            text.RemoveLast();
        if (text.EndsWith("."))
            text.RemoveLast();
    }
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
