#include "statusmonitor/ModemStatusThread.h"

#include "statusmonitor/HostText.h"

#include <zylog/Streamer.h>

#include <curl/curl.h>

#include <cstdlib>

namespace ModemStatus {
namespace {

// Fills the handle for a bare TCP connect to a checked address. The URL is
// built here from the checked parts only, and the handle may speak nothing but
// HTTP, so no host text can turn the probe into another protocol, a file read
// or a request through a proxy.
CURLcode prepareProbe(CURL* handle, HostAddress const& address, char* errorBuffer)
{
    const std::string url = "http://" + address.host + ":" + std::to_string(address.port) + "/";
    CURLcode rc = CURLE_OK;
    const auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROXY, ""); // also ignores http_proxy and friends from the environment
    set(CURLOPT_CONNECT_ONLY, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L); // a cached connection would answer for a host that is gone
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, ModemStatusThread::CONNECT_TIMEOUT_MS);
    set(CURLOPT_TIMEOUT_MS, ModemStatusThread::CONNECT_TIMEOUT_MS);
    set(CURLOPT_NOSIGNAL, 1L);
    return rc;
}

} // namespace

std::set<std::string> ModemStatusThread::defaultHosts()
{
    // Public DNS resolvers by address: they answer on 443 and need no name
    // resolution, so a failure means the link is down, not the DNS.
    return {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
}

std::set<std::string> ModemStatusThread::getHostsToPing()
{
    if (const char* configured = std::getenv(kHostsVariable))
    {
        std::set<std::string> hosts = parseHostList(configured);
        if (!hosts.empty())
            return hosts;
    }
    return defaultHosts();
}

bool ModemStatusThread::pingHost(void* curl, std::string const& host)
{
    HostAddress address;
    std::string reason;
    if (!parseHostText(host, DEFAULT_PORT, address, reason))
    {
        ZyLog::Streamer(3, __LINE__, __FILE__, "pingHost")
            << "Refused host text \"" << host << "\": " << reason;
        return false;
    }
    if (curl == nullptr)
    {
        ZyLog::Streamer(3, __LINE__, __FILE__, "pingHost") << "No curl handle to ping " << host;
        return false;
    }

    CURL* handle = static_cast<CURL*>(curl);
    curl_easy_reset(handle);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURLcode rc = prepareProbe(handle, address, errorBuffer);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(handle);
    // The buffer dies with this call; the caller keeps the handle.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

    if (rc != CURLE_OK)
    {
        ZyLog::Streamer(3, __LINE__, __FILE__, "pingHost")
            << "No answer from " << host << ": " << (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
        return false;
    }
    return true;
}

} // namespace ModemStatus
