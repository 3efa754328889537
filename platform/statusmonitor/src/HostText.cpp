/*
 * Turns configured text into hosts that can be pinged, in two separate steps. parseHostList only
 * cuts a list into pieces; parseHostText then checks one piece, first for characters and URL parts
 * that are never allowed, then by its form: bracketed IPv6, or a name or IPv4 address. The helpers
 * return false at the first violation and put the cause in the caller's reason, which passes
 * straight through. Nothing here resolves a name or touches the network.
 */
#include "statusmonitor/HostText.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>

namespace ModemStatus {
namespace {

bool isSeparator(char c)
{
    // The cast matters: isspace is undefined for negative values, which a non-ASCII byte has where
    // char is signed.
    return c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Empty text counts as no number, so callers may convert the result without a further check for
// emptiness.
bool allDigits(std::string const& text)
{
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return !text.empty();
}

bool isDottedQuad(std::string const& text)
{
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part)
    {
        const std::size_t dot = text.find('.', start);
        // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails
        // at its third part, "1.2.3.4.5" at its fourth.
        if ((part < 3) == (dot == std::string::npos))
            return false;
        const std::string number = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Leading zeros would read as octal in some resolvers.
        if (!allDigits(number) || number.size() > 3 || (number.size() > 1 && number[0] == '0') ||
            std::stoi(number) > 255)
            return false;
        // After the fourth part dot is npos and this wraps to 0, but the loop ends there and start
        // is not used again.
        start = dot + 1;
    }
    return true;
}

// Takes one piece between dots. Refusing an empty one also refuses "a..b", ".a" and a trailing
// dot.
bool isLabel(std::string const& label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

bool checkName(std::string const& name, std::string& reason)
{
    if (name.empty())
    {
        reason = "the host is empty";
        return false;
    }
    // Outlives the loop because the last label decides below whether the name is meant as an IPv4
    // address. It is not empty there, since isLabel has accepted it, so front() is valid.
    std::string lastLabel;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t dot = name.find('.', start);
        lastLabel = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!isLabel(lastLabel))
        {
            reason = "not a valid host name (letters, digits, inner '-', dot-separated labels)";
            return false;
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (name.size() > 253)
    {
        reason = "the host name is longer than 253 characters";
        return false;
    }
    // No top-level domain starts with a digit: such a name is meant as an IPv4
    // address, and only the plain dotted-quad form is taken (no "1.2.3", hex or
    // single-number forms that resolvers would widen).
    if (std::isdigit(static_cast<unsigned char>(lastLabel.front())) && !isDottedQuad(name))
    {
        reason = "not a valid IPv4 address (four decimal numbers 0-255)";
        return false;
    }
    return true;
}

// Expects the brackets to be present: "[::1]" has 5 characters, so 3 are taken from index 1. "[]"
// leaves an empty text, which inet_pton refuses.
bool checkIpv6(std::string const& bracketed, std::string& reason)
{
    const std::string inner = bracketed.substr(1, bracketed.size() - 2);
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1)
    {
        reason = "not a valid IPv6 address";
        return false;
    }
    return true;
}

bool checkPort(std::string const& text, unsigned& port, std::string& reason)
{
    // The length check comes before stoul and keeps the number small enough to convert. Leading
    // zeros are accepted, so "00443" is 443, while "70000" and an empty text are refused.
    if (!allDigits(text) || text.size() > 5 || std::stoul(text) < 1 || std::stoul(text) > 65535)
    {
        reason = "the port must be a number from 1 to 65535";
        return false;
    }
    port = static_cast<unsigned>(std::stoul(text));
    return true;
}

} // namespace

std::set<std::string> parseHostList(std::string const& text)
{
    std::set<std::string> hosts;
    std::string piece;
    for (char c : text)
    {
        if (!isSeparator(c))
        {
            piece += c;
            continue;
        }
        // Neighbouring separators, as in "a, b", leave an empty piece between them.
        if (!piece.empty())
            hosts.insert(piece);
        piece.clear();
    }
    // The last piece has no separator after it to trigger the insert.
    if (!piece.empty())
        hosts.insert(piece);
    return hosts;
}

bool parseHostText(std::string const& text, unsigned defaultPort, HostAddress& address, std::string& reason)
{
    if (text.empty())
    {
        reason = "the host text is empty";
        return false;
    }
    // Compared as unsigned, since bytes from 0x80 up would be negative in a signed char and be
    // taken for control characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        {
            reason = "blanks and control or non-ASCII characters are not allowed";
            return false;
        }
    if (text.find("://") != std::string::npos)
    {
        reason = "a scheme is not allowed, give only host or host:port";
        return false;
    }
    if (text.find_first_of("/?#") != std::string::npos)
    {
        reason = "a path, query or fragment is not allowed, give only host or host:port";
        return false;
    }
    if (text.find('@') != std::string::npos)
    {
        reason = "user information is not allowed, give only host or host:port";
        return false;
    }
    if (text.front() == '-')
    {
        reason = "a host text must not start with '-'";
        return false;
    }

    std::string host;
    std::string portText;
    bool hasPort = false;
    if (text.front() == '[')
    {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
        {
            reason = "'[' without ']'";
            return false;
        }
        // Keeps the brackets, because the host is stored in the form a URL needs.
        host = text.substr(0, close + 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
        {
            reason = "only ':port' may follow an IPv6 literal";
            return false;
        }
        // "[::1]:" has a port part that is empty; hasPort stays true so that checkPort refuses it
        // instead of the default being used.
        hasPort = !rest.empty();
        portText = hasPort ? rest.substr(1) : std::string();
        if (!checkIpv6(host, reason))
            return false;
    }
    else
    {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
        {
            reason = "more than one ':' (an IPv6 literal needs brackets, as in [::1]:443)";
            return false;
        }
        // Without a colon the count is npos and the whole text is the host.
        host = text.substr(0, colon);
        hasPort = colon != std::string::npos;
        portText = hasPort ? text.substr(colon + 1) : std::string();
        if (!checkName(host, reason))
            return false;
    }

    // The default is taken as given; only a port from the text goes through checkPort.
    unsigned port = defaultPort;
    if (hasPort && !checkPort(portText, port, reason))
        return false;

    // Written only after every check has passed, so a refusal leaves the caller's address
    // unchanged.
    address.host = host;
    address.port = port;
    return true;
}

} // namespace ModemStatus
