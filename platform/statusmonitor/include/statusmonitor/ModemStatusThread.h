#pragma once

#include <set>
#include <string>

namespace ModemStatus {

// The modem status monitor's reachability check: which hosts it pings and how.
class ModemStatusThread
{
public:
    // Overrides the built-in host list when set to a non-blank value.
    static constexpr const char* kHostsVariable = "MODEM_STATUS_HOSTS";
    // Used for host texts without a port.
    static constexpr unsigned DEFAULT_PORT = 443;
    // Bound on name resolution plus TCP connect of one ping.
    static constexpr long CONNECT_TIMEOUT_MS = 3000;

    // The built-in list, used when the variable is unset or blank.
    static std::set<std::string> defaultHosts();

    // Every host that the monitor's reachability check pings, ascending.
    static std::set<std::string> getHostsToPing();

    // Opens a TCP connection to the host through the caller's libcurl easy
    // handle (a CURL*), whose options are reset first. True when the connection
    // was made within CONNECT_TIMEOUT_MS. A refused host text or a null handle
    // gives false without any network access; every failure writes one log record.
    static bool pingHost(void* curl, std::string const& host);
};

} // namespace ModemStatus
