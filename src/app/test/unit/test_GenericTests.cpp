#include <statusmonitor/ModemStatusThread.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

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
                EXPECT_TRUE(success);
                std::cout << "Failed to ping: ";
            }
            std::cout << host << std::endl;
        }
        curl_easy_cleanup(curl);
    }
}
