/*
 * Checks how a host list is split and how a single host text is parsed, using tables of inputs and
 * expected results. The table tests walk their rows with EXPECT checks, so a failing row is
 * reported with its text and the remaining rows still run. List rows test splitting alone; whether
 * a piece is a valid host is left to the parser tests. Refusals must also give a fitting reason.
 */
#include "statusmonitor/HostText.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using ModemStatus::HostAddress;
using ModemStatus::parseHostList;
using ModemStatus::parseHostText;

namespace {

using Hosts = std::set<std::string>;

// The expected set sorts and deduplicates by itself, so the order in which a row lists its hosts
// does not matter.
struct ListCase
{
    const char* text;
    Hosts expected;
};

struct AcceptCase
{
    const char* text;
    const char* host;
    unsigned port;
};

// The text is a std::string because one row builds its label at run time. reasonPart need only
// occur somewhere in the reason, so the wording around it may change.
struct RefuseCase
{
    std::string text;
    const char* reasonPart;
};

// Differs from each port written out in the accept table, so a parser that ignored a given port
// would fail those rows.
constexpr unsigned kDefaultPort = 443;

} // namespace

TEST(HostList, SplitsAtCommasAndBlanksAndKeepsEachTextOnceInAscendingOrder)
{
    // Commas and any blanks separate; empty pieces vanish; duplicates collapse; order is string order.
    const std::vector<ListCase> cases = {
        {"", {}},
        {" ,\t,\n ", {}},
        {"b.example", {"b.example"}},
        {"b.example,a.example", {"a.example", "b.example"}},
        {"b.example a.example", {"a.example", "b.example"}},
        {" ,b.example,, \ta.example\r\n", {"a.example", "b.example"}},
        {"a.example a.example,a.example", {"a.example"}},
        // A port is part of the text: the same host on two ports is two entries.
        {"127.0.0.1:9000 127.0.0.1:10000 127.0.0.1", {"127.0.0.1", "127.0.0.1:10000", "127.0.0.1:9000"}},
        {"[::1]:80,[::1]:80", {"[::1]:80"}},
        // Bad pieces stay in the list; they are refused when pinged.
        {"http://x.example/a,b.example", {"b.example", "http://x.example/a"}},
    };
    for (const ListCase& c : cases)
        EXPECT_EQ(parseHostList(c.text), c.expected) << "list \"" << c.text << "\"";
}

TEST(HostText, AcceptsHostOrHostAndPort)
{
    // Names, dotted quads and bracketed IPv6 literals pass, with the given port or the default.
    const std::vector<AcceptCase> cases = {
        {"localhost", "localhost", kDefaultPort},
        {"status.example.com", "status.example.com", kDefaultPort},
        {"a-b.x9.example:8080", "a-b.x9.example", 8080},
        {"127.0.0.1", "127.0.0.1", kDefaultPort},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        {"[::1]", "[::1]", kDefaultPort},
        {"[2001:db8::7]:53", "[2001:db8::7]", 53},
        {"1host.example", "1host.example", kDefaultPort},
    };
    for (const AcceptCase& c : cases)
    {
        // Fresh objects for each row, so a result left by an earlier row cannot satisfy the
        // checks.
        HostAddress address;
        std::string reason;
        EXPECT_TRUE(parseHostText(c.text, kDefaultPort, address, reason)) << c.text << ": " << reason;
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

TEST(HostText, RefusesEverythingButHostAndPortWithAReason)
{
    // Schemes, paths, user information, blanks, options and malformed hosts or ports are refused.
    const std::vector<RefuseCase> cases = {
        {"", "empty"},
        {"http://127.0.0.1", "scheme"},
        {"file:///etc/passwd", "scheme"},
        {"gopher://127.0.0.1:70", "scheme"},
        {"127.0.0.1/admin", "path"},
        {"127.0.0.1:80/", "path"},
        {"host.example?x=1", "path"},
        {"host.example#top", "path"},
        {"user@host.example", "user information"},
        {"user:pw@host.example:80", "user information"},
        {"host .example", "blanks"},
        {"host.example\t", "blanks"},
        {"h\xc3\xb6st.example", "non-ASCII"},
        {"-K", "'-'"},
        {"--proxy=x", "'-'"},
        {"host.example:", "port"},
        {"host.example:0", "port"},
        {"host.example:65536", "port"},
        {"host.example:123456", "port"},
        {"host.example:+80", "port"},
        {"host.example:http", "port"},
        {":80", "empty"},
        {"::1", "IPv6 literal needs brackets"},
        {"[::1", "'['"},
        {"[::1]x", "':port'"},
        {"[not-v6]:80", "IPv6"},
        {"[fe80::1%25eth0]", "IPv6"},
        {"-host.example", "'-'"},
        {"host-.example", "host name"},
        {"a..example", "host name"},
        {"host.example.", "host name"},
        {"under_score.example", "host name"},
        {"pct%41.example", "host name"},
        {std::string(64, 'a') + ".example", "host name"},
        {"1.2.3", "IPv4"},
        {"1.2.3.4.5", "IPv4"},
        {"256.1.1.1", "IPv4"},
        {"010.0.0.1", "IPv4"},
        {"0x7f000001", "IPv4"},
        {"2130706433", "IPv4"},
    };
    for (const RefuseCase& c : cases)
    {
        HostAddress address;
        std::string reason;
        EXPECT_FALSE(parseHostText(c.text, kDefaultPort, address, reason)) << c.text;
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.text << ": " << reason;
    }
}

TEST(HostText, RefusesNamesLongerThanADnsNameCanBe)
{
    // 254 characters of valid labels are still too long for one name.
    std::string name;
    // Ten characters are added per round, so the loop ends at 260 and the cut to 254 leaves 25
    // whole labels and "abcd".
    while (name.size() < 254)
        name += "abcdefghi.";
    name.resize(254);
    // A letter at the end rules out a trailing dot, so length is the only thing wrong with the
    // name.
    name.back() = 'x';
    HostAddress address;
    std::string reason;
    EXPECT_FALSE(parseHostText(name, kDefaultPort, address, reason));
    EXPECT_NE(reason.find("253"), std::string::npos) << reason;
}
