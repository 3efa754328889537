#pragma once

#include <set>
#include <string>

namespace ModemStatus {

// A host text that passed the checks: the host as it goes into a URL
// (IPv6 literals keep their brackets) and the port number.
struct HostAddress
{
    std::string host;
    unsigned port = 0;
};

// Splits a host list at commas and blanks (spaces, tabs, line ends). Empty
// pieces are skipped; the set orders the texts as strings and drops duplicates.
// The pieces are not checked here: a bad one stays in the list and is refused
// when it is pinged.
std::set<std::string> parseHostList(std::string const& text);

// Accepts exactly "host" or "host:port": host is a DNS name, a dotted-quad
// IPv4 address or a bracketed IPv6 literal; port is 1-65535 (defaultPort when
// absent). On refusal returns false and says why in `reason`.
bool parseHostText(std::string const& text, unsigned defaultPort, HostAddress& address,
                   std::string& reason);

} // namespace ModemStatus
