#pragma once

#include "plumbing_testing/PollUntil.h"

namespace SocketCanTesting {

using PlumbingTesting::kLongWait;
using PlumbingTesting::pollUntil;

} // namespace SocketCanTesting
