// Linked into every test program of the driver library: a ZYSENSORS_CANDUMP that
// the user exported must not steer the tests. The frame log's own tests set the
// variable themselves where they need it.
#include <cstdlib>

namespace {

const bool frameLogVariableCleared = [] {
    ::unsetenv("ZYSENSORS_CANDUMP");
    return true;
}();

} // namespace
