/*
 * Turns the command line into a RigOptions and builds the usage text, both from one table of
 * option rows. Each argument is looked up in the table and its value stored through the row's
 * member pointer, setter or parser. Which options need or refuse each other is checked after the
 * last argument, so their order does not matter. A failure returns false with a one-line error and
 * may leave the options partly filled. The usage text walks the same table, except that the forms
 * and help of --bus come from the backend kinds.
 */
#include "RigOptions.h"

#include "zysensors/CanDumpLog.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace SensorRig {

// The byte limit starts at the log's own default, which stands unless --candump-max-mb replaces
// it.
RigOptions::RigOptions() : candumpMaxBytes(Sensors::CanDumpLog::kDefaultMaxBytes)
{
}

namespace {

// Takes the whole text or nothing: "1.5" passes, "" and "1.5x" fail, "1e999" fails through errno,
// and "inf" and "nan", which strtod accepts, fail the finite test. `value` is left untouched on
// failure.
bool parseNumber(const char* text, double& value)
{
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// "can2", not "can02" nor "can": the adapter number of an interface name.
bool parseAdapter(const std::string& text, int& cuaId)
{
    // Four to six characters are "can" and one to three digits, so the number is at most 999 and
    // atoi cannot overflow. "can0" passes, as a leading zero is refused only before further
    // digits.
    if (text.size() < 4 || text.size() > 6 || text.compare(0, 3, "can") != 0 ||
        text.find_first_not_of("0123456789", 3) != std::string::npos || (text[3] == '0' && text.size() > 4))
        return false;
    cuaId = std::atoi(text.c_str() + 3);
    return true;
}

// Limits as the help and the messages show them: "100000", "0.5", "1e9".
std::string limitText(double v)
{
    char buffer[32];
    // "%g" alone would write 1000000 as "1e+06"; whole values below ten million are therefore
    // printed in full.
    std::snprintf(buffer, sizeof buffer, v == std::floor(v) && std::fabs(v) < 1e7 ? "%.0f" : "%g", v);
    std::string text = buffer;
    // Shortens the exponent: "1e+09" loses its plus, then its leading zeros, and becomes "1e9".
    // The loop leaves at least one digit.
    const std::size_t e = text.find("e+");
    if (e != std::string::npos)
    {
        text.erase(e + 1, 1);
        while (text.size() > e + 2 && text[e + 1] == '0')
            text.erase(e + 1, 1);
    }
    return text;
}

// One NAME=VALUE of a repeatable option; each name at most once.
template <typename Key, typename Value>
bool parseNamed(const std::string& text, const char* option, const char* form, const char* nameWord,
                std::map<Key, Value>& into, const std::function<bool(const std::string&, Key&)>& readName,
                const std::function<bool(const std::string&, Value&)>& readValue, std::string& error)
{
    // Splits at the first '=', so a value may contain more of them. Both halves are read into
    // locals and reach the map only when both are good and the name is new.
    const std::size_t equals = text.find('=');
    Key key{};
    Value value{};
    if (equals == std::string::npos || !readName(text.substr(0, equals), key) ||
        !readValue(text.substr(equals + 1), value))
    {
        error = std::string(option) + " needs " + form + ", not '" + text + "'";
        return false;
    }
    // The parsed key is compared, not its spelling: for --bus, "1=..." and "01=..." both name
    // adapter 1, and the second is refused.
    if (into.count(key))
    {
        error = std::string(option) + " names " + nameWord + text.substr(0, equals) + " twice";
        return false;
    }
    into[key] = value;
    return true;
}

// Refuses only the empty name, as in "=can1".
bool anyName(const std::string& name, std::string& key)
{
    key = name;
    return !name.empty();
}

// "can0=can2" stores 2 under "can0". Only the names must differ; two of them may lead to the same
// adapter.
bool parseMap(const std::string& value, RigOptions& options, std::string& error)
{
    return parseNamed<std::string, int>(value, "--map", "NAME=canN", "", options.interfaceMap, anyName, parseAdapter,
                                        error);
}

bool parseBus(const std::string& value, RigOptions& options, std::string& error)
{
    // At most six digits keep atoi within an int. Unlike parseAdapter, this takes leading zeros.
    const auto adapterNumber = [](const std::string& number, int& cuaId) {
        if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        cuaId = std::atoi(number.c_str());
        return true;
    };
    // Only an empty URL is refused here; its form is not looked at.
    const auto url = [](const std::string& text, std::string& into) {
        into = text;
        return !text.empty();
    };
    return parseNamed<int, std::string>(value, "--bus", "N=URL", "adapter ", options.buses, adapterNumber, url, error);
}

bool parseTolerance(const std::string& value, RigOptions& options, std::string& error)
{
    // The number is written before its sign is tested, which does no harm: parseNamed passes a
    // local and drops it when this returns false.
    const auto tolerance = [](const std::string& text, double& into) {
        return parseNumber(text.c_str(), into) && into >= 0.0;
    };
    return parseNamed<std::string, double>(value, "--tolerance", "COLUMN=VALUE with a value of 0 or more", "",
                                           options.tolerances, anyName, tolerance, error);
}

// "can2:controller91" or "can1:unit5", as the record's header names the devices.
bool parseSimulatedDevice(const std::string& value, RigOptions& options, std::string& error)
{
    const std::size_t colon = value.find(':');
    int cuaId = 0;
    const std::string device = colon == std::string::npos ? "" : value.substr(colon + 1);
    // True for `kind` followed by one to three digits: "unit5" passes, "unit" has no digit and
    // "unit1234" has one too many.
    const auto numbered = [&](const char* kind) {
        const std::size_t n = std::strlen(kind);
        return device.size() > n && device.size() <= n + 3 && device.compare(0, n, kind) == 0 &&
               device.find_first_not_of("0123456789", n) == std::string::npos;
    };
    if (colon == std::string::npos || !parseAdapter(value.substr(0, colon), cuaId) ||
        !(numbered("unit") || numbered("controller")))
    {
        error = "--simulated needs canN:unitID or canN:controllerID, not '" + value + "'";
        return false;
    }
    // The insert itself reports a repeat, whether the first mention was in this list or in an
    // earlier --simulated.
    if (!options.simulated.insert(value).second)
    {
        error = "--simulated names " + value + " twice";
        return false;
    }
    return true;
}

// One device or a comma-separated list of them, as the header writes it.
bool parseSimulated(const std::string& value, RigOptions& options, std::string& error)
{
    // The "<=" lets an empty last item be parsed, and so refused: in "can1:unit5," the comma is at
    // 10, `from` becomes 11, the text's size, and "" fails. After a normal last item `from` is one
    // past the size and the loop ends.
    for (std::size_t from = 0; from <= value.size();)
    {
        // Without a further comma find returns npos; the cap at the size makes the rest of the
        // text the last item.
        const std::size_t comma = std::min(value.find(',', from), value.size());
        if (!parseSimulatedDevice(value.substr(from, comma - from), options, error))
            return false;
        from = comma + 1;
    }
    return true;
}

bool parseClockSteps(const std::string& value, RigOptions& options, std::string& error)
{
    if (value != "collapse" && value != "segment")
    {
        // Quotes at most 40 characters of the value, so that a long one does not swell the
        // one-line error.
        error = "--clock-steps needs collapse or segment, not '" + value.substr(0, 40) + "'";
        return false;
    }
    options.clockStepSegments = value == "segment";
    return true;
}

// The check is the log class's own and writes straight into the target; on failure its reason gets
// the option's name in front.
bool parseCandumpMaxMb(const std::string& value, RigOptions& options, std::string& error)
{
    // Neither a value that rounds to "no limit" nor one that rotates on every frame.
    if (Sensors::CanDumpLog::parseMaxMegabytes(value, options.candumpMaxBytes, error))
        return true;
    error = "--candump-max-mb " + error;
    return false;
}

// Selects which target of an OptionSpec is used and, for Flag, that the next argument is not its
// value. A new kind needs a case in applyValue.
enum class OptionKind
{
    Flag,   // no value
    Text,   // the value as given
    Number, // a number in its range
    Custom, // a value of its own form, parsed by its row
};

// The values a number may take, as its messages and help say them.
struct NumberRange
{
    double min = 0.0;
    double max = 0.0;
    bool minTaken = true; // false: above min
    bool whole = false;
    const char* what = ""; // "a whole number"

    // With `minTaken` false and a min of 0, 0 fails and 0.5 passes; with `whole`, 2.5 fails
    // because its floor is 2.
    bool holds(double v) const
    {
        return (minTaken ? v >= min : v > min) && v <= max && (!whole || v == std::floor(v));
    }
    // "from 1 to 100000", "up to 1e9"
    std::string text() const
    {
        // An excluded minimum is not printed; the row's `what` has to tell it, as "a positive
        // number" does for --seconds.
        return minTaken ? "from " + limitText(min) + " to " + limitText(max) : "up to " + limitText(max);
    }
};

// One option: how it is parsed, where it goes, what it needs and refuses, and its help.
struct OptionSpec
{
    // The spelling that `needs`, `orNeeds` and `refuses` are matched against, even when the alias
    // was typed.
    const char* name = nullptr;
    const char* alias = nullptr; // another spelling ("-h")
    OptionKind kind = OptionKind::Flag;
    const char* value = nullptr; // the value's form in the help ("FILE")
    // Of `flag`, `text`, `setNumber` and `parse` a row must set the one its kind uses; the parser
    // goes through it without a null check.
    bool RigOptions::*flag = nullptr;
    std::string RigOptions::*text = nullptr;
    // A setter rather than a member pointer, because the number targets differ in type: doubles,
    // integers and a duration.
    void (*setNumber)(RigOptions&, double) = nullptr;
    bool (*parse)(const std::string& value, RigOptions&, std::string& error) = nullptr;
    // Enforced for Number rows only. A Custom row's parser does its own checking, and its range
    // just fills in the help.
    NumberRange range;
    double shownDefault = 0.0; // {default} in the help
    // Lifts the check for an option given twice; the parsers of the repeatable rows refuse a
    // repeated name instead.
    bool repeatable = false;
    // Null when the option can stand alone; otherwise the table's name of an option that must also
    // be given.
    const char* needs = nullptr;
    const char* orNeeds = nullptr; // the other option that does instead of `needs`
    // Options it cannot be given with, and why ("runs no nodes, so it").
    std::vector<const char*> refuses;
    // Stands between the name and the refusal: "--devices-only runs no nodes, so it cannot take
    // --bus". Null leaves just the name.
    const char* refusesWhy = nullptr;
    // {min}, {max} and {default} are the row's; "\n" continues under the help column;
    // null: not in the usage.
    const char* help = nullptr;
};

// The fields every kind of row has.
OptionSpec row(const char* name, OptionKind kind, const char* value, const char* needs, const char* help)
{
    // What is not set here keeps its initial value, so a new row is not repeatable and refuses
    // nothing until a helper changes that.
    OptionSpec o;
    o.name = name;
    o.kind = kind;
    o.value = value;
    o.needs = needs;
    o.help = help;
    return o;
}

// The null value form makes the usage show the bare name.
OptionSpec flag(const char* name, bool RigOptions::*target, const char* needs, const char* help)
{
    OptionSpec o = row(name, OptionKind::Flag, nullptr, needs, help);
    o.flag = target;
    return o;
}

OptionSpec text(const char* name, const char* value, std::string RigOptions::*target, const char* needs,
                const char* help)
{
    OptionSpec o = row(name, OptionKind::Text, value, needs, help);
    o.text = target;
    return o;
}

OptionSpec number(const char* name, const char* value, void (*set)(RigOptions&, double), NumberRange range,
                  double shownDefault, const char* needs, const char* help)
{
    OptionSpec o = row(name, OptionKind::Number, value, needs, help);
    o.setNumber = set;
    o.range = range;
    o.shownDefault = shownDefault;
    return o;
}

OptionSpec custom(const char* name, const char* value, bool (*parse)(const std::string&, RigOptions&, std::string&),
                  bool repeatable, const char* needs, const char* help)
{
    OptionSpec o = row(name, OptionKind::Custom, value, needs, help);
    o.parse = parse;
    o.repeatable = repeatable;
    return o;
}

// Takes the row by value and returns the changed copy, as do orNeeding and limits, so that the
// calls can be nested around one row in the table.
OptionSpec refusing(OptionSpec o, std::vector<const char*> refuses, const char* why = nullptr)
{
    o.refuses = std::move(refuses);
    o.refusesWhy = why;
    return o;
}

OptionSpec orNeeding(OptionSpec o, const char* other)
{
    o.orNeeds = other;
    return o;
}

// Gives a Custom row the numbers for {min}, {max} and {default} in its help; nothing is checked
// against them.
OptionSpec limits(OptionSpec o, NumberRange range, double shownDefault)
{
    o.range = range;
    o.shownDefault = shownDefault;
    return o;
}

// Every option of the command line, in the order of the usage text; a long table, one row an option.
const std::vector<OptionSpec>& optionSpecs()
{
    using Log = Sensors::CanDumpLog;
    // Supplies the {default} numbers, so the help follows the values a fresh RigOptions really
    // has. Being static, it can be used in the lambda below without a capture.
    static const RigOptions defaults;
    // Built on the first call and constant from then on, so the pointers findOption hands out stay
    // valid.
    static const std::vector<OptionSpec> specs = [] {
        // The null help keeps this row out of the usage text, while it is still found and parsed.
        OptionSpec help = flag("--help", &RigOptions::help, nullptr, nullptr);
        help.alias = "-h";
        return std::vector<OptionSpec>{
            help,
            text("--tree", "FILE", &RigOptions::treeFile, nullptr,
                 "node tree to boot (default: sensor_rig_tree.xml beside the program)"),
            number("--seconds", "N", [](RigOptions& o, double v) { o.seconds = v; },
                   {0.0, kMaxSeconds, false, false, "a positive number"}, 0.0, nullptr,
                   "stop after N seconds, up to {max} (default: at SIGINT, SIGTERM or \"quit\")"),
            text("--candump", "FILE", &RigOptions::candumpFile, nullptr,
                 "append every frame to FILE in candump log format"),
            limits(custom("--candump-max-mb", "N", &parseCandumpMaxMb, false, "--candump",
                          "at N MB FILE moves to FILE.1, the older ones to FILE.2 ... FILE.{older} (the\n"
                          "oldest is dropped), and a new FILE begins (default {default}; 0: no limit;\n"
                          "else {min} to {max})"),
                   {Log::kMinMaxMegabytes, Log::kMaxMaxMegabytes}, double(Log::kDefaultMaxBytes) / 1e6),
            text("--socketcand", "[HOST:]PORT", &RigOptions::socketcandAddress, nullptr,
                 "serve the buses over socketcand (raw mode), host 127.0.0.1 by default,\n"
                 "an IPv6 host in brackets ([::1]:PORT)"),
            flag("--allow-remote", &RigOptions::allowRemote, "--socketcand",
                 "let --socketcand bind to a non-loopback address"),
            number("--max-clients", "N", [](RigOptions& o, double v) { o.maxClients = static_cast<std::size_t>(v); },
                   {1.0, double(kMaxSocketcandClients), true, true, "a whole number"}, double(defaults.maxClients),
                   "--socketcand",
                   "--socketcand serves N clients at once, {min} to {max} (default {default}); one\n"
                   "more gets \"< error too many clients >\""),
            text("--replay", "FILE", &RigOptions::replayFile, nullptr,
                 "play a candump log onto its buses with its recorded spacing"),
            custom("--map", "NAME=canN", &parseMap, true, "--replay",
                   "replay the log's interface NAME as adapter N (repeatable)"),
            number("--replay-speed", "F", [](RigOptions& o, double v) { o.replaySpeed = v; },
                   {kMinReplaySpeed, kMaxReplaySpeed, true, false, "a number"}, defaults.replaySpeed, "--replay",
                   "play F times as fast, {min} to {max} (default {default})"),
            flag("--replay-loop", &RigOptions::replayLoop, "--replay",
                 "play the log again from the start after its end"),
            flag("--keep-running", &RigOptions::keepRunning, "--replay",
                 "run on after the log's end until --seconds, \"quit\" or Ctrl-C (without it the\n"
                 "run ends with the log)"),
            // The help of --bus is each backend kind's own.
            custom("--bus", "N=URL", &parseBus, true, nullptr, nullptr),
            number("--dead-link", "SECONDS",
                   [](RigOptions& o, double v) {
                       // Rounded, not cut: 1.005 * 1000 comes out just below 1005 in binary
                       // floating point and would lose a millisecond.
                       o.busSettings.deadLink = std::chrono::milliseconds(static_cast<long long>(std::llround(v * 1000.0)));
                   },
                   {kMinDeadLinkSeconds, kMaxDeadLinkSeconds, true, false, "seconds"},
                   double(defaults.busSettings.deadLink.count()) / 1000.0, "--bus",
                   "a socketcand server that shows no life this long (no answer to the\n"
                   "keep-alive, no progress on output) is lost and reconnected, {min} to {max}\n"
                   "(default {default})"),
            refusing(flag("--devices-only", &RigOptions::devicesOnly, "--socketcand",
                          "run only the simulated devices the tree names, served over --socketcand,\n"
                          "for the nodes of another rig (--bus); no node is started"),
                     // Both need nodes.
                     {"--bus", "--replay"}, "runs no nodes, so it"),
            // A virtual clock cannot wait for anything outside the process, and a loop would never end.
            // Without a log, --seconds says how long a scripted run lasts, every device simulated.
            orNeeding(refusing(flag("--virtual-time", &RigOptions::virtualTime, "--replay",
                                    "replay on a clock stepped from the log's stamps, without waiting; the\n"
                                    "run ends with the log (or after --seconds of log time, if longer);\n"
                                    "without --replay, --seconds of the devices simulated and --commands"),
                               {"--replay-speed", "--replay-loop", "--keep-running", "--socketcand", "--bus"}),
                      "--seconds"),
            custom("--clock-steps", "collapse|segment", &parseClockSteps, false, "--replay",
                   "a frame stamped earlier than the latest before it (a clock stepped back):\n"
                   "collapse plays the frames up to the latest stamp at once (default),\n"
                   "segment starts a new segment that keeps the spacing"),
            text("--commands", "FILE", &RigOptions::commandsFile, "--virtual-time",
                 "run the commands of FILE (\"SECONDS COMMAND\" lines) at those log times"),
            // A real-time record is stamped with the replay's own time, which a changed speed or a loop would not be.
            orNeeding(refusing(text("--record", "FILE.csv", &RigOptions::recordFile, "--virtual-time",
                                    "write each node's outputs at every interval and every change, and the nodes'\n"
                                    "frames; in virtual time, or in a real-time --replay stamped from its start"),
                               {"--replay-speed", "--replay-loop"}),
                      "--replay"),
            custom("--simulated", "canN:DEVICE,...", &parseSimulated, true, "--virtual-time",
                   "devices of the tree (can1:unit5, can2:controller91) that --record or\n"
                   "--expect means to run simulated, the log not playing them (repeatable)"),
            orNeeding(number("--record-interval", "MS",
                             [](RigOptions& o, double v) { o.recordIntervalMs = static_cast<std::uint64_t>(v); },
                             {double(kMinRecordIntervalMs), double(kMaxRecordIntervalMs), true, true,
                              "whole milliseconds"},
                             double(kDefaultRecordIntervalMs), "--virtual-time",
                             "the interval of --record, {min} to {max} ms (default {default}, or the\n"
                             "--expect file's)"),
                      "--record"),
            text("--expect", "FILE.csv", &RigOptions::expectFile, "--virtual-time",
                 "compare the outputs with FILE.csv: exit 0 when they agree, 1 when they\n"
                 "differ, 2 when FILE.csv is missing or malformed"),
            custom("--tolerance", "COLUMN=VALUE", &parseTolerance, true, "--expect",
                   "the tolerance of a number column, over the file's (repeatable)"),
            number("--max-ranges", "N", [](RigOptions& o, double v) { o.maxRanges = static_cast<std::size_t>(v); },
                   {1.0, double(kMaxShownRanges), true, true, "a whole number"}, double(defaults.maxRanges),
                   "--expect", "list at most N ranges of differences, {min} to {max} (default {default})"),
            text("--junit", "FILE", &RigOptions::junitFile, "--expect",
                 "write the verdict of --expect as a JUnit report"),
        };
    }();
    return specs;
}

// Matches the whole argument, so "--seconds=5" is unknown: a value has to be an argument of its
// own. Null when no row matches.
const OptionSpec* findOption(const std::string& arg)
{
    for (const OptionSpec& o : optionSpecs())
        if (arg == o.name || (o.alias && arg == o.alias))
            return &o;
    return nullptr;
}

// `names` holds the table's spellings, so `option` must be one of them and not an alias.
bool given(const std::set<std::string>& names, const char* option)
{
    return names.count(option) > 0;
}

// The value of one option, into its target; false with the one-line error.
bool applyValue(const OptionSpec& o, const std::string& value, RigOptions& options, std::string& error)
{
    double n = 0.0;
    switch (o.kind)
    {
    // parseRigOptions sets flags itself and does not come here with one.
    case OptionKind::Flag: return true;
    case OptionKind::Text: options.*o.text = value; return true;
    case OptionKind::Custom: return o.parse(value, options, error);
    case OptionKind::Number:
        if (!parseNumber(value.c_str(), n) || !o.range.holds(n))
        {
            // Reads, for example, "--max-clients needs a whole number from 1 to ..., not '2.5'"; a
            // text that is no number gets the same message.
            error = std::string(o.name) + " needs " + o.range.what + " " + o.range.text() + ", not '" + value + "'";
            return false;
        }
        // Called only once the range holds, since some setters cast the double to an unsigned
        // integer.
        o.setNumber(options, n);
        return true;
    }
    return false;
}

// An option that only means something beside another is a mistake without it,
// and some cannot go together.
bool checkCombination(const std::set<std::string>& names, std::string& error)
{
    // Looks one step deep, as the needed option has a row and needs of its own. --record alone
    // gives "--record needs --virtual-time or --replay". The first failing row in table order is
    // reported.
    for (const OptionSpec& o : optionSpecs())
        if (o.needs && given(names, o.name) && !given(names, o.needs) && !(o.orNeeds && given(names, o.orNeeds)))
        {
            error = std::string(o.name) + " needs " + o.needs + (o.orNeeds ? std::string(" or ") + o.orNeeds : "");
            return false;
        }
    // A refusal listed in one of the two rows is enough, whichever option came first on the
    // command line. A missing need is reported before any conflict.
    for (const OptionSpec& o : optionSpecs())
        for (const char* other : o.refuses)
            if (given(names, o.name) && given(names, other))
            {
                error = std::string(o.name) + (o.refusesWhy ? std::string(" ") + o.refusesWhy : "") +
                        " cannot take " + other;
                return false;
            }
    return true;
}

// The search goes on behind the inserted text. appendHelp depends on that: it replaces "\n" by a
// text that itself begins with "\n", which would otherwise be found for ever. `field` must not be
// empty.
std::string replaced(std::string text, const std::string& field, const std::string& by)
{
    for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + by.size()))
        text.replace(at, field.size(), by);
    return text;
}

// "  --name VALUE", the help from column 30, its further lines under it.
void appendHelp(std::string& out, const std::string& option, const std::string& help)
{
    constexpr std::size_t kHelpColumn = 30;
    out += "  " + option;
    std::size_t width = 2 + option.size();
    // Keeps at least two spaces before the help: an option of 26 characters still shares its line,
    // one of 27 puts the help on the next. This also keeps the unsigned subtraction below from
    // wrapping.
    if (width + 2 > kHelpColumn)
    {
        out += "\n";
        width = 0;
    }
    out += std::string(kHelpColumn - width, ' ') + replaced(help, "\n", "\n" + std::string(kHelpColumn, ' ')) + "\n";
}

// Needs a row with help, which makeUsage makes sure of. {older} is filled from a constant, the
// other fields from the row.
std::string optionHelp(const OptionSpec& o)
{
    std::string help = o.help;
    help = replaced(help, "{min}", limitText(o.range.min));
    help = replaced(help, "{max}", limitText(o.range.max));
    help = replaced(help, "{default}", limitText(o.shownDefault));
    return replaced(help, "{older}", std::to_string(kCandumpOlderFiles));
}

// "[--tree FILE]", "[--map NAME=canN]...", and the forms of each backend kind for --bus.
std::string synopsisItem(const OptionSpec& o)
{
    std::string item;
    // The parser's address marks the --bus row. Its forms are joined with " | " inside one pair of
    // brackets, with the "..." after them.
    if (o.parse == &parseBus)
        for (const BusBackendKind& kind : busBackendKinds())
            item += (item.empty() ? "" : " | ") + std::string(o.name) + " N=" + kind.form;
    else
        item = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
    return "[" + item + "]" + (o.repeatable ? "..." : "");
}

// Goes through the table twice: first for the synopsis, wrapped at 100 columns, then for the help
// of each option.
std::string makeUsage()
{
    constexpr std::size_t kWidth = 100;
    const std::string start = "usage: sensor_rig";
    std::string usage = start;
    std::size_t lineLength = start.size();
    for (const OptionSpec& o : optionSpecs())
    {
        // Null help means "not in the usage", but the --bus row has null help too and must stay,
        // hence the second test.
        if (!o.help && o.parse != &parseBus)
            continue;
        const std::string item = synopsisItem(o);
        // The 1 is the space before the item, so a line may be exactly 100 wide. An item is not
        // split, even when it is too long for a line by itself.
        if (lineLength + 1 + item.size() > kWidth)
        {
            usage += "\n" + std::string(start.size(), ' ');
            lineLength = start.size();
        }
        usage += " " + item;
        lineLength += 1 + item.size();
    }
    usage += "\n";
    for (const OptionSpec& o : optionSpecs())
    {
        // One help entry for each backend kind; its text is used as it is, without filling in
        // {min} and the like.
        if (o.parse == &parseBus)
            for (const BusBackendKind& kind : busBackendKinds())
                appendHelp(usage, std::string(o.name) + " N=" + kind.form, kind.help);
        else if (o.help)
            appendHelp(usage, std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), optionHelp(o));
    }
    return usage + "Type \"help\" on standard input for the commands.\n";
}

} // namespace

const char* usageText()
{
    // Static, so the returned pointer stays valid after the call; the text is made once, on first
    // use.
    static const std::string usage = makeUsage();
    return usage.c_str();
}

bool parseRigOptions(int argc, const char* const* argv, RigOptions& options, std::string& error)
{
    // Starts from the defaults, so nothing the caller had in `options` survives, even when parsing
    // fails.
    options = RigOptions();
    std::set<std::string> names;   // as the table spells them
    std::set<std::string> spelled; // as given: "-h" beside "--help" is no repeat
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const OptionSpec* o = findOption(arg);
        if (!o)
        {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (!o->repeatable && !spelled.insert(arg).second)
        {
            error = arg + " is given twice";
            return false;
        }
        // The table's name, not the typed one, so that an alias also counts in checkCombination.
        names.insert(o->name);
        if (o->kind == OptionKind::Flag)
        {
            options.*o->flag = true;
            continue;
        }
        // An empty value is refused here for every option that takes one. Any other text is taken
        // as the value, even one that starts with "--".
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
        {
            error = arg + " needs a value";
            return false;
        }
        // The increment steps over the value, which the loop would otherwise look up as an option.
        if (!applyValue(*o, argv[++i], options, error))
            return false;
    }
    // Only now are all the names known: "--allow-remote --socketcand 1234" is as good as the other
    // order.
    return checkCombination(names, error);
}

} // namespace SensorRig
