// field_log_case SENSOR_RIG CASE_DIR [JUNIT_FILE]: one case of field_logs/ as
// sensor_rig runs it, its exit code passed on (0 agree, 1 differ, 2 error).
// With a report NAME.junit.xml the run's outputs go to NAME.actual.csv beside
// it, and a failure draws NAME.png (plot_case.py), which the report names.
// field_log_case --record SENSOR_RIG CASE_DIR [LOG]: records the case's
// expected.csv with the case's options, after copying LOG to its frames.log
// (a new case) or over what it had (an update on purpose).
// A program of its own, so that the mutation tool can run the field-log cases
// alone ("--programs field_log_case") and rebuild sensor_rig for each mutant.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The case's options file: one "KEY VALUE" a line, '#' for comments, paths
// relative to the case folder. Each key is one sensor_rig option.
const struct
{
    const char* key;
    const char* option;
    bool path;
    bool repeatable;
} kCaseOptions[] = {
    {"tree", "--tree", true, false},           {"commands", "--commands", true, false},
    {"map", "--map", false, true},             {"seconds", "--seconds", false, false},
    {"interval_ms", "--record-interval", false, false},
    {"tolerance", "--tolerance", false, true}, // applied to the verdict, over the file's header
    {"simulated", "--simulated", false, true}, // a device the log does not play, on purpose
    {"clock_steps", "--clock-steps", false, false},
};

bool readCaseOptions(const fs::path& dir, bool recording, std::vector<std::string>& args)
{
    const fs::path file = dir / "options.txt";
    std::ifstream in(file);
    if (!in)
        return true; // the example tree, no commands, the defaults
    std::vector<std::string> given;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
    {
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const std::size_t space = line.find_first_of(" \t", start);
        const std::string key = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        const std::size_t valueStart = space == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", space);
        std::string value = valueStart == std::string::npos ? "" : line.substr(valueStart);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        const auto* option = std::find_if(std::begin(kCaseOptions), std::end(kCaseOptions),
                                          [&](const auto& o) { return key == o.key; });
        const auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "field_log_case: %s:%d: %s\n", file.c_str(), number, why.c_str());
            return false;
        };
        if (option == std::end(kCaseOptions))
            return fail("unknown option '" + key +
                        "' (tree, commands, map, seconds, interval_ms, tolerance, simulated, clock_steps)");
        if (value.empty())
            return fail(key + " needs a value");
        if (!option->repeatable && std::find(given.begin(), given.end(), key) != given.end())
            return fail(key + " is given twice");
        given.push_back(key);
        // A record writes the default tolerances; the case's own apply to each verdict.
        if (recording && std::strcmp(option->key, "tolerance") == 0)
            continue;
        // An interval given to the recording is in the expected file's header.
        if (!recording && std::strcmp(option->key, "interval_ms") == 0)
            continue;
        args.insert(args.end(), {option->option, option->path ? (dir / value).string() : value});
    }
    return true;
}

int runAndWait(std::vector<std::string> args, const char* rig)
{
    std::string shown;
    std::vector<char*> argvOut;
    for (auto& a : args)
    {
        shown += (shown.empty() ? "" : " ") + a;
        argvOut.push_back(a.data());
    }
    argvOut.push_back(nullptr);
    std::printf("field_log_case: %s\n", shown.c_str());
    std::fflush(stdout);
    pid_t pid = -1;
    if (posix_spawn(&pid, argvOut[0], nullptr, nullptr, argvOut.data(), environ) != 0)
    {
        std::fprintf(stderr, "field_log_case: cannot start %s\n", rig);
        return 2;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    {
        std::fprintf(stderr, "field_log_case: %s did not exit normally\n", rig);
        return 2;
    }
    return WEXITSTATUS(status);
}

// The report's failure gets a line naming the picture, before its end.
bool namePicture(const std::string& junit, const std::string& picture)
{
    std::ifstream in(junit);
    if (!in)
        return false;
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = report.rfind("</failure>");
    if (end == std::string::npos)
        return false;
    std::string escaped;
    for (char c : picture)
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    report.insert(end, "picture: " + escaped + "\n");
    const std::string partial = junit + ".partial";
    std::ofstream out(partial, std::ios::trunc);
    out << report;
    out.close();
    return out.good() && std::rename(partial.c_str(), junit.c_str()) == 0;
}

// A failed case draws expected against actual around its first difference
// (plot_case.py); a picture that cannot be drawn is said, and the verdict stays.
void drawPicture(const fs::path& dir, const std::string& actual, const std::string& junit,
                 const std::vector<std::string>& maps, const std::string& picture)
{
    std::vector<std::string> plot = {"/usr/bin/python3", SPH_PLOT_CASE,          "--expected",
                                     (dir / "expected.csv").string(), "--actual", actual,
                                     "--junit", junit, "--log", (dir / "frames.log").string(), "--out", picture};
    plot.insert(plot.end(), maps.begin(), maps.end());
    if (runAndWait(std::move(plot), "/usr/bin/python3") != 0 || !namePicture(junit, picture))
        std::fprintf(stderr, "field_log_case: no picture of the failure in %s\n", picture.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const bool recording = argc > 1 && std::strcmp(argv[1], "--record") == 0;
    const int first = recording ? 2 : 1;
    if (argc - first < 2 || argc - first > 3)
    {
        std::fprintf(stderr, "usage: field_log_case SENSOR_RIG CASE_DIR [JUNIT_FILE]\n"
                             "       field_log_case --record SENSOR_RIG CASE_DIR [LOG]\n");
        return 2;
    }
    const char* rig = argv[first];
    const fs::path dir = argv[first + 1];
    const char* extra = argc - first == 3 ? argv[first + 2] : nullptr;
    if (recording && extra)
    {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error || !fs::copy_file(extra, dir / "frames.log", fs::copy_options::overwrite_existing, error))
        {
            std::fprintf(stderr, "field_log_case: cannot copy %s to %s: %s\n", extra, (dir / "frames.log").c_str(),
                         error.message().c_str());
            return 2;
        }
    }
    std::vector<std::string> args = {rig, "--replay", (dir / "frames.log").string(), "--virtual-time",
                                     recording ? "--record" : "--expect", (dir / "expected.csv").string()};
    if (!readCaseOptions(dir, recording, args))
        return 2;
    if (recording || !extra)
        return runAndWait(std::move(args), rig);
    // Beside the report: the outputs of this run, and the picture of a failure.
    const std::string junit = extra;
    const std::string stem = junit.size() > 10 && junit.compare(junit.size() - 10, 10, ".junit.xml") == 0
                                 ? junit.substr(0, junit.size() - 10)
                                 : junit;
    const std::string actual = stem + ".actual.csv";
    const std::string picture = stem + ".png";
    std::vector<std::string> maps;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--map")
            maps.insert(maps.end(), {"--map", args[i + 1]});
    args.insert(args.end(), {"--junit", junit, "--record", actual});
    std::remove(picture.c_str());
    const int verdict = runAndWait(std::move(args), rig);
    if (verdict == 1)
        drawPicture(dir, actual, junit, maps, picture);
    return verdict;
}
