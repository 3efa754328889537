// field_log_case SENSOR_RIG CASE_DIR [JUNIT_FILE]: one case of field_logs/ as
// sensor_rig runs it, its exit code passed on (0 agree, 1 differ, 2 error).
// A program of its own, so that the mutation tool can run the field-log cases
// alone ("--programs field_log_case") and rebuild sensor_rig for each mutant.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4)
    {
        std::fprintf(stderr, "usage: field_log_case SENSOR_RIG CASE_DIR [JUNIT_FILE]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[2];
    std::vector<std::string> args = {argv[1],       "--replay", (dir / "frames.log").string(), "--virtual-time",
                                     "--expect",    (dir / "expected.csv").string()};
    // A case brings its own tree only when it is not the rig's example tree.
    if (std::filesystem::exists(dir / "tree.xml"))
        args.insert(args.end(), {"--tree", (dir / "tree.xml").string()});
    // The application's commands during the log, when the case has any.
    if (std::filesystem::exists(dir / "commands.txt"))
        args.insert(args.end(), {"--commands", (dir / "commands.txt").string()});
    if (argc == 4)
        args.insert(args.end(), {"--junit", argv[3]});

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
        std::fprintf(stderr, "field_log_case: cannot start %s\n", argv[1]);
        return 2;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    {
        std::fprintf(stderr, "field_log_case: %s did not exit normally\n", argv[1]);
        return 2;
    }
    return WEXITSTATUS(status);
}
