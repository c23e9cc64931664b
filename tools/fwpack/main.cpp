// cfbdm-fwpack: makes a firmware update file from a raw binary, in the format the library reads
// beside itself or beside the host program. The file's extension is its version, which is how the
// library tells old files from new ones.
#include "firmware/firmware_file.h"
#include "platform/files.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// "5.06" or "506": major * 100 + minor.
uint32_t parse_version(const std::string &text) {
    // Without a dot the whole text is the number, up to four digits ("506" gives 506). With a dot,
    // the major part has up to two digits and the minor part exactly two, giving major * 100 +
    // minor ("5.06" gives 5 * 100 + 6 = 506).
    const auto dot = text.find('.');
    // Empty text, text over `max` characters and anything but decimal digits are refused before
    // std::stoul sees them. So no sign, space or prefix is ever accepted, and at most four digits
    // cannot overflow.
    const auto digits = [&](const std::string &s, std::size_t max) {
        if (s.empty() || s.size() > max || s.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error(fmt::format("version '{}' is neither major.minor (5.06) nor a number (506)", text));
        return static_cast<uint32_t>(std::stoul(s));
    };
    if (dot == std::string::npos) {
        const uint32_t v = digits(text, 4);
        if (v > 9999) throw std::runtime_error("version above 9999");
        return v;
    }
    const std::string minor = text.substr(dot + 1);
    // Exactly two minor digits keeps "5.6" from being read as 5.06 or 5.60; it throws instead, and
    // "5.60" gives 560.
    if (minor.size() != 2) throw std::runtime_error(fmt::format("version '{}': the minor version has two digits", text));
    // A major part of at most two digits keeps the result at or below 9999, for example "12.34"
    // gives 1234.
    return digits(text.substr(0, dot), 2) * 100 + digits(minor, 2);
}

uint32_t parse_address(const std::string &text) {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        // Base 0 makes std::stoull follow C prefix rules: "0x1000000" gives 16777216, "010" is
        // octal 8, and "4096" is decimal.
        v = std::stoull(text, &used, 0);
    } catch (const std::exception &) {
        // An exception means no digits or a value out of range. Zeroing `used` makes the length
        // test below fail, so those cases throw the same message as trailing junk such as "12ab".
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || v > 0xFFFFFFFFull)
        throw std::runtime_error(fmt::format("address '{}' is not a 32-bit number", text));
    return static_cast<uint32_t>(v);
}

constexpr auto max_update_file = cfbdm::platform::max_small_file;

// A regular file, read as the library reads its files: a FIFO is not waited for, a device
// (/dev/zero) not read without end, and no binary is larger than the update file it goes into.
std::vector<uint8_t> read_binary(const std::string &path) {
    // Only when the read fails does the code query the file system, to say which case it is:
    // missing, not a regular file, too large for an update file, or otherwise unreadable. The
    // error_code overloads keep these probes from throwing their own exceptions.
    const auto file = cfbdm::platform::read_small_file(path);
    if (file.status != cfbdm::platform::FileText::ok) {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(status)) throw std::runtime_error(fmt::format("cannot open {}", path));
        if (!std::filesystem::is_regular_file(status)) throw std::runtime_error(fmt::format("{} is not a regular file", path));
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size > max_update_file)
            throw std::runtime_error(fmt::format("{} holds {} bytes: more than an update file the library reads "
                                                 "({} bytes) can carry", path, size, max_update_file));
        throw std::runtime_error(fmt::format("cannot read {}", path));
    }
    // An empty binary would produce records with no data, so it is refused.
    if (file.text.empty()) throw std::runtime_error(fmt::format("{} is empty", path));
    return {file.text.begin(), file.text.end()};
}

// The S-records of one binary at its address; `first` and `last` keep the header and the end
// record, which a file holds once each.
std::string part_records(const std::string &path, uint32_t address, const std::string &title, bool first, bool last) {
    const std::vector<uint8_t> binary = read_binary(path);
    // The sum is taken in 64 bits so it cannot wrap. A binary may end exactly at 0xFFFFFFFF:
    // address 0xFFFFFF00 with 256 bytes sums to 2^32 and passes, while 257 bytes throws.
    if (uint64_t{address} + binary.size() > uint64_t{1} << 32)
        throw std::runtime_error(fmt::format("{} runs past address 0xFFFFFFFF", path));
    const std::string records = cfbdm::firmware::binary_srecords(binary, address, title);
    std::string out;
    std::size_t at = 0;
    // The records are split into lines that keep their '\n'. A final line without one is taken
    // whole, and `at` jumps to the end to stop the loop.
    while (at < records.size()) {
        const std::size_t end = records.find('\n', at);
        const std::string line = records.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? records.size() : end + 1;
        // The character after 'S' is the record type; a line too short to have one gets ' ' and is
        // kept. S0 headers are dropped unless `first`, and S7 to S9 end records unless `last`.
        // Joined parts therefore carry one header and one end record.
        const char type = line.size() > 1 ? line[1] : ' ';
        if ((type == '0' && !first) || (type >= '7' && type <= '9' && !last)) continue;
        out += line;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"cfbdm-fwpack: make an interface firmware update file from a raw binary.\n"
                 "The file is named STEM.VERSION (three digits; four for --universal), the name the\n"
                 "library looks for beside the host program and beside itself."};
    std::string binary_path, version_text, stem, output, address_text = "0";
    std::vector<std::string> parts;
    bool universal = false, raw = false;
    app.add_option("binary", binary_path, "Raw firmware binary")->required()->check(CLI::ExistingFile);
    app.add_option("--version", version_text, "Firmware version: major.minor (5.06) or a number (506)")->required();
    app.add_option("--address", address_text, "Address of the binary's first byte (default 0)");
    app.add_option("--stem", stem,
                   "File name stem, the interface's own (the extension is the version): usbqnfs20cfens for a "
                   "USB-QN-CF (FS) pod, usbqnfsufcfens for its universal boot loader, usbqncf_ens for an FTDI "
                   "pod, osbdmens_embedded_cfv234 for an open-source pod, vorlanmaxens for a Vorlan MAX "
                   "programmer; a folder in front (images/usbqnfs20cfens) is made when it is missing");
    app.add_option("-o,--output", output, "Output file (default: STEM.VERSION)");
    app.add_option("--part", parts, "A further binary and its address, FILE@ADDRESS (such as the FX pod's logic data "
                                    "at 0x1000000); may be given more than once");
    app.add_flag("--universal", universal, "Universal bootloader format (strict encoding, four-digit extension)");
    app.add_flag("--raw", raw, "Plain S-record text, without the file encoding (an object file)");
    CLI11_PARSE(app, argc, argv);
    try {
        const uint32_t version = parse_version(version_text);
        const uint32_t address = parse_address(address_text);
        if (output.empty()) {
            if (stem.empty()) throw std::runtime_error("give --stem or --output");
            // The format string is chosen at run time, hence fmt::runtime. Stem "usbqnfs20cfens"
            // with version 506 gives "usbqnfs20cfens.506", or "usbqnfs20cfens.0506" with
            // --universal. The three-digit check applies only to a name made here; an explicit
            // --output skips it.
            output = fmt::format(fmt::runtime(universal ? "{}.{:04}" : "{}.{:03}"), stem, version);
            if (!universal && version > 999) throw std::runtime_error("a classic file's version has three digits");
        }
        if (raw && universal) throw std::runtime_error("--raw and --universal exclude each other");
        // The title written into the header record, for example "firmware 5.06" for version 506.
        const std::string title = fmt::format("firmware {}.{:02}", version / 100, version % 100);
        // The main binary always supplies the header record. It supplies the end record only when
        // no --part follows it.
        std::string records = part_records(binary_path, address, title, true, parts.empty());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The last '@' splits the text, so a file path may itself contain '@'. An '@' in first
            // place would leave an empty file name and is refused.
            const auto at = parts[i].rfind('@');
            if (at == std::string::npos || at == 0) throw std::runtime_error(fmt::format("--part '{}' is not FILE@ADDRESS", parts[i]));
            records += part_records(parts[i].substr(0, at), parse_address(parts[i].substr(at + 1)), title, false,
                                    i + 1 == parts.size());
        }
        const auto mode = universal ? cfbdm::firmware::FileMode::strict : cfbdm::firmware::FileMode::plain;
        // With --raw the plain S-record text is written as it is. Otherwise it is encoded in the
        // plain or strict mode chosen above.
        const std::string file = raw ? records : cfbdm::firmware::encode_firmware_file(records, mode);
        // A file the library would not read is no update file.
        if (file.size() > max_update_file)
            throw std::runtime_error(fmt::format("the update file would hold {} bytes; the library reads none larger "
                                                 "than {} bytes (a smaller binary, or fewer --part files)",
                                                 file.size(), max_update_file));
        // The stem may name a folder for the images that does not exist yet.
        if (const auto folder = std::filesystem::path(output).parent_path(); !folder.empty()) {
            std::error_code ec;
            // The error_code overload reports a failure through `ec` instead of throwing, so the
            // message can name the folder.
            std::filesystem::create_directories(folder, ec);
            if (ec) throw std::runtime_error(fmt::format("cannot make the folder {}: {}", folder.string(), ec.message()));
        }
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        out.close();
        // The stream state is tested after close, so a failed open, write or final flush all end
        // in this error.
        if (!out) throw std::runtime_error(fmt::format("cannot write {}: {}", output, std::strerror(errno)));
        // On success the output path is the only thing printed to stdout.
        fmt::print("{}\n", output);
    } catch (const std::exception &e) {
        // Every failure after parsing exits with status 1. Command-line errors are answered by
        // CLI11_PARSE before the try block is reached.
        fmt::print(stderr, "cfbdm-fwpack: error: {}\n", e.what());
        return 1;
    }
    return 0;
}
