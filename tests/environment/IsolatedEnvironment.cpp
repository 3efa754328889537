// Linked into our own test programs: what the user exported must not steer
// them. A frame log named in ZYSENSORS_CANDUMP would fill with the tests'
// frames, MODEM_STATUS_HOSTS would hand the status monitor public hosts, and
// APPDATA or XDG_CONFIG_HOME would hand the tests the user's logging
// configuration. Tests that need one of them set it themselves. To watch the
// frames of a test run, SPH_TEST_CANDUMP names the frame log explicitly.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class IsolatedEnvironment
{
public:
    // Runs before main, so before any test starts a thread that could read
    // the environment while it changes.
    IsolatedEnvironment()
    {
        if (const char* frameLog = std::getenv("SPH_TEST_CANDUMP"); frameLog && *frameLog)
            ::setenv("ZYSENSORS_CANDUMP", frameLog, 1);
        else
            ::unsetenv("ZYSENSORS_CANDUMP");
        ::unsetenv("MODEM_STATUS_HOSTS");

        // A death test's child (re-executed in threadsafe style) runs in the
        // folder of the test program that started it, and leaves it there.
        const char* inherited = std::getenv(kMarker);
        const char* appData = std::getenv("APPDATA");
        if (inherited && appData && std::string(inherited) == appData && std::filesystem::is_directory(appData))
        {
            ::setenv("XDG_CONFIG_HOME", appData, 1);
            return;
        }

        // An empty folder of our own rather than no variable at all: without
        // both, %APPDATA% falls back to the user's ~/.config.
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "sph_test_config_XXXXXX").string();
        if (error || !::mkdtemp(pattern.data()))
        {
            std::perror("test environment: cannot create a private configuration folder");
            std::exit(2);
        }
        mFolder = pattern;
        mOwner = ::getpid();
        ::setenv(kMarker, mFolder.c_str(), 1);
        ::setenv("APPDATA", mFolder.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", mFolder.c_str(), 1);
    }

    // A forked child that exits normally must not take the folder away from
    // its parent.
    ~IsolatedEnvironment()
    {
        if (mFolder.empty() || ::getpid() != mOwner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }

    IsolatedEnvironment(const IsolatedEnvironment&) = delete;
    IsolatedEnvironment& operator=(const IsolatedEnvironment&) = delete;

private:
    static constexpr const char* kMarker = "SPH_TEST_CONFIG_FOLDER";

    pid_t mOwner = 0;
    std::string mFolder; // empty: the folder belongs to a parent
};

const IsolatedEnvironment isolatedEnvironment;

} // namespace
