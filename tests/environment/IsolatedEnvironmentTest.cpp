/*
 * Checks from inside the test process that none of the user's settings reach it and that both
 * configuration variables name the same empty folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(IsolatedEnvironment, TheUsersVariablesAreClearedOrReplacedByAnEmptyFolder)
{
    // Run with the user's values exported: none of them reaches the tests.
    EXPECT_EQ(std::getenv("ZYSENSORS_CANDUMP"), nullptr);
    EXPECT_EQ(std::getenv("MODEM_STATUS_HOSTS"), nullptr);
    const char* appData = std::getenv("APPDATA");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The fatal asserts come first because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(appData, nullptr);
    ASSERT_NE(xdg, nullptr);
    EXPECT_EQ(std::string(appData), std::string(xdg));
    EXPECT_NE(std::string(appData), "/tmp/user-appdata");
    EXPECT_TRUE(fs::is_directory(appData));
    EXPECT_TRUE(fs::is_empty(appData));
}
