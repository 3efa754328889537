// readme_boot_check FILE: boots FILE as a node tree with the real node classes.
#include "PluginNodeFactory.h"
#include "core/Core.h"

#include <wx/init.h>

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: readme_boot_check FILE\n";
        return 2;
    }
    wxInitializer toolkit;
    if (!toolkit.IsOk())
        return 2;
    CoreUnit::CoreBoot boot(CoreUnit::CoreBoot::Options{false});
    boot.addNodeFactory(new HarnessSupport::PluginNodeFactory);
    return boot.Boot("Core", argv[1]) ? 0 : 1;
}
