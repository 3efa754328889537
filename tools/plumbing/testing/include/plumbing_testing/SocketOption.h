#pragma once

#include <sys/socket.h>

namespace PlumbingTesting {

// An int-valued socket option as the socket has it; -1 when it cannot be read.
inline int socketOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0)
        return -1;
    return value;
}

} // namespace PlumbingTesting
