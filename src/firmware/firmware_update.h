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

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

namespace update {
struct Found {
    uint16_t version = 0;
    std::string file;
};
}  // namespace update

// What decides one firmware role of the open interface against a folder: its classic firmware, or
// one region of the universal bootloader. The update at connect and the host's check of a folder
// both take their answer from here, so that they cannot disagree.
struct Decision {
    enum class Verdict : uint8_t {
        no_file,    // no file of the folder fits the role
        not_newer,  // the newest one is not newer than the interface's version
        take,       // the update writes it
        tried,      // it was written before and the interface did not take it (update_attempts.h)
    };
    std::string role = "Firmware";     // or the region's name ("Application", "Bootloader", ...)
    int region = 0;                    // 0 for the classic firmware, else the universal region 1..5
    std::vector<std::string> patterns;  // the file names that fit the role ("usbqncf_ens.???")
    std::vector<update::Found> files;  // every file of the folder that fits the role, by name
    update::Found newest;              // the one the update would write
    std::size_t from_pattern = 0;      // which of the role's patterns found it
    uint16_t compared = 0;             // the interface's version it is compared with
    uint16_t reported = 0;             // what the interface reports for the role (0xFFFF: nothing readable)
    bool other_architecture = false;   // the interface runs another architecture's firmware (counts as 0)
    bool forced = false;               // the pod asks for this region whatever the versions
    Verdict verdict = Verdict::no_file;
    uint16_t tried_result = 0;  // tried: what the interface reported after that attempt

    // For an interface for which no update files are made.
    static Decision none_made(uint16_t compared) {
        Decision d;
        d.compared = compared;
        return d;
    }
};

// Whether an update runs, or only its decisions are wanted.
enum class Mode : uint8_t { update, check };

// The decisions the update would take for the open interface from `folder`, nothing written;
// empty when the interface runs no firmware the library updates.
std::vector<Decision> check_firmware_folder(const std::string &folder);
// The same as text for the host (the firmware check of special_features), one line per role and
// one per file that fits it, fields separated by tabs:
//   role <name> <interface's version> <verdict> <newest file> <its version> <reported after the
//        earlier attempt> <notes> <patterns, separated by blanks>
//   file <name> <version>
// Versions are major * 100 + minor in decimal, empty where there is none; verdicts "none",
// "not-newer", "take", "tried"; notes a comma list of "other-architecture" and "forced". Nothing
// when the interface runs no firmware the library updates.
std::string firmware_check_report(const std::string &folder);

// What the update sequences of every link share.
namespace update {
void status(std::string_view line);  // the status line: window and trace log
bool fail(std::string_view line);    // a failed step: its status line, then false
bool ask_ok_cancel(std::string_view text);  // an instruction for the user; OK: true
void finish(bool success);
// The newest file of a folder that matches a pattern ("vorlanmaxens.???").
Found search(const std::string &folder, const std::string &pattern);
// The decision for a role: the newest file of the first pattern that finds any (the programmer's
// two-stage files before its one-stage ones), compared with `compared`. An earlier attempt with
// that file counts while the interface reports what `base.reported` says.
Decision decide(const std::string &folder, std::initializer_list<std::string> patterns, uint16_t compared,
                Decision base = {});
// A decision that is not "take", told to the host when it is "tried" (why nothing is written).
void tell_skipped(const Decision &decision);
// Runs a classic sequence for the decision's file, asking to retry while it fails; the user's No
// cancels every further update of this library lifetime. A sequence that ends well counts only
// when the interface, restarted, reports the file's version; when it reports another one the
// update fails without a retry (the same file would end the same way) and the attempt is
// remembered. Sets the updated flag on success.
void run_classic(bool (*sequence)(), const Decision &decision);
// The interface reconnected (RESET_CABLE), counted as answering first.
void reconnect();
// Major "." minor without padding: 505 reads "5.5".
std::string short_version_text(uint32_t version);
// Opens the window on a classic update: the versions (0: unknown, shown empty) and the picture of
// the interface (the programmer's by its type code).
void begin(uint16_t current_version, uint16_t update_version, uint8_t programmer_type);
// The universal bootloader sequence for one region (1 Bootloader, 2 BootloaderPP, 3 Bootstrap,
// 4 Application, 5 eMMCBoot1) from the decision's file, on a USB pod or a programmer, in its own
// window; as with run_classic, it ends well only when the region then reports the file's version.
bool universal_region(const Decision &decision);
}  // namespace update

}  // namespace cfbdm::firmware
