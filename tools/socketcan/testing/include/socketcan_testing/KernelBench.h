#pragma once

#include <cstdlib>

namespace SocketCanTesting {

// True inside the kernel CAN bench (scripts/kernel/run.sh sets SPH_KERNEL_BENCH):
// there a missing CAN stack or interface is a fault, not a reason to skip.
inline bool onKernelBench()
{
    const char* value = std::getenv("SPH_KERNEL_BENCH");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

} // namespace SocketCanTesting

// Skips the test with the reason, or fails it on the kernel bench.
#define SOCKETCAN_NEEDS_KERNEL(reason)                                                                        \
    do                                                                                                        \
    {                                                                                                         \
        if (SocketCanTesting::onKernelBench())                                                                \
            FAIL() << (reason);                                                                               \
        GTEST_SKIP() << (reason);                                                                             \
    } while (0)
