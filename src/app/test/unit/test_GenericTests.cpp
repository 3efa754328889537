/*
 * Pings each configured host once over a single curl handle and prints a line before and after
 * each attempt. A failed host is recorded with its reason and the loop goes on, so one silent host
 * does not hide the state of the others.
 */
#include <statusmonitor/HostText.h>
#include <statusmonitor/ModemStatusThread.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <set>
#include <string>

namespace {

// The monitor gives its reason to the log only; a JUnit report carries just
// the failure message, so the message says why as well.
std::string whyNoAnswer(CURL* curl, const std::string& host)
{
    ModemStatus::HostAddress address;
    std::string reason;
    if (!ModemStatus::parseHostText(host, ModemStatus::ModemStatusThread::DEFAULT_PORT, address, reason))
        return "refused host text: " + reason;
    // Both values describe the handle's latest transfer, so this must run before the next host is
    // pinged.
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    curl_off_t micros = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &micros);
    // Whole milliseconds, truncated: 1999 microseconds print as 1 ms.
    const std::string after = " after " + std::to_string(micros / 1000) + " ms";
    if (osErrno != 0)
        return std::strerror(static_cast<int>(osErrno)) + after;
    return "no connection" + after + " (limit " +
           std::to_string(ModemStatus::ModemStatusThread::CONNECT_TIMEOUT_MS) + " ms)";
}

} // namespace

class test_GenericTests : public ::testing::Test
{
};

TEST_F(test_GenericTests, DopingTest)
{
    std::set<std::string> urls = ModemStatus::ModemStatusThread::getHostsToPing();
    EXPECT_FALSE(urls.empty());

    CURL* curl = curl_easy_init();
    EXPECT_NE(curl, nullptr);
    if (curl != nullptr)
    {
        for (const std::string& host : urls)
        {
            std::cout << "Pinging: " << host << std::endl;
            const bool success = ModemStatus::ModemStatusThread::pingHost(curl, host);
            if (success)
            {
                std::cout << "Ping okay to: ";
            }
            else
            {
                // EXPECT rather than ASSERT, which would leave the test here and skip both the
                // remaining hosts and the handle's clean-up.
                EXPECT_TRUE(success) << "no answer from " << host << ": " << whyNoAnswer(curl, host);
                std::cout << "Failed to ping: ";
            }
            std::cout << host << std::endl;
        }
        curl_easy_cleanup(curl);
    }
}
