#include "BusBackend.h"

#include <gtest/gtest.h>

#include <string>

using SensorRig::makeBusBackend;

// "--bus N=URL" picks its backend by the URL's kind; the kind's own parser judges the rest.
TEST(BusBackend, TheUrlsKindChoosesTheBackendAndABadUrlIsOneLine)
{
    struct Case
    {
        const char* url;
        bool made;
        const char* error; // the start of the reason when not made
    };
    const Case cases[] = {
        {"socketcan:vcan0", true, ""},
        {"socketcand://127.0.0.1:29536/can1", true, ""},
        {"socketcan:", false, "expected socketcan:IFACE"},
        {"socketcand://127.0.0.1/can1", false, "expected socketcand://HOST:PORT/canX"},
        {"tcp://127.0.0.1:1/can1", false, "expected socketcand://HOST:PORT/canX or socketcan:IFACE, not 'tcp://"},
        {"", false, "expected socketcand://HOST:PORT/canX or socketcan:IFACE, not ''"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        const auto backend = makeBusBackend(3, c.url, error);
        EXPECT_EQ(backend != nullptr, c.made) << c.url << ": " << error;
        if (backend)
            EXPECT_EQ(backend->adapter(), 3) << c.url;
        else
        {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.url << ": " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.url;
        }
    }
}

// The socketcand server serves every bus, so it bridges no adapter and starts after the nodes.
TEST(BusBackend, TheServerBridgesNoAdapterAndRefusesABadAddress)
{
    std::string error;
    const auto server = SensorRig::makeSocketcandServer("127.0.0.1:0", false, 64, error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(server->adapter(), -1);
    EXPECT_EQ(SensorRig::makeSocketcandServer("127.0.0.1:notaport", false, 64, error), nullptr);
    EXPECT_EQ(error.rfind("--socketcand: ", 0), 0u) << error;
}
