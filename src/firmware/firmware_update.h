// The interface firmware check and update: once per library lifetime, the first connect that
// finds the interface answering compares its firmware version with the newest update file in a
// folder, and replaces the firmware when the file is newer. Progress goes to the update window;
// without a display that is the trace log and the host's message output.
//
// Built for the pods of the direct pod link: the classic update sequence (the USB kit's pods and
// the FTDI pod), the universal bootloader sequence and the embedded open-source pod's sequence
// (firmware_sequences.h); the programmer link's own sequences are in programmer/programmer_update.h
// and share the window, the search and the universal sequence below.
#pragma once
#include "ui/update_window.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cfbdm::firmware {

using ui::UpdatePicture;
using ui::UpdateWindow;
using ui::UpdateWindowTexts;

// RESET_CABLE's check for one folder; true when an update was run there (whatever its outcome),
// so that the next folder is not tried.
bool check_and_update_firmware(const std::string &folder);

// The folders RESET_CABLE tries, in order: CFBDM_FIRMWARE_DIR when set (a folder of the user's
// choosing), the host program's folder, the library's folder.
void check_firmware_in_folders();

// State for the host's questions: an update succeeded in this library lifetime; the user declined
// a retry (no update is tried again until the library unloads).
bool firmware_updated();
bool firmware_update_cancelled();

// Update file names: the version in the extension (three or four digits, at most 65535); 0 when
// the name has none.
uint16_t update_file_version(std::string_view file_name);

// What the update sequences of every link share.
namespace update {
void status(std::string_view line);  // the status line: window and trace log
bool fail(std::string_view line);    // a failed step: its status line, then false
bool ask_ok_cancel(std::string_view text);  // an instruction for the user; OK: true
void finish(bool success);
struct Found {
    uint16_t version = 0;
    std::string file;
};
// The newest file of a folder that matches a pattern ("vorlanmaxens.???").
Found search(const std::string &folder, const std::string &pattern);
// Runs a classic sequence, asking to retry while it fails; the user's No cancels every further
// update of this library lifetime. Sets the updated flag on success.
void run_classic(bool (*sequence)());
// The interface reconnected (RESET_CABLE), counted as answering first.
void reconnect();
// Major "." minor without padding: 505 reads "5.5".
std::string short_version_text(uint32_t version);
// Opens the window on a classic update: the versions (0: unknown, shown empty) and the picture of
// the interface (the programmer's by its type code).
void begin(uint16_t current_version, uint16_t update_version, uint8_t programmer_type);
// The universal bootloader sequence for one region (1 Bootloader, 2 BootloaderPP, 3 Bootstrap,
// 4 Application, 5 eMMCBoot1) from its file, on a USB pod or a programmer, in its own window.
bool universal_region(int region, const Found &found, uint16_t current_version);
}  // namespace update

}  // namespace cfbdm::firmware
