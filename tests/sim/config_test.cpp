// World descriptions: the default world, writing and reading back, the errors that name their key,
// a broken CFBDM_SIM_CONFIG, and the cfbdm-sim program.
#include "child_process.h"
#include "fuzz_inputs.h"
#include "sim_host.h"
#include "temp_dir.h"

#include "cfbdm_sim/profiles.h"

#include <array>
#include <cstdio>
#include <fstream>

namespace cfbdm::sim {
namespace {

// Runs the program cfbdm-sim.
struct ToolRun {
    // Exit code of the tool, or -1 when popen failed or the process ended without a normal exit.
    int status;
    // Standard output and standard error together, because the command redirects 2>&1.
    std::string out;
};
// Arguments are appended to the shell command exactly as given, so callers pass complete option
// text such as "--config <path>" or an empty string for none.
ToolRun run_tool(const std::string &arguments) {
    // Merging stderr into the pipe lets the error tests compare the tool's whole output, message
    // and trailing newline included, against one string.
    std::string command = std::string(CFBDM_SIM_TOOL) + " " + arguments + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    // Status starts at -1, so a failed popen returns -1 with empty output.
    ToolRun r{-1, {}};
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    int status = pclose(p);
    // pclose gives a wait status, not an exit code. A process stopped by a signal maps to -1,
    // which never equals the 0 or 1 the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The default description must give three parallel ports, one PCI card, one USB pod, one pod in
// ftdi_pods and two open-source pods, each with a fixed profile and name. The same text is what
// cfbdm-sim --json must reproduce in PrintsTheWorldAsTextAndJson.
TEST(SimConfig, DefaultWorldHasTheDocumentedPortsAndTargets) {
    WorldConfig w = parse_world_config(default_world_json());
    // These are ASSERTs rather than EXPECTs so the indexing below never runs past the vectors.
    ASSERT_EQ(w.lpt.size(), 3u);
    ASSERT_EQ(w.pci.size(), 1u);
    EXPECT_EQ(w.lpt[0].number, 1);
    EXPECT_EQ(w.lpt[0].base, 0x378);
    EXPECT_EQ(w.lpt[0].target->profile, "mcf5208");
    EXPECT_EQ(w.lpt[1].base, 0x278);
    EXPECT_EQ(w.lpt[1].target->profile, "mcf5485");
    EXPECT_EQ(w.lpt[2].base, 0x3BC);
    EXPECT_EQ(w.lpt[2].target->profile, "mcf5329");
    // One target of each core version: V2, V4 and V3.
    EXPECT_EQ(w.lpt[0].target->core, 2);
    EXPECT_EQ(w.lpt[1].target->core, 4);
    EXPECT_EQ(w.lpt[2].target->core, 3);
    EXPECT_EQ(w.pci[0].target->profile, "mcf5235");
    EXPECT_EQ(w.lpt[0].target->name, "lpt1");
    EXPECT_EQ(w.pci[0].target->name, "pci1");
    // Pods get target names from their own kind and position (usb1, ftdi1, osbdm1), just as ports
    // give lpt1 and pci1.
    ASSERT_EQ(w.usb_pods.size(), 1u);
    EXPECT_EQ(w.usb_pods[0].identity, "Tavix,USB-QN-CF REV C,SIM000001");
    EXPECT_EQ(w.usb_pods[0].target->name, "usb1");
    EXPECT_EQ(w.usb_pods[0].target->profile, "mcf5208");
    EXPECT_EQ(w.usb_pods[0].latency_us, 1000u) << "a full-speed bulk round trip";
    // An FTDI pod with a V4 target and an open-source pod with a V3 target.
    ASSERT_EQ(w.ftdi_pods.size(), 1u);
    EXPECT_EQ(w.ftdi_pods[0].serial, "TAVIX4000001");
    EXPECT_EQ(w.ftdi_pods[0].target->name, "ftdi1");
    EXPECT_EQ(w.ftdi_pods[0].target->core, 4);
    ASSERT_EQ(w.osbdm_pods.size(), 2u);
    EXPECT_FALSE(w.osbdm_pods[0].bootloader);
    EXPECT_EQ(w.osbdm_pods[0].target->name, "osbdm1");
    EXPECT_EQ(w.osbdm_pods[0].target->core, 3);
    // Flash to program behind the pods users try first: CFI NOR on the MCF5208 board, the flash
    // module of an MCF52259 behind the second open-source pod.
    ASSERT_TRUE(w.usb_pods[0].target->flash);
    EXPECT_EQ(w.usb_pods[0].target->flash->kind, FlashKind::cfi);
    EXPECT_EQ(w.osbdm_pods[1].target->profile, "mcf52259");
    ASSERT_TRUE(w.osbdm_pods[1].target->flash);
    EXPECT_EQ(w.osbdm_pods[1].target->flash->kind, FlashKind::cfm);
}

// Writing a parsed description with world_config_json and parsing it again must give an equal
// WorldConfig, both for a description using nearly every key and for the default one.
TEST(SimConfig, ResolvedDescriptionReadsBackTheSame) {
    // Null targets, hex strings, size suffixes and fault blocks are all mixed in, so the writer
    // must emit every field the reader accepts.
    const char *rich = R"({
      "instructions_per_access": 3,
      "lpt": [
        {"number": 2, "target": {"profile": "mcf5407", "name": "bench", "hrl": 4, "state": "halted",
         "instructions_per_access": 100,
         "chip_id": [{"address": "0x4011000A", "value": "0x2001"}],
         "mbar": {"size": "64K", "id": "0x1800C01D"},
         "memory": [{"name": "ram", "base": 0, "size": "1M"},
                    {"name": "hole", "type": "bus_error", "base": "0x8000", "size": "4K"},
                    {"name": "boot", "type": "rom", "base": "0xFFE00000", "size": "2M"}],
         "preload": [{"address": "0x100", "hex": "4e71 4ac8"}],
         "faults": {"not_ready_frames": 2, "bus_error": [{"base": "0x1000", "size": 16}],
                    "hung": [{"base": "0x2000", "size": "1K"}], "illegal_commands": ["DUMP", "FILL"],
                    "drop_edge_after_frames": 12, "never_freezes": true, "silent_when_halted": true}}},
        {"number": 3, "base": "0x3BC", "target": null}
      ],
      "pci": [{"shift_polls": 0, "faults": {"stuck_busy": true}, "target": {"profile": "mcf5213"}},
              {"target": null}],
      "usb_pods": [{"name": "bench-pod", "serial": "Q1", "product_id": "0x88", "release": "0x0920", "version": 412,
                    "latency_us": 0, "faults": {"detach_after_transfers": 9, "reattach_ms": 5, "timeout_reads": 1,
                    "short_reads": 2, "ack": "0xED", "missing_acks": 3, "unknown_tags": 1, "silent": true},
                    "target": {"profile": "mcf52259"}},
                   {"identity": "Tavix,2,T1", "target": null}],
      "ftdi_pods": [{"name": "f", "serial": "TAVIX4X", "description": "Tavix Cold X", "version": 312, "latency_us": 7,
                     "faults": {"unplug_after_packets": 3, "ack": 1, "silent": true}, "target": null}],
      "osbdm_pods": [{"bootloader": true, "version": 2501, "target_type": 7, "firmware_type": 0, "block_chunk": 64,
                      "faults": {"silent": true}, "target": {"profile": "mcf5329"}}]
    })";
    for (std::string_view text : {std::string_view(rich), default_world_json()}) {
        WorldConfig w = parse_world_config(text);
        // The written JSON is streamed into the failure message, so a mismatch shows the text that
        // failed to read back.
        EXPECT_EQ(parse_world_config(world_config_json(w)), w) << world_config_json(w);
    }
    WorldConfig w = parse_world_config(rich);
    const TargetConfig &t = *w.lpt[0].target;
    // LPT number 2 without a base gets 0x278, the same base the default world gives its second
    // port.
    EXPECT_EQ(w.lpt[0].base, 0x278) << "LPT2's standard base";
    // "0x8000" parses as hex and "4K" as 4 * 1024 = 4096.
    EXPECT_EQ(t.memory[1].range, (AddressRange{0x8000, 4096}));
    // Command names given in upper case map to the lower-case BdmCommand values, in the order
    // given.
    EXPECT_EQ(t.faults.illegal_commands, (std::vector{BdmCommand::dump, BdmCommand::fill}));
    // The space in "4e71 4ac8" is skipped, and each pair of hex digits becomes one byte in order.
    EXPECT_EQ(t.preload[0].bytes, (std::vector<uint8_t>{0x4E, 0x71, 0x4A, 0xC8}));
    EXPECT_EQ(w.lpt[1].number, 3);
    // A USB pod whose target has no name passes its own name, bench-pod, on to the target.
    EXPECT_EQ(w.usb_pods[0].target->name, "bench-pod");
    // version 412 splits into 412 / 100 = 4 and 412 % 100 = 12.
    EXPECT_EQ(w.usb_pods[0].version_major, 4);
    EXPECT_EQ(w.usb_pods[0].version_minor, 12);
    // The second pod is expected to get SIM000002 from its position. The last field of its
    // identity, T1, does not become the serial.
    EXPECT_EQ(w.usb_pods[1].serial, "SIM000002");
    // version 2501 is expected to appear as 25 in the fourth byte and 1 in the sixth, with
    // target_type 7 and firmware_type 0 stored between them.
    EXPECT_EQ(w.osbdm_pods[0].version, (std::array<uint8_t, 8>{0x10, 0x10, 25, 7, 0, 1, 0, 0}));
    EXPECT_EQ(w.osbdm_pods[0].target->name, "osbdm1");
}

// message is a prefix that e.what() must start with, so an error may carry more text after it.
struct ErrorCase {
    std::string json;
    std::string message;
};

// Returns "[0]" repeated depth times. For depth 2 that is "[0][0]", the path of the innermost
// element at that depth.
std::string nested_paths(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "[0]";
    return path;
}

TEST(SimConfig, ErrorsNameTheKey) {
    // Each expected message is "sim config: ", then the path to the bad key, with .key for
    // objects, [i] for array elements and (top) for the root, then the reason. Errors found later
    // in a list name the later entry, e.g. lpt[1] for the second of two overlapping ports.
    const ErrorCase cases[] = {
        {R"({"lpt": [{"target": {"profile": "xyz"}}]})",
         "sim config: lpt[0].target.profile: unknown profile 'xyz'"},
        {R"({"lpt": [{"colour": 1}]})", "sim config: lpt[0].colour: unknown key"},
        {R"({"usb": []})", "sim config: usb: unknown key"},
        {R"({"usb_pods": [{"serial": "A,B"}]})", "sim config: usb_pods[0].serial: must be 1 to 50 characters without a comma"},
        {R"({"usb_pods": [{"faults": {"ack": 256}}]})", "sim config: usb_pods[0].faults.ack: 256 is out of range (at most 0xff)"},
        {R"({"usb_pods": [{"name": "a"}, {"name": "a"}]})", "sim config: usb_pods[1].name: 'a' is already used"},
        {R"({"ftdi_pods": [{"serial": ""}]})", "sim config: ftdi_pods[0].serial: must be 1 to 49 characters"},
        {R"({"ftdi_pods": [{"name": "a"}, {"name": "a"}]})", "sim config: ftdi_pods[1].name: 'a' is already used"},
        {R"({"osbdm_pods": [{"block_chunk": 0}]})", "sim config: osbdm_pods[0].block_chunk: must not be 0"},
        {R"({"osbdm_pods": [{"faults": {"late": 1}}]})", "sim config: osbdm_pods[0].faults.late: unknown key"},
        {R"({"lpt": [{"base": "0x40"}]})", "sim config: lpt[0].base: must be above 0x40"},
        {R"({"lpt": [{"base": "zz"}]})", "sim config: lpt[0].base: 'zz' is not a number"},
        {R"({"lpt": [{"base": 70000}]})", "sim config: lpt[0].base: 70000 is out of range"},
        {R"({"lpt": [{"base": -1}]})", "sim config: lpt[0].base: expected a number"},
        {R"({"lpt": [{"number": 4}]})", "sim config: lpt[0]: missing key 'base'"},
        {R"({"lpt": [{"base": "0x378"}, {"base": "0x379"}]})",
         "sim config: lpt[1].base: overlaps the registers of LPT1"},
        {R"({"lpt": [{"number": 1}, {"number": 1}]})", "sim config: lpt[1]: LPT1 is already used"},
        {R"({"lpt": [{"number": 2, "base": "0x378"}, {"number": 1}]})",
         "sim config: lpt[1].base: overlaps the registers of LPT2"},
        {R"({"lpt": [{"target": {}}]})", "sim config: lpt[0].target: missing key 'profile'"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "hrl": 16}}]})",
         "sim config: lpt[0].target.hrl: 16 is out of range"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "state": "asleep"}}]})",
         "sim config: lpt[0].target.state: unknown state 'asleep'"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "memory": [
              {"name": "a", "base": 0, "size": "1M"}, {"name": "b", "base": "0x80000", "size": "1M"}]}}]})",
         "sim config: lpt[0].target.memory[1]: overlaps region 'a'"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "memory": [{"base": 0, "size": 0}]}}]})",
         "sim config: lpt[0].target.memory[0].size: must not be 0"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "memory": [{"type": "sram", "base": 0, "size": 4}]}}]})",
         "sim config: lpt[0].target.memory[0].type: unknown region type 'sram'"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "preload": [{"address": "0x10000000", "hex": "00"}]}}]})",
         "sim config: lpt[0].target.preload[0]: the bytes do not lie inside the memory regions"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "preload": [{"address": 0, "hex": "abc"}]}}]})",
         "sim config: lpt[0].target.preload[0].hex: an odd number of hexadecimal digits"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "mbar": {"size": 1000}}}]})",
         "sim config: lpt[0].target.mbar.size: must be a power of two of at least 1K"},
        {R"({"pci": [{"target": {"profile": "mcf5208", "faults": {"illegal_commands": ["JUMP"]}}}]})",
         "sim config: pci[0].target.faults.illegal_commands[0]: unknown BDM command 'JUMP'"},
        {R"({"pci": [{"target": {"profile": "mcf5208", "faults": {"illegal_commands": ["GO", "NOP"]}}}]})",
         "sim config: pci[0].target.faults.illegal_commands[1]: NOP cannot be made illegal"},
        {R"({"pci": [{"target": {"profile": "mcf5208", "faults": {"never_freezes": 1}}}]})",
         "sim config: pci[0].target.faults.never_freezes: expected true or false, got 1"},
        {R"({"pci": [{"faults": {"stuck": true}}]})", "sim config: pci[0].faults.stuck: unknown key"},
        {R"({"pci": [{}, {}, {}, {}, {}, {}, {}]})", "sim config: pci: at most 6 cards"},
        {R"({"lpt": [{"target": {"profile": "mcf5208"}}], "pci": [{"target": {"profile": "mcf5235", "name": "lpt1"}}]})",
         "sim config: pci[0].target.name: 'lpt1' is already used"},
        {R"({"lpt": [{"target": {"profile": "mcf5208", "name": "pci1"}}], "pci": [{"target": {"profile": "mcf5235"}}]})",
         "sim config: pci[0].target.name: 'pci1' is already used"},
        {R"([1, 2])", "sim config: (top): the description must be a JSON object"},
        {R"({"lpt": [)", "sim config: not valid JSON"},
        // Errors the JSON parser itself finds name their key too.
        {test::fuzz_regression("sim_world", "number-overflow.json"),
         "sim config: lpt[0].number: number overflow parsing '1e400'"},
        {test::fuzz_regression("sim_world", "number-overflow-top.json"),
         "sim config: (top): number overflow parsing '1e400'"},
        {R"({"pci": [{}, {"target": {"profile": "mcf5208", "hrl": -1e999}}]})",
         "sim config: pci[1].target.hrl: number overflow parsing '-1e999'"},
        {R"({"lpt": [[1, 2e500]]})", "sim config: lpt[0][1]: number overflow parsing '2e500'"},
        {std::string(40, '[') + std::string(40, ']'), "sim config: " + nested_paths(32) + ": nested too deeply"},
        {"{\"lpt\": [{\"ba\\nse\": 1}]}", "sim config: lpt[0].ba se: unknown key"},
    };
    // SCOPED_TRACE prints the offending JSON with any failure inside the loop.
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            parse_world_config(c.json);
            // Reached only if no exception was thrown. An exception other than ConfigError escapes
            // the loop and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError &e) {
            // rfind(message, 0) == 0 is a starts-with test: it searches only from position 0.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            // Every error must fit on one line, since the tool prints it as a single line.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
        }
    }
}

// An error the JSON parser finds reaches the user as the same one-line error as the others.
TEST(SimTool, ParserErrorIsOneLineAndStatusOne) {
    // fuzz_regression_path gives the file's path for --config, while fuzz_regression above gives
    // its contents.
    ToolRun r = run_tool("--config " + test::fuzz_regression_path("sim_world", "number-overflow.json"));
    EXPECT_EQ(r.status, 1);
    // The tool prefixes "cfbdm-sim: ", ends with one newline and exits with status 1.
    EXPECT_EQ(r.out, "cfbdm-sim: sim config: lpt[0].number: number overflow parsing '1e400'\n");
}

TEST(SimConfig, NumbersTakeHexAndSizeSuffixes) {
    // 888 is decimal 0x378. "2k" shows that lower-case suffixes are accepted. "2G" is used both as
    // a base and as a size, so that region runs from 0x80000000 right up to the end of the 32-bit
    // space.
    WorldConfig w = parse_world_config(R"({"lpt": [{"base": 888, "target": {"profile": "mcf5208",
        "memory": [{"base": "0x10000000", "size": "2k"}, {"name": "big", "base": "2G", "size": "2G"}]}}]})");
    const auto &memory = w.lpt[0].target->memory;
    EXPECT_EQ(w.lpt[0].base, 888);
    EXPECT_EQ(memory[0].range, (AddressRange{0x10000000, 2048}));
    EXPECT_EQ(memory[1].range, (AddressRange{0x80000000, 0x80000000}));
}

TEST(SimConfig, BrokenEnvironmentConfigGivesAWorldWithoutPorts) {
    // It runs in a child process, because setenv and reset_world change process-wide state that
    // later tests must not see.
    test::in_child([] {
        test::TempDir dir;
        std::ofstream(dir.file("world.json")) << R"({"lpt": [{"target": {"profile": "xyz"}}]})";
        // The last argument 1 overwrites any value already in the environment.
        setenv("CFBDM_SIM_CONFIG", dir.file("world.json").c_str(), 1);
        ::testing::internal::CaptureStderr();
        // Two resets with the same broken file, yet the captured stderr must hold the message only
        // once.
        reset_world();
        reset_world();
        std::string err = ::testing::internal::GetCapturedStderr();
        // A broken configuration gives an empty world with the error recorded, not the default
        // world.
        EXPECT_TRUE(world().cables().empty());
        EXPECT_TRUE(world().cards().empty());
        EXPECT_EQ(world().error(), "sim config: lpt[0].target.profile: unknown profile 'xyz'");
        EXPECT_EQ(err, "cfbdm-sim: sim config: lpt[0].target.profile: unknown profile 'xyz'\n")
            << "reported once";

        // A path that does not exist gives an error starting with "cannot read" rather than a
        // parse error.
        setenv("CFBDM_SIM_CONFIG", dir.file("missing.json").c_str(), 1);
        reset_world();
        EXPECT_EQ(world().error().rfind("sim config: cannot read", 0), 0u);
    });
}

// A load that throws must leave the previous world in place: the same Target object, at the same
// address, is still found as lpt1.
TEST(SimConfig, FailedLoadKeepsTheWorld) {
    load_world(default_world_json());
    Target *before = world().target("lpt1");
    // "lpt" must be an array, so the number 5 is rejected.
    EXPECT_THROW(load_world(R"({"lpt": 5})"), ConfigError);
    EXPECT_EQ(world().target("lpt1"), before);
}

TEST(SimConfig, SparseMemoryCostsNothingUntilWritten) {
    load_world(default_world_json());
    Target *t = world().target("lpt1");
    std::size_t start = t->resident_bytes();
    // 8192 is two 4 KiB pages.
    EXPECT_LE(start, 8192u) << "only the pages of the idle program";
    uint8_t b = 0x5A;
    // SDRAM starts at 0x40000000 and is 32 MiB long (0x02000000), so its last byte is 0x40000000 +
    // 0x02000000 - 1 = 0x41FFFFFF.
    ASSERT_TRUE(t->load(0x41FFFFFF, {&b, 1}));  // the last byte of 32 MiB SDRAM
    // Writing one byte makes exactly one more 4096-byte page resident.
    EXPECT_EQ(t->resident_bytes(), start + 4096);
    uint8_t back[2] = {};
    // The two bytes 0x41FFFFFE and 0x41FFFFFF both lie in SDRAM, so the written byte comes back in
    // back[1].
    ASSERT_TRUE(t->peek(0x41FFFFFE, back));
    EXPECT_EQ(back[1], 0x5A);
    // From 0x41FFFFFF, two bytes run past the end of SDRAM, so the peek fails as a whole.
    EXPECT_FALSE(t->peek(0x41FFFFFF, back)) << "the second byte is past the end";
}

// The program cfbdm-sim: the world as text, as JSON that reads back, and a one-line error.
TEST(SimTool, PrintsTheWorldAsTextAndJson) {
    // The tool inherits this process's environment through popen, so clearing the variable makes
    // it print the default world.
    unsetenv("CFBDM_SIM_CONFIG");
    ToolRun text = run_tool("");
    EXPECT_EQ(text.status, 0);
    for (const char *expected : {"LPT1 at 0x378", "identifies as 5207_08", "LPT2 at 0x278", "identifies as 548x",
                                 "PCI card 1: regions 0xFEB00000", "identifies as 5232_33_34_35",
                                 "sdram      ram       0x40000000-0x41FFFFFF  32 MiB"}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }
    ToolRun json = run_tool("--json");
    EXPECT_EQ(json.status, 0);
    // The text printed by --json must parse to the same WorldConfig as the default description.
    EXPECT_EQ(parse_world_config(json.out), parse_world_config(default_world_json()));
}

TEST(SimTool, BadConfigIsOneLineAndStatusOne) {
    test::TempDir dir;
    // hrl given as a string that is not a number is rejected with its path.
    std::ofstream(dir.file("bad.json")) << R"({"lpt": [{"target": {"profile": "mcf5208", "hrl": "x"}}]})";
    ToolRun r = run_tool("--config " + dir.file("bad.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cfbdm-sim: sim config: lpt[0].target.hrl: 'x' is not a number\n");
}

}  // namespace
}  // namespace cfbdm::sim
