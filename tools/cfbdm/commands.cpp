#include "commands.h"

#include "gdb/server.h"

#include "images.h"
#include "loader.h"
#include "numbers.h"
#include "trace_reader.h"

#include <cfbdm/cfbdm.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace cfbdm::cli {
namespace {

constexpr uint32_t run_timeout_ms = 5000;

using Json = nlohmann::json;

Json registers_json(const Registers &r) {
    Json j;
    for (int i = 0; i < 8; ++i) j[fmt::format("D{}", i)] = r.d[i];
    for (int i = 0; i < 8; ++i) j[fmt::format("A{}", i)] = r.a[i];
    j["PC"] = r.pc;
    j["SR"] = r.sr;
    j["VBR"] = r.vbr;
    return j;
}

void print_registers(Output &out, const Registers &r) {
    for (int row = 0; row < 2; ++row) {
        std::string line;
        for (int i = row * 4; i < row * 4 + 4; ++i) line += fmt::format("D{} {:08X}  ", i, r.d[i]);
        out.line("{}", line);
    }
    for (int row = 0; row < 2; ++row) {
        std::string line;
        for (int i = row * 4; i < row * 4 + 4; ++i) line += fmt::format("A{} {:08X}  ", i, r.a[i]);
        out.line("{}", line);
    }
    out.line("PC {:08X}  SR {:04X}  VBR {:08X}", r.pc, r.sr & 0xFFFF, r.vbr);
}

const char *state_name(int32_t state) {
    switch (state) {
    case 2: return "running";
    case 3: return "halted";
    default: return "not responding";
    }
}

// Values as the target stores them: big-endian, `size` bytes each.
std::vector<uint8_t> to_bytes(const std::vector<std::string> &values, uint32_t size) {
    std::vector<uint8_t> bytes;
    const uint64_t max = size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
    for (const auto &text : values) {
        const uint32_t v = parse_number(text, "value", max);
        for (int shift = static_cast<int>(size - 1) * 8; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    }
    return bytes;
}

void check_size(uint32_t size) {
    if (size != 1 && size != 2 && size != 4) throw CliError("--size must be 1, 2 or 4");
}

// ---- Commands ----

void ports_command(Session &s) {
    auto &out = s.out();
    auto ports = list_ports();
    Json list = Json::array();
    for (const auto &p : ports) {
        out.line("{:<8} {:>3}  {}", fmt::format("{}:{}", p.kind_name, p.index), p.number, p.description);
        list.push_back({{"kind", p.kind}, {"kind_name", p.kind_name}, {"index", p.index},
                        {"number", p.number}, {"description", p.description}, {"short", p.short_name}});
    }
    if (ports.empty()) out.note("No interface found. Try --sim to use the simulated ones.");
    out.result()["ports"] = list;
}

void connect_command(Session &s) {
    auto &t = s.target();
    const auto device = t.connect();
    const auto pc = get_pc_value();
    s.out().line("Connected through {}", t.port().description);
    s.out().line("Device: {}", device);
    s.out().line("Halted at PC {:08X}", pc);
    s.out().result() = {{"port", t.port().description}, {"device", device}, {"pc", pc}};
}

void state_command(Session &s) {
    s.target();
    int32_t state = 1;
    get_target_state(&state);
    s.out().line("{}", state_name(state));
    s.out().result() = {{"state", state_name(state)}};
}

void halt_command(Session &s) {
    s.target().halt();
    const auto pc = get_pc_value();
    s.out().line("Halted at PC {:08X}", pc);
    s.out().result() = {{"state", "halted"}, {"pc", pc}};
}

void go_command(Session &s, std::optional<uint32_t> wait_ms) {
    auto &t = s.target();
    t.go();
    if (!wait_ms) {
        s.out().line("Running");
        s.out().result() = {{"state", "running"}};
        return;
    }
    if (!t.run_until_halted(*wait_ms)) {
        s.out().result() = {{"state", "running"}};
        s.out().finish();
        throw CliError(fmt::format("the core still runs after {} ms", *wait_ms));
    }
    const auto pc = get_pc_value();
    s.out().line("Halted at PC {:08X}", pc);
    s.out().result() = {{"state", "halted"}, {"pc", pc}};
}

void step_command(Session &s, uint32_t count) {
    auto &t = s.target();
    Json steps = Json::array();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pc = t.step();
        const uint16_t word = read_data_word(pc);
        s.out().line("PC {:08X}  {:04X}", pc, word);
        steps.push_back({{"pc", pc}, {"instruction", word}});
    }
    s.out().result() = {{"steps", steps}};
}

void regs_command(Session &s) {
    const auto r = s.target().registers();
    print_registers(s.out(), r);
    s.out().result() = registers_json(r);
}

void reg_command(Session &s, const std::string &name, const std::optional<std::string> &value) {
    auto &t = s.target();
    const uint32_t number = register_number(name);
    if (value) t.set_register(number, parse_number(*value, "value"));
    const uint32_t read_back = t.get_register(number);
    s.out().line("{} {:08X}", name, read_back);
    s.out().result() = {{"register", name}, {"value", read_back}};
}

void mem_read_command(Session &s, const std::string &address_text, const std::string &count_text,
                      uint32_t size) {
    check_size(size);
    const uint32_t address = parse_number(address_text, "address");
    const uint32_t count = parse_number(count_text, "count", 16 * 1024 * 1024);
    std::vector<uint8_t> errors;
    const auto data = s.target().read(address, count, size, &errors);
    print_hex_dump(s.out(), address, data, errors, size);
    Json bad = Json::array();
    for (std::size_t i = 0; i < errors.size(); ++i)
        if (errors[i]) bad.push_back(address + i);
    s.out().result() = {{"address", address}, {"size", size}, {"data", data}, {"errors", bad}};
    if (!bad.empty()) {
        s.out().finish();
        throw CliError(fmt::format("bus error reading 0x{:08X}", bad.front().get<uint32_t>()));
    }
}

void mem_write_command(Session &s, const std::string &address_text, const std::vector<std::string> &values,
                       uint32_t size) {
    check_size(size);
    const uint32_t address = parse_number(address_text, "address");
    const auto bytes = to_bytes(values, size);
    s.target().write(address, bytes, size);
    s.out().note("Wrote {} bytes at {:08X}", bytes.size(), address);
    s.out().result() = {{"address", address}, {"bytes", bytes.size()}};
}

void mem_fill_command(Session &s, const std::string &address_text, const std::string &count_text,
                      const std::string &value_text, uint32_t size) {
    check_size(size);
    const uint32_t address = parse_number(address_text, "address");
    const uint32_t count = parse_number(count_text, "count", 64 * 1024 * 1024);
    if (count % size != 0) throw CliError(fmt::format("count must be a multiple of {}", size));
    const auto pattern = to_bytes({value_text}, size);
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = pattern[i % size];
    s.target().write(address, bytes, size);
    s.out().note("Filled {} bytes at {:08X}", count, address);
    s.out().result() = {{"address", address}, {"bytes", count}};
}

void mem_save_command(Session &s, const std::string &address_text, const std::string &count_text,
                      const std::string &file) {
    const uint32_t address = parse_number(address_text, "address");
    const uint32_t count = parse_number(count_text, "count", 64 * 1024 * 1024);
    const auto data = s.target().read(address, count, 4);
    std::ofstream outfile(file, std::ios::binary);
    if (!outfile.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size())))
        throw CliError(fmt::format("{}: cannot write", file));
    s.out().note("Saved {} bytes from {:08X} to {}", count, address, file);
    s.out().result() = {{"address", address}, {"bytes", count}, {"file", file}};
}

void mem_verify_command(Session &s, const std::string &file, const std::optional<std::string> &address_text,
                        const std::string &offset_text) {
    const uint32_t offset = parse_number(offset_text, "offset");
    const uint32_t base = address_text ? parse_number(*address_text, "address") : 0;
    if (detect_format(file) == ImageFormat::binary && !address_text)
        throw CliError(fmt::format("{} is a binary file: give its --address", file));
    uint64_t compared = 0, differing = 0;
    std::optional<uint32_t> first;
    for (const auto &segment : read_image(file, base)) {
        const uint32_t at = segment.address + offset;
        const auto data = s.target().read(at, static_cast<uint32_t>(segment.bytes.size()), 4);
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == segment.bytes[i]) continue;
            ++differing;
            if (!first) first = at + static_cast<uint32_t>(i);
        }
        compared += data.size();
    }
    s.out().result() = {{"file", file}, {"bytes", compared}, {"differing", differing}};
    if (differing) {
        s.out().finish();
        throw CliError(fmt::format("{} bytes differ, the first at 0x{:08X}", differing, *first));
    }
    s.out().line("{} bytes match {}", compared, file);
}

void load_command(Session &s, const std::string &file, const std::optional<std::string> &address_text,
                  const std::string &offset_text) {
    s.target().ensure_halted();
    const uint32_t offset = parse_number(offset_text, "offset");
    std::optional<uint32_t> address;
    if (address_text) address = parse_number(*address_text, "address");
    const bool bar = isatty(STDERR_FILENO) && !s.out().quiet() && !s.out().json();
    const auto result = load_image(file, address, offset, [&](uint64_t done, uint64_t total) {
        if (!bar || total == 0) return;
        constexpr int width = 40;
        const int filled = static_cast<int>(width * done / total);
        fmt::print(stderr, "\r[{}{}] {:3}%", std::string(filled, '#'), std::string(width - filled, ' '),
                   100 * done / total);
    });
    if (bar) fmt::print(stderr, "\n");
    const double rate = result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds / 1024 : 0;
    s.out().line("Loaded {} bytes from {} in {:.2f} s ({:.1f} KiB/s)", result.bytes, file, result.seconds, rate);
    s.out().result() = {{"file", file}, {"bytes", result.bytes}, {"seconds", result.seconds}};
}

void trace_decode_command(Session &s, const std::string &file) {
    const auto lines = cfbdm::read_trace_file(file);
    for (const auto &l : lines) s.out().line("{}", l);
    s.out().result() = {{"lines", lines}};
}

}  // namespace

Target &Session::target() {
    if (target_) return *target_;
    PortInfo port;
    if (!options_.port.empty()) {
        port = find_port(options_.port);
    } else {
        auto ports = list_ports();
        if (ports.empty()) throw CliError("no interface found (use --sim to try the simulated one)");
        port = ports.front();
    }
    target_.emplace();
    target_->open(port);
    if (out_.verbose()) out_.note("Opened {}", port.description);
    return *target_;
}

void add_commands(CLI::App &app, const SessionSource &session, bool shell) {
    auto run = [session](auto body) {
        return [session, body] {
            Session &s = session();
            body(s);
            s.out().finish();
        };
    };

    app.add_subcommand("ports", "List the ports and the interfaces found on them")
        ->callback(run([](Session &s) { ports_command(s); }));
    app.add_subcommand("connect", "Reset the target into background mode and identify it")
        ->callback(run([](Session &s) { connect_command(s); }));
    app.add_subcommand("state", "Tell whether the core runs or is halted")
        ->callback(run([](Session &s) { state_command(s); }));
    app.add_subcommand("halt", "Halt the core")->callback(run([](Session &s) { halt_command(s); }));
    auto go = app.add_subcommand("go", "Let the core run");
    auto go_wait = std::make_shared<std::optional<uint32_t>>();
    go->add_option("--wait", *go_wait, "Wait up to this many ms for the core to halt, and show where")
        ->expected(0, 1)
        ->default_str(std::to_string(run_timeout_ms));
    go->callback(run([go, go_wait](Session &s) {
        std::optional<uint32_t> wait = *go_wait;
        if (go->count("--wait") && !wait) wait = run_timeout_ms;
        go_command(s, wait);
    }));

    auto step = app.add_subcommand("step", "Execute instructions one at a time");
    auto step_count = std::make_shared<uint32_t>(1);
    step->add_option("count", *step_count, "How many (default 1)")->check(CLI::Range(1u, 100000u));
    step->callback(run([step_count](Session &s) { step_command(s, *step_count); }));

    app.add_subcommand("regs", "Show the core registers")->callback(run([](Session &s) { regs_command(s); }));

    auto reg = app.add_subcommand("reg", "Show or set one register");
    auto reg_name = std::make_shared<std::string>();
    auto reg_value = std::make_shared<std::optional<std::string>>();
    reg->add_option("name", *reg_name, "D0-D7, A0-A7, PC, SR, VBR, CSR, MBAR, cr:N, dm:N")->required();
    reg->add_option("value", *reg_value, "New value");
    reg->callback(run([=](Session &s) { reg_command(s, *reg_name, *reg_value); }));

    auto mem = app.add_subcommand("mem", "Read and write target memory");
    mem->require_subcommand(1);
    auto size = std::make_shared<uint32_t>(4);
    {
        auto read = mem->add_subcommand("read", "Show memory as a hex dump");
        auto address = std::make_shared<std::string>();
        auto count = std::make_shared<std::string>("64");
        read->add_option("address", *address)->required();
        read->add_option("count", *count, "Bytes (default 64)");
        read->add_option("--size", *size, "Access size: 1, 2 or 4 (default 4)");
        read->callback(run([=](Session &s) { mem_read_command(s, *address, *count, *size); }));
    }
    {
        auto write = mem->add_subcommand("write", "Write values (each --size bytes, big-endian)");
        auto address = std::make_shared<std::string>();
        auto values = std::make_shared<std::vector<std::string>>();
        write->add_option("address", *address)->required();
        write->add_option("values", *values)->required();
        write->add_option("--size", *size, "Value size: 1, 2 or 4 (default 4)");
        write->callback(run([=](Session &s) { mem_write_command(s, *address, *values, *size); }));
    }
    {
        auto fill = mem->add_subcommand("fill", "Fill memory with a value");
        auto address = std::make_shared<std::string>(), count = std::make_shared<std::string>(),
             value = std::make_shared<std::string>();
        fill->add_option("address", *address)->required();
        fill->add_option("count", *count, "Bytes")->required();
        fill->add_option("value", *value)->required();
        fill->add_option("--size", *size, "Value size: 1, 2 or 4 (default 4)");
        fill->callback(run([=](Session &s) { mem_fill_command(s, *address, *count, *value, *size); }));
    }
    {
        auto save = mem->add_subcommand("save", "Save memory to a binary file");
        auto address = std::make_shared<std::string>(), count = std::make_shared<std::string>(),
             file = std::make_shared<std::string>();
        save->add_option("address", *address)->required();
        save->add_option("count", *count, "Bytes")->required();
        save->add_option("file", *file)->required();
        save->callback(run([=](Session &s) { mem_save_command(s, *address, *count, *file); }));
    }
    {
        auto verify = mem->add_subcommand("verify", "Compare memory with an ELF, S-record or binary file");
        auto file = std::make_shared<std::string>();
        auto address = std::make_shared<std::optional<std::string>>();
        auto offset = std::make_shared<std::string>("0");
        verify->add_option("file", *file)->required()->check(CLI::ExistingFile);
        verify->add_option("--address", *address, "Where a binary file lies");
        verify->add_option("--offset", *offset, "Added to the file's addresses");
        verify->callback(run([=](Session &s) { mem_verify_command(s, *file, *address, *offset); }));
    }

    auto load = app.add_subcommand("load", "Load an ELF, S-record or binary file into memory");
    {
        auto file = std::make_shared<std::string>();
        auto address = std::make_shared<std::optional<std::string>>();
        auto offset = std::make_shared<std::string>("0");
        load->add_option("file", *file)->required()->check(CLI::ExistingFile);
        load->add_option("--address", *address, "Where a binary file goes");
        load->add_option("--offset", *offset, "Added to the file's addresses");
        load->callback(run([=](Session &s) { load_command(s, *file, *address, *offset); }));
    }

    auto trace = app.add_subcommand("trace", "Work with trace files");
    trace->require_subcommand(1);
    {
        auto decode = trace->add_subcommand("decode", "Print the lines of a trace file");
        auto file = std::make_shared<std::string>();
        decode->add_option("file", *file)->required();
        decode->callback(run([=](Session &s) { trace_decode_command(s, *file); }));
    }

    auto gdb = app.add_subcommand("gdb", "Serve GDB's remote protocol (target remote localhost:3333)");
    {
        auto options = std::make_shared<gdb::ServerOptions>();
        gdb->add_option("--listen", options->listen, "Where to listen: [HOST:]PORT (default localhost:3333)");
        gdb->add_flag("--pipe", options->pipe, "Talk on standard input and output (target remote | cfbdm gdb --pipe)");
        gdb->callback(run([options](Session &s) {
            gdb::ServerOptions o = *options;
            o.log_packets = s.out().verbose();
            gdb::run_server(s, o);
        }));
    }

    app.add_subcommand("demo", "A short tour of what the library does (use with --sim)")
        ->callback(run([](Session &s) { run_demo(s); }));

    if (shell)
        app.add_subcommand("shell", "Read commands from standard input and run them in one session")
            ->callback([session] { run_shell(session()); });
}

void run_shell(Session &session) {
    const bool interactive = isatty(STDIN_FILENO);
    std::string line;
    int failures = 0;
    while (true) {
        if (interactive) fmt::print("cfbdm> ");
        std::fflush(stdout);
        if (!std::getline(std::cin, line)) break;
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty() || words.front().starts_with('#')) continue;
        if (words.front() == "quit" || words.front() == "exit") break;
        CLI::App app{"cfbdm shell command"};
        app.require_subcommand(1);
        add_commands(app, [&session]() -> Session & { return session; }, false);
        std::vector<std::string> args(words.rbegin(), words.rend());
        try {
            app.parse(args);
        } catch (const CLI::ParseError &e) {
            if (app.exit(e) != 0) ++failures;
        } catch (const std::exception &e) {
            fmt::print(stderr, "cfbdm: error: {}\n", e.what());
            ++failures;
        }
    }
    if (failures) throw CliError(fmt::format("{} command(s) failed", failures));
}

}  // namespace cfbdm::cli
