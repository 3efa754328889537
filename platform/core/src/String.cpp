#include "core/String.h"

#include <ostream>

namespace CoreUnit {

std::ostream& printUtf8(std::ostream& stream, const String& text)
{
    return stream << text.wx().utf8_str().data();
}

} // namespace CoreUnit
