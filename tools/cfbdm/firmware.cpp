// cfbdm firmware: the interface's firmware version, a folder of update files compared with it, and
// the update from such a folder. The library itself decides which file fits the interface and runs
// the update when it first connects; this command points it at the folder and shows its progress.
#include "commands.h"

#include <cfbdm/cfbdm.h>

#include <cstdlib>
#include <filesystem>

namespace cfbdm::cli {

std::function<bool(std::string_view)> &library_message_listener() {
    static std::function<bool(std::string_view)> listener;
    return listener;
}

uint8_t &library_quiet_flag() {
    static uint8_t quiet = 0;
    return quiet;
}

namespace {

using Json = nlohmann::json;

std::string version_text(uint32_t v) { return fmt::format("{}.{:02}", v / 100, v % 100); }

struct UpdateFile {
    std::string name;
    uint32_t version;
};

// Update files are named stem.version, the version three or four digits.
std::vector<UpdateFile> update_files(const std::string &folder) {
    std::error_code ec;
    std::vector<UpdateFile> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const std::string name = entry.path().filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string ext = name.substr(dot + 1);
        if ((ext.size() != 3 && ext.size() != 4) || ext.find_first_not_of("0123456789") != std::string::npos) continue;
        files.push_back({name, static_cast<uint32_t>(std::stoul(ext))});
    }
    if (ec) throw CliError(fmt::format("cannot read the folder {}: {}", folder, ec.message()));
    std::sort(files.begin(), files.end(), [](const UpdateFile &a, const UpdateFile &b) { return a.name < b.name; });
    return files;
}

std::string existing_folder(const std::string &folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) throw UsageError(fmt::format("{} is not a folder", folder));
    return std::filesystem::absolute(folder, ec).lexically_normal().string();
}

// Connects to the interface (the library's reset of it) and gives its firmware version.
uint32_t connect_interface(Session &s) {
    auto &t = s.target();
    if (t.port().kind <= 2) throw CliError(fmt::format("{} runs no firmware: the host drives it", t.port().description));
    reset_hardware_interface();
    if (check_critical_error() & 8) throw CliError("the interface does not answer");
    return get_cable_version();
}

// Follows the library's status lines during an update: the repeated ones drive the bar, the rest
// are shown as they come.
class UpdateWatch {
public:
    // The lines are needed even when the user asked for quiet: they are taken here and dropped.
    explicit UpdateWatch(Output &out) : out_(out), bar_(out), quiet_(library_quiet_flag()) {
        library_quiet_flag() = 0;
        library_message_listener() = [this](std::string_view line) { return take(line) || quiet_; };
    }
    ~UpdateWatch() {
        library_message_listener() = nullptr;
        library_quiet_flag() = quiet_;
    }

    bool ran() const { return ran_; }
    bool failed() const { return failed_; }
    bool succeeded() const { return succeeded_; }
    const std::string &failure() const { return failure_; }
    std::optional<uint32_t> version_before() const { return before_; }

private:
    bool take(std::string_view line) {
        static constexpr std::string_view detected = "detected - Flash Version ";
        if (const auto at = line.find(detected); at != std::string_view::npos && !before_) {
            const std::string v(line.substr(at + detected.size()));
            const auto dot = v.find('.');
            if (dot != std::string::npos) before_ = std::stoul(v.substr(0, dot)) * 100 + std::stoul(v.substr(dot + 1));
            return false;
        }
        if (line == "Updating Quenlo Firmware ...") {
            bar_.update(++pages_, 256);
            return true;
        }
        // The universal sequence programs a region's window page by page from its start.
        static constexpr std::string_view starting = "Starting to program ";
        if (line.starts_with(starting)) window_ = static_cast<uint32_t>(std::stoul(std::string(line.substr(starting.size())), nullptr, 16));
        static constexpr std::string_view programming = "Programming ";
        if (line.starts_with(programming) && line.find(" firmware ... $") != std::string_view::npos) {
            const uint32_t address = static_cast<uint32_t>(std::stoul(std::string(line.substr(line.rfind('$') + 1)), nullptr, 16));
            const uint32_t span = window_ < 0xF8000 ? 0xF8000 - window_ : 0xF8000;
            bar_.update(address >= window_ ? address - window_ : 0, span);
            return true;
        }
        // The programmer's main firmware counts its own percentage.
        static constexpr std::string_view percent = "Updating main firmware ";
        if (line.starts_with(percent) && line.ends_with("%")) {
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
        if (line.ends_with(" Firmware update failed. Retry?")) failure_ = line.substr(0, line.size() - 31);
        if (!failed_ && !line.empty() && line != " ") last_ = line;
        if (failed_ && failure_.empty()) failure_ = last_;
        // Taken here either way: shown once with -v, and not again by the default output.
        if (out_.verbose()) out_.note("{}", line);
        return true;
    }

    Output &out_;
    ProgressBar bar_;
    uint64_t pages_ = 0;
    uint32_t window_ = 0x60000;
    bool ran_ = false, failed_ = false, succeeded_ = false;
    std::string failure_, last_;
    std::optional<uint32_t> before_;
    uint8_t quiet_;
};

void show_command(Session &s) {
    const uint32_t v = connect_interface(s);
    s.out().line("{}: firmware {}", printable(s.target().port().description), version_text(v));
    s.out().result() = {{"interface", s.target().port().description}, {"firmware", v}};
}

void check_command(Session &s, const std::string &images) {
    const std::string folder = existing_folder(images);
    const auto files = update_files(folder);
    const uint32_t v = connect_interface(s);
    auto &out = s.out();
    out.line("{}: firmware {}", printable(s.target().port().description), version_text(v));
    if (files.empty()) out.line("No update files in {}", folder);
    Json list = Json::array();
    for (const auto &f : files) {
        const bool newer = f.version > v;
        out.line("  {:<28} {}{}", f.name, version_text(f.version), newer ? "  newer" : "");
        list.push_back({{"file", f.name}, {"version", f.version}, {"newer", newer}});
    }
    if (!files.empty()) out.line("The library takes the newest file named for this interface ('cfbdm firmware update').");
    out.result() = {{"interface", s.target().port().description}, {"firmware", v}, {"files", list}};
}

void update_command(Session &s, const std::string &images) {
    const std::string folder = existing_folder(images);
    // The library looks here first when it connects (the first connect of a run checks).
    setenv("CFBDM_FIRMWARE_DIR", folder.c_str(), 1);
    UpdateWatch watch(s.out());
    const uint32_t after = connect_interface(s);
    const uint32_t before = watch.version_before().value_or(after);
    auto &out = s.out();
    out.result() = {{"interface", s.target().port().description}, {"before", before}, {"firmware", after},
                    {"updated", watch.succeeded()}};
    if (watch.failed() && !watch.succeeded())
        throw CliError(fmt::format("the firmware update failed: {} (firmware now {})", watch.failure(), version_text(after)));
    if (watch.succeeded())
        out.line("Firmware updated from {} to {}", version_text(before), version_text(after));
    else
        out.line("Firmware {} is up to date: no newer file for this interface in {}", version_text(after), folder);
}

}  // namespace

void add_firmware_command(CLI::App &app, const SessionSource &session) {
    auto run = [session](auto body) {
        return [session, body] {
            Session &s = session();
            body(s);
            s.out().finish();
        };
    };
    auto firmware = app.add_subcommand("firmware", "Show, check or update the interface's firmware");
    firmware->callback([firmware, run] {
        if (firmware->get_subcommands().empty()) run([](Session &s) { show_command(s); })();
    });
    auto images = std::make_shared<std::string>();
    auto check = firmware->add_subcommand("check", "Compare the firmware with the update files in a folder");
    check->add_option("--images", *images, "Folder of firmware update files (made with cfbdm-fwpack)")->required();
    check->callback(run([images](Session &s) { check_command(s, *images); }));
    auto update = firmware->add_subcommand("update", "Update the firmware from the newest fitting file in a folder");
    update->add_option("--images", *images, "Folder of firmware update files (made with cfbdm-fwpack)")->required();
    update->callback(run([images](Session &s) { update_command(s, *images); }));
}

}  // namespace cfbdm::cli
