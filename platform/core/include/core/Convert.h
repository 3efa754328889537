#pragma once

#include "core/String.h"

#include <cstdint>
#include <string>

namespace CoreUnit {

class Convert
{
public:
    // The platform's one millisecond clock (the driver library reads the same).
    static std::uint64_t GetTickCount();

    // The whole text (surrounding blanks allowed) as a decimal number, or the fallback.
    static int StringToInteger(const String& text, int fallback);
    // Decimal text only ("-1.5", ".5", "2e3"); hexadecimal, NaN, infinity and
    // values beyond the double range give the fallback, so the result is finite.
    static double StringToDouble(const String& text, double fallback);
    // "true"/"false", "1"/"0", "yes"/"no", "on"/"off" (any case), or the fallback.
    static bool StringToBool(const String& text, bool fallback);
    // The same conversions, telling whether the text converted; value is
    // untouched when it did not.
    static bool ParseInteger(const String& text, int& value);
    static bool ParseDouble(const String& text, double& value);
    static bool ParseBool(const String& text, bool& value);

    static String IntegerToString(long long value);
    // Up to `decimals` digits after the point, trailing zeros removed.
    static String DoubleToString(double value, int decimals);
    static String BoolToString(bool value);

    static wxString StringToWX(const String& text);
    static std::string ToStdString(const String& text);
};

} // namespace CoreUnit
