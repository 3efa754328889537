// quilo_dbc: the signal database (DBC) of a tree's CAN frames, from the
// protocol node's own catalogue and the protocol library's message layout.
#include "DbcWriter.h"

#include "sensor_rig/Rig.h"
#include "sensor_rig/RigOutput.h"

#include <wx/init.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char* const kUsage = "usage: quilo_dbc [--tree FILE] [--out FILE]\n";

// Returns the code it was given, so a caller can print and leave main in one statement. Code 2 is
// for bad arguments or a tree that does not boot, 1 for wxWidgets or output that failed.
int fail(const std::string& line, int code)
{
    std::fprintf(stderr, "quilo_dbc: %s\n", line.c_str());
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::string tree = QUILO_DBC_DEFAULT_TREE;
    std::string out;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option that comes last, with no value after it, fails this test and ends in the usage
        // text. A repeated option keeps its last value.
        if ((arg == "--tree" || arg == "--out") && i + 1 < argc)
            (arg == "--tree" ? tree : out) = argv[++i];
        else
        {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    if (!wxInitialize())
        return fail("the wxWidgets runtime did not start", 1);
    QuiloDbc::Devices devices;
    {
        // The rig's own reading of a tree: the devices it would simulate.
        SensorRig::RigOutput silent(stderr, false);
        SensorRig::Rig rig(silent);
        std::string error;
        if (!rig.boot(tree, error))
        {
            wxUninitialize();
            return fail(error, 2);
        }
        for (const auto& c : rig.devices().controllers)
            devices.protocolIds.push_back(c.deviceId);
        for (const auto& u : rig.devices().units)
            devices.unitIds.push_back(u.nodeId);
    }
    wxUninitialize();

    // Only the file name goes into the text, so the directory the tree was read from does not
    // change the database.
    const std::string text = QuiloDbc::writeDbc(devices, CoreUnit::QuiloCommProtocolNode::wireCatalogue(),
                                                std::filesystem::path(tree).filename().string());
    if (out.empty())
    {
        std::fputs(text.c_str(), stdout);
        // stdout is buffered; without the flush a full disk could go unnoticed behind exit code 0.
        return std::fflush(stdout) == 0 ? 0 : fail("cannot write to standard output", 1);
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    // Checked after close(), which writes out the buffer. A failed open also shows here, because
    // the stream stays failed through the write.
    if (!file)
        return fail("cannot write " + out + ": " + std::strerror(errno), 1);
    return 0;
}
