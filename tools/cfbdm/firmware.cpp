// cfbdm firmware: the interface's firmware version, a folder of update files compared with it, and
// the update from such a folder. The library itself decides which file fits the interface and runs
// the update when it first connects; this command points it at the folder and shows its progress.
#include "commands.h"

#include <cfbdm/cfbdm.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

namespace cfbdm::cli {

// One listener for the whole process, empty by default; UpdateWatch installs it for the length of
// an update and clears it after.
std::function<bool(std::string_view)> &library_message_listener() {
    static std::function<bool(std::string_view)> listener;
    return listener;
}

// A byte shared with the library; UpdateWatch zeroes it while an update runs and puts the saved
// value back afterwards.
uint8_t &library_quiet_flag() {
    static uint8_t quiet = 0;
    return quiet;
}

namespace {

using Json = nlohmann::json;

// Versions are kept in hundredths: 506 gives "5.06". Unlike firmware_text this has no "unknown"
// bound, so 12345 gives "123.45".
std::string version_text(uint32_t v) { return fmt::format("{}.{:02}", v / 100, v % 100); }

struct UpdateFile {
    std::string name;
    uint32_t version;
};

// Update files are named stem.version, the version three or four digits.
std::vector<UpdateFile> update_files(const std::string &folder) {
    std::error_code ec;
    std::vector<UpdateFile> files;
    // The error of opening or reading the folder lands in ec and is reported only after the loop.
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const std::string name = entry.path().filename().string();
        const auto dot = name.rfind('.');
        // A name with no dot, or only a leading one such as ".506", has no stem and is skipped.
        if (dot == std::string::npos || dot == 0) continue;
        const std::string ext = name.substr(dot + 1);
        // "usbqncf_ens.506" gives version 506; "x.12", "x.12345" and "x.5a6" are skipped. With
        // three or four digits only, stoul cannot fail here.
        if ((ext.size() != 3 && ext.size() != 4) || ext.find_first_not_of("0123456789") != std::string::npos) continue;
        files.push_back({name, static_cast<uint32_t>(std::stoul(ext))});
    }
    if (ec) throw CliError(fmt::format("cannot read the folder {}: {}", folder, ec.message()));
    // Sorted by name, not by version, so the listing does not depend on the order the folder
    // gives.
    std::sort(files.begin(), files.end(), [](const UpdateFile &a, const UpdateFile &b) { return a.name < b.name; });
    return files;
}

// One firmware role of the interface (its firmware, or a bootloader region) as the library's
// firmware check of a folder decides it: the same decision the update at connect takes.
struct Role {
    // The text fields of one tab-separated "role" line of the library's report, in the order the
    // parser reads them.
    std::string name, verdict, newest, notes, patterns;
    // 0 when the report's field is not a number.
    uint32_t interface_version = 0;
    // Empty when the field is not a number; reported_after is the version the interface reported
    // after an earlier write.
    std::optional<uint32_t> newest_version, reported_after;
    std::vector<UpdateFile> files;
};

std::optional<uint32_t> number_field(const std::string &text) {
    // At most five digits, so the value fits and stoul cannot throw; "12a", "" and "123456" give
    // nothing.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text));
}

std::vector<Role> library_decision(const std::string &folder) {
    // report starts null; a library that fills none, or refuses the query, makes this an error.
    cfbdm_firmware_check query{folder.c_str(), nullptr};
    if (!special_features(0x77000010, 0, &query) || !query.report)
        throw CliError("the library checks no firmware of this interface");
    std::vector<Role> roles;
    std::istringstream lines(query.report);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        // A role line needs at least nine fields; shorter or unknown lines are ignored.
        if (f.size() >= 9 && f[0] == "role") {
            Role r;
            r.name = f[1];
            r.interface_version = number_field(f[2]).value_or(0);
            r.verdict = f[3];
            r.newest = f[4];
            r.newest_version = number_field(f[5]);
            r.reported_after = number_field(f[6]);
            r.notes = f[7];
            r.patterns = f[8];
            roles.push_back(std::move(r));
        } else if (f.size() >= 3 && f[0] == "file" && !roles.empty()) {
            roles.back().files.push_back({f[1], number_field(f[2]).value_or(0)});
        }
    }
    return roles;
}

std::string version_or_unknown(std::optional<uint32_t> v) {
    // Same bound as firmware_text: absent or 10000 and up reads as "unknown".
    return v && *v < 10000 ? version_text(*v) : "unknown";
}

// "usbqncf_ens.506 (5.06)", with the region's name for a bootloader region.
std::string role_file(const Role &r) {
    // No prefix for the main firmware role; a bootloader region's role reads "Name: file (x.yy)".
    return fmt::format("{}{} ({})", r.name == "Firmware" ? "" : r.name + ": ", r.newest, version_or_unknown(r.newest_version));
}

std::string tried_text(const Role &r) {
    return fmt::format("{} was written to this interface before and it then reported {}; it is written again once "
                       "the file changes",
                       role_file(r), version_or_unknown(r.reported_after));
}

// Why nothing is written from the folder; empty when something is.
std::string nothing_written(const std::vector<Role> &roles) {
    std::vector<std::string> reasons;
    for (const Role &r : roles) {
        // A single role to be written anywhere means nothing needs explaining, even after "tried"
        // roles were collected.
        if (r.verdict == "take") return {};
        if (r.verdict == "tried") reasons.push_back(tried_text(r));
    }
    if (!reasons.empty()) return fmt::format("{}", fmt::join(reasons, "; "));
    // Here some role claims a file of the folder, but no role takes or tried one, so none of them
    // is newer.
    const bool any_fits = std::any_of(roles.begin(), roles.end(), [](const Role &r) { return !r.files.empty(); });
    if (any_fits) return "no file in the folder is newer than the interface's firmware";
    std::vector<std::string> patterns;
    for (const Role &r : roles)
        if (!r.patterns.empty()) patterns.push_back(r.patterns);
    if (patterns.empty()) return "no update files are made for this interface";
    return fmt::format("no file in the folder is for this interface (its files are named {})", fmt::join(patterns, ", "));
}

std::string existing_folder(const std::string &folder) {
    std::error_code ec;
    // UsageError rather than CliError, and before any connection; the result is absolute and
    // normalised, so the environment variable and messages do not depend on the working directory.
    if (!std::filesystem::is_directory(folder, ec)) throw UsageError(fmt::format("{} is not a folder", folder));
    return std::filesystem::absolute(folder, ec).lexically_normal().string();
}

// Connects to the interface (the library's reset of it) and gives its firmware version.
uint32_t connect_interface(Session &s) {
    auto &t = s.target();
    const auto version = interface_firmware(t);
    // No version means a port kind the tool treats as having no firmware.
    if (!version) throw CliError(fmt::format("{} runs no firmware: the host drives it", t.port().description));
    return *version;
}

// Follows the library's status lines during an update: the repeated ones drive the bar, the rest
// are shown as they come.
class UpdateWatch {
public:
    // The lines are needed even when the user asked for quiet: they are taken here and dropped.
    explicit UpdateWatch(Output &out) : out_(out), bar_(out), quiet_(library_quiet_flag()) {
        // Clearing the flag lets the library emit its lines; the listener then swallows every line
        // it takes, and with quiet on every line at all.
        library_quiet_flag() = 0;
        library_message_listener() = [this](std::string_view line) { return take(line) || quiet_; };
    }
    // Restores the flag and removes the listener, which points at this object, before it goes
    // away.
    ~UpdateWatch() {
        library_message_listener() = nullptr;
        library_quiet_flag() = quiet_;
    }

    bool ran() const { return ran_; }
    bool failed() const { return failed_; }
    bool succeeded() const { return succeeded_; }
    const std::string &failure() const { return failure_; }
    // Taken from the first "detected - Flash Version" line, if any came.
    std::optional<uint32_t> version_before() const { return before_; }

private:
    bool take(std::string_view line) {
        static constexpr std::string_view detected = "detected - Flash Version ";
        // "detected - Flash Version 5.6" gives 5*100+6 = 506. Only the first such line is parsed,
        // and it is returned untaken so the library still shows it.
        if (const auto at = line.find(detected); at != std::string_view::npos && !before_) {
            const std::string v(line.substr(at + detected.size()));
            const auto dot = v.find('.');
            if (dot != std::string::npos) before_ = std::stoul(v.substr(0, dot)) * 100 + std::stoul(v.substr(dot + 1));
            return false;
        }
        if (line == "Updating Quenlo Firmware ...") {
            // Each of these lines counts as one more of 256 pages.
            bar_.update(++pages_, 256);
            return true;
        }
        // The universal sequence programs a region's window page by page from its start.
        static constexpr std::string_view starting = "Starting to program ";
        // The hex number after the prefix: "Starting to program 60000" sets the window to 0x60000.
        if (line.starts_with(starting)) window_ = static_cast<uint32_t>(std::stoul(std::string(line.substr(starting.size())), nullptr, 16));
        static constexpr std::string_view programming = "Programming ";
        if (line.starts_with(programming) && line.find(" firmware ... $") != std::string_view::npos) {
            const uint32_t address = static_cast<uint32_t>(std::stoul(std::string(line.substr(line.rfind('$') + 1)), nullptr, 16));
            // From a window at 0x60000 the bar spans 0xF8000-0x60000 = 0x98000; a window at or
            // past 0xF8000 uses 0xF8000. An address below the window shows as 0.
            const uint32_t span = window_ < 0xF8000 ? 0xF8000 - window_ : 0xF8000;
            bar_.update(address >= window_ ? address - window_ : 0, span);
            return true;
        }
        // The programmer's main firmware counts its own percentage.
        static constexpr std::string_view percent = "Updating main firmware ";
        if (line.starts_with(percent) && line.ends_with("%")) {
            // "Updating main firmware 42%" gives 42 of 100; stoul stops at the "%".
            bar_.update(std::stoul(std::string(line.substr(percent.size()))), 100);
            return true;
        }
        if (line.starts_with("Booting Quenlo") || line.starts_with("Loading srec") || line == "Loading new Firmware data ...")
            ran_ = true;
        if (line == "Firmware update failed.") failed_ = true;
        if (line == "Firmware update successful.") {
            succeeded_ = true;
            bar_.update(1, 1);
        }
        // 31 is the length of " Firmware update failed. Retry?"; what precedes it becomes the
        // failure text.
        if (line.ends_with(" Firmware update failed. Retry?")) failure_ = line.substr(0, line.size() - 31);
        // The last non-blank line seen before a failure, used at the next line as the failure text
        // when no Retry line gave one.
        if (!failed_ && !line.empty() && line != " ") last_ = line;
        if (failed_ && failure_.empty()) failure_ = last_;
        // Taken here either way: shown once with -v, and not again by the default output.
        if (out_.verbose()) out_.note("{}", line);
        return true;
    }

    Output &out_;
    ProgressBar bar_;
    uint64_t pages_ = 0;
    // The window assumed until a "Starting to program" line names one.
    uint32_t window_ = 0x60000;
    bool ran_ = false, failed_ = false, succeeded_ = false;
    std::string failure_, last_;
    std::optional<uint32_t> before_;
    uint8_t quiet_;
};

void show_command(Session &s) {
    const uint32_t v = connect_interface(s);
    s.out().line("{}: firmware {}", printable(s.target().port().description), firmware_text(v));
    s.out().result() = {{"interface", s.target().port().description}, {"firmware", v}};
}

void check_command(Session &s, const std::string &images) {
    // The folder is checked and listed before connecting, so a bad folder fails without touching
    // the interface.
    const std::string folder = existing_folder(images);
    const auto files = update_files(folder);
    const uint32_t v = connect_interface(s);
    const auto roles = library_decision(folder);
    auto &out = s.out();
    out.line("{}: firmware {}", printable(s.target().port().description), firmware_text(v));
    if (files.empty()) out.line("No update files in {}", folder);
    Json list = Json::array();
    for (const auto &f : files) {
        const Role *role = nullptr;
        for (const Role &r : roles)
            if (std::any_of(r.files.begin(), r.files.end(), [&](const UpdateFile &g) { return g.name == f.name; })) role = &r;
        // Newer also when the role's notes contain "forced", whatever the versions say.
        const bool newer = role && (f.version > role->interface_version || role->notes.find("forced") != std::string::npos);
        std::string verdict = "not for this interface";
        // Only a role's newest file gets the library's verdict; its other files are older, or
        // carry version 0 (an all-zero extension).
        if (role && f.name == role->newest) {
            verdict = role->verdict == "take"    ? "newer: the update writes it"
                      : role->verdict == "tried" ? fmt::format("written before; the interface then reported {}",
                                                               version_or_unknown(role->reported_after))
                                                 : "not newer";
            if (role->name != "Firmware") verdict = role->name + ", " + verdict;
        } else if (role) {
            verdict = f.version ? "older than " + version_or_unknown(role->newest_version) : "no version in its name";
        }
        // The name is left-aligned in 28 columns, then the version and the verdict.
        out.line("  {:<28} {}  {}", f.name, version_text(f.version), verdict);
        list.push_back({{"file", f.name}, {"version", f.version}, {"newer", newer}, {"fits", role != nullptr},
                        {"written", role && f.name == role->newest && role->verdict == "take"}});
    }
    Json decisions = Json::array();
    std::vector<std::string> taken;
    for (const Role &r : roles) {
        if (r.verdict == "take") taken.push_back(role_file(r));
        Json d = {{"role", r.name}, {"verdict", r.verdict}, {"firmware", r.interface_version}};
        if (!r.newest.empty()) d["file"] = r.newest;
        if (r.newest_version) d["version"] = *r.newest_version;
        if (r.reported_after) d["reported_after"] = *r.reported_after;
        decisions.push_back(d);
    }
    if (!taken.empty())
        out.line("The update writes {} ('cfbdm firmware update').", fmt::join(taken, ", "));
    else
        out.line("Nothing to write: {}.", nothing_written(roles));
    out.result() = {{"interface", s.target().port().description}, {"firmware", v}, {"files", list}, {"update", decisions}};
}

void update_command(Session &s, const std::string &images) {
    const std::string folder = existing_folder(images);
    // The library looks here first when it connects (the first connect of a run checks).
    setenv("CFBDM_FIRMWARE_DIR", folder.c_str(), 1);
    // Installed before connect_interface, since the update runs inside that connect and its lines
    // arrive during it.
    UpdateWatch watch(s.out());
    const uint32_t after = connect_interface(s);
    // Without a "detected" line the update left no earlier version to show, and before equals
    // after.
    const uint32_t before = watch.version_before().value_or(after);
    auto &out = s.out();
    out.result() = {{"interface", s.target().port().description}, {"before", before}, {"firmware", after},
                    {"updated", watch.succeeded()}};
    // A failure line followed by a success still counts as success.
    if (watch.failed() && !watch.succeeded())
        throw CliError(fmt::format("the firmware update failed: {} (firmware now {})", watch.failure(), firmware_text(after)));
    if (watch.succeeded()) {
        out.line("Firmware updated from {} to {}", firmware_text(before), firmware_text(after));
        return;
    }
    // Nothing ran: the library's decision says why, as 'check' shows it.
    const auto roles = library_decision(folder);
    const bool tried = std::any_of(roles.begin(), roles.end(), [](const Role &r) { return r.verdict == "tried"; });
    if (tried) throw CliError(fmt::format("firmware {} not updated: {}", firmware_text(after), nothing_written(roles)));
    out.line("Firmware {} is up to date: {} ({})", firmware_text(after), nothing_written(roles), folder);
}

}  // namespace

std::string firmware_text(uint32_t version) {
    // 506 gives "5.06"; anything from 10000 up reads "unknown".
    return version < 10000 ? fmt::format("{}.{:02}", version / 100, version % 100) : "unknown";
}

std::optional<uint32_t> interface_firmware(Target &t) {
    // Port kinds at or below 2 have no firmware to ask for, and the interface is not reset for
    // them.
    if (t.port().kind <= 2) return std::nullopt;
    reset_hardware_interface();
    // Bit 8 of the library's critical error after the reset means no answer.
    if (check_critical_error() & 8) throw CliError("the interface does not answer");
    return get_cable_version();
}

void add_firmware_command(CLI::App &app, const SessionSource &session) {
    // Wraps a body into a callback that fetches the session only when the subcommand runs, then
    // calls finish on its output once the body returns.
    auto run = [session](auto body) {
        return [session, body] {
            Session &s = session();
            body(s);
            s.out().finish();
        };
    };
    auto firmware = app.add_subcommand("firmware", "Show, check or update the interface's firmware");
    firmware->callback([firmware, run] {
        // Plain "cfbdm firmware", with neither check nor update, shows the version.
        if (firmware->get_subcommands().empty()) run([](Session &s) { show_command(s); })();
    });
    // check and update bind --images to this one shared string, which outlives
    // add_firmware_command for the callbacks.
    auto images = std::make_shared<std::string>();
    auto check = firmware->add_subcommand("check", "Compare the firmware with the update files in a folder");
    check->add_option("--images", *images, "Folder of firmware update files (made with cfbdm-fwpack)")->required();
    check->callback(run([images](Session &s) { check_command(s, *images); }));
    auto update = firmware->add_subcommand("update", "Update the firmware from the newest fitting file in a folder");
    update->add_option("--images", *images, "Folder of firmware update files (made with cfbdm-fwpack)")->required();
    update->callback(run([images](Session &s) { update_command(s, *images); }));
}

}  // namespace cfbdm::cli
