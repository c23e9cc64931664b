// Update files for the simulated pods, made by the built cfbdm-fwpack (CFBDM_FWPACK).
#pragma once
#include "program_run.h"
#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace cfbdm::test {

// An update file to version 5.06 for a classic USB-QN-CF (FS) pod, in `folder`; true when made.
inline bool pack_classic_update(const std::string &folder) {
    TempDir scratch;
    std::filesystem::create_directories(folder);
    std::string binary(0x3FFE, '\x5A');
    binary.replace(0x58, 4, "5.06");  // the version as the pod reads it
    std::ofstream(scratch.file("fw.bin"), std::ios::binary) << binary;
    const std::string command = std::string(CFBDM_FWPACK) + " " + scratch.file("fw.bin") +
                                " --version 5.06 --address 0xF8000 --stem " + folder + "/usbqnfs20cfens";
    return run_command(command, scratch).status == 0;
}

}  // namespace cfbdm::test
