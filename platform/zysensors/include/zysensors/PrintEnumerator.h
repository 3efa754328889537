#pragma once

#include <ostream>

namespace Sensors {

// What the PrintTo overloads of our enums write: the enumerator's name, or, for a
// number that no enumerator has (a unit's raw status, a cast in a test), the type
// and the number, so that a message never shows an unnamed value as a named one.
inline void printEnumerator(std::ostream* os, const char* typeName, const char* name, long long value)
{
    if (name != nullptr)
        *os << name;
    else
        *os << typeName << '(' << value << ')';
}

} // namespace Sensors
