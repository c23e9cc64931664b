// The dialogs on FLTK under a display of their own (Xvfb): each dialog is opened the way the
// library opens it, driven through its FLTK widgets (and real key presses from xdotool), and
// photographed into the build folder's screenshots/ for a reviewer. The choices must reach
// library_state, the user's stored addresses and the settings file.
#include "child_process.h"
#include "firmware_images.h"
#include "isolated_user.h"
#include "program_run.h"

#include "cfbdm_sim/world.h"
#include "core/library_state.h"
#include "core/settings.h"
#include "exports/frame.h"
#include "ports/user_store.h"
#include "ui/addethernetip.h"
#include "ui/bdcpowerdialog.h"
#include "ui/connect_dialog.h"
#include "ui/lptaddr.h"
#include "ui/update_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <cfbdm/cfbdm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace cfbdm;
using namespace cfbdm::ui;
using cfbdm::test::in_child;
using cfbdm::test::IsolatedUser;

namespace {

// Runs a command line through the shell to its end; its exit status.
int shell(const std::string &command) {
    test::TempDir scratch;
    return test::run_command(command, scratch).status;
}

bool on_path(const std::string &program) { return shell("command -v " + program) == 0; }

// ---- Finding and working widgets ----

void all_widgets(Fl_Widget *w, std::vector<Fl_Widget *> &out) {
    out.push_back(w);
    if (auto *g = w->as_group())
        for (int i = 0; i < g->children(); ++i) all_widgets(g->child(i), out);
}

std::vector<Fl_Widget *> widgets_of(Fl_Widget *window) {
    std::vector<Fl_Widget *> out;
    all_widgets(window, out);
    return out;
}

// The widget labelled `label`, or with `next` the first widget of type T after it.
template <class T = Fl_Widget>
T *find(Fl_Window *window, const std::string &label, bool next = false) {
    const auto widgets = widgets_of(window);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        if (!widgets[i]->label() || label != widgets[i]->label()) continue;
        for (std::size_t j = next ? i + 1 : i; j < widgets.size(); ++j)
            if (auto *t = dynamic_cast<T *>(widgets[j])) return t;
    }
    ADD_FAILURE() << "no widget \"" << label << "\" in " << (window->label() ? window->label() : "?");
    return nullptr;
}

bool shows(Fl_Window *window, const std::string &label) {
    for (auto *w : widgets_of(window))
        if (w->label() && label == w->label() && w->visible()) return true;
    return false;
}

void click(Fl_Widget *w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->active_r()) << w->label();
    w->do_callback();
}

// Picks the first row that holds `part`.
// A check box or radio button as a mouse click changes it.
void toggle(Fl_Widget *w) {
    auto *button = dynamic_cast<Fl_Button *>(w);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->active_r()) << button->label();
    if (button->type() == FL_RADIO_BUTTON)
        button->setonly();
    else
        button->value(!button->value());
    button->do_callback();
}

void pick(Fl_Choice *choice, const std::string &part) {
    ASSERT_NE(choice, nullptr);
    for (int i = 0; i < choice->size() - 1; ++i) {
        const char *text = choice->menu()[i].label();
        if (text && std::string(text).find(part) != std::string::npos) {
            choice->value(i);
            choice->do_callback();
            return;
        }
    }
    ADD_FAILURE() << "no row " << part;
}

void type_into(Fl_Input *input, const std::string &text) {
    ASSERT_NE(input, nullptr);
    input->value(text.c_str());
}

// Lets the dialog draw what its handlers changed.
void settle() {
    for (int i = 0; i < 5; ++i) Fl::wait(0.02);
    Fl::flush();
    XSync(fl_display, False);
}

// The window as the screen shows it, into the build folder's screenshots/NAME.png.
void screenshot(Fl_Window *window, const std::string &name) {
    settle();
    const std::filesystem::path dir = CFBDM_TEST_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const std::string xwd = (dir / (name + ".xwd")).string(), png = (dir / (name + ".png")).string();
    ASSERT_EQ(shell("xwd -silent -id " + std::to_string(fl_xid(window)) + " -out '" + xwd + "'"), 0);
    EXPECT_EQ(shell("convert '" + xwd + "' '" + png + "'"), 0);
    std::filesystem::remove(xwd);
    EXPECT_TRUE(std::filesystem::file_size(png) > 1000) << png;
}

// Real key presses through the X server, into the window's focused widget.
void press_keys(Fl_Window *window, const std::vector<std::string> &keys) {
    settle();
    std::string command = "xdotool windowfocus --sync " + std::to_string(fl_xid(window)) + " key --delay 20";
    for (const auto &key : keys) command += " " + key;
    ASSERT_EQ(shell(command), 0);
}

// ---- The script the user follows ----

// Each step runs once a window with its caption is on screen, from inside that dialog's modal
// loop, as the user's actions would.
struct Step {
    std::string caption;
    std::function<void(Fl_Window *)> act;
    std::function<bool(Fl_Window *)> ready = nullptr;  // and it shows what the step waits for
};
std::deque<Step> script;

void next_step(void *) {
    // Armed first: a step that opens a dialog waits inside that dialog's loop, where the next
    // step must run.
    Fl::repeat_timeout(0.05, next_step);
    Fl_Window *top = Fl::first_window();
    if (!script.empty() && top && top->shown() && top->label() && script.front().caption == top->label() &&
        (!script.front().ready || script.front().ready(top))) {
        Step step = std::move(script.front());
        script.pop_front();
        settle();
        step.act(top);
    }
}

// ---- The display ----

class Display {
public:
    // Xvfb on a display number that no server holds, tried from one the process id picks, since
    // other test runs may start theirs at the same time.
    Display() {
        test::TempDir scratch;
        const auto where = test::run_command("command -v Xvfb", scratch);
        if (where.status != 0) return;
        const std::string xvfb = where.out.substr(0, where.out.find('\n'));
        for (int attempt = 0; attempt < 10 && name_.empty(); ++attempt) {
            const int number = 100 + (getpid() * 7 + attempt) % 800;
            const std::string name = ":" + std::to_string(number);
            if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
            pid_ = test::start_program({xvfb, name, "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, -1, -1, -1);
            // Up once it takes a client; gone when another server had the number first.
            for (int i = 0; i < 200; ++i) {
                if (::Display *x = XOpenDisplay(name.c_str())) {
                    XCloseDisplay(x);
                    name_ = name;
                    break;
                }
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (name_.empty() && pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = 0;
            }
        }
    }
    ~Display() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &name() const { return name_; }

private:
    pid_t pid_ = 0;
    std::string name_;
};

Display *display = nullptr;

// Starts the tool with `args`, its output into `out`; its process.
pid_t start_tool(const std::vector<std::string> &args, const std::string &out) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out_fd, 0);
    std::vector<std::string> argv{CFBDM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t tool = out_fd < 0 ? -1 : test::start_program(argv, -1, out_fd, -1);
    if (out_fd >= 0) close(out_fd);
    return tool;
}

// Waits up to 30 s for the tool to end (then kills it); true when it ended with status 0.
bool tool_succeeds(pid_t tool) {
    int status = -1;
    for (int i = 0; i < 300 && waitpid(tool, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(tool, &status, WNOHANG) == 0) {
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
        ADD_FAILURE() << "the tool did not end";
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


class DialogWindows : public IsolatedUser {
protected:
    static void SetUpTestSuite() { display = new Display; }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    void SetUp() override {
        IsolatedUser::SetUp();
        if (display->name().empty()) GTEST_SKIP() << "no Xvfb: the dialogs are not shown";
        for (const char *tool : {"xwd", "convert", "xdotool"})
            if (!on_path(tool)) GTEST_SKIP() << "no " << tool;
    }

    // A fresh library on the test display with the default world (or `world_json`); `body` runs
    // with the script's timer going.
    void run(const std::function<void()> &body, const std::string &world_json = {}) {
        in_child([&] {
            alarm(60);  // a dialog that nobody closes must not hold the run
            setenv("DISPLAY", display->name().c_str(), 1);
            setenv("CFBDM_DRIVER_PATH", (std::string(CFBDM_TEST_SIM_DRIVER_DIR) + ":" + CFBDM_TEST_VIEW_DIR).c_str(), 1);
            if (world_json.empty())
                sim::reset_world();
            else
                sim::load_world(world_json);
            ensure_initialised();
            ASSERT_NE(dialog_view(), nullptr) << "the view did not load";
            ASSERT_NE(connect_dialog(), nullptr);
            Fl::add_timeout(0.05, next_step);
            body();
            EXPECT_TRUE(script.empty()) << script.size() << " steps not run, the first for " << script.front().caption;
        });
    }
    static std::string settings(const char *key) { return GET_INI_STRING("drelmlibnew.ini", "STARTUP", key, ""); }
};

}  // namespace

TEST_F(DialogWindows, TheConnectionDialogConnectsAndKeepsTheChoice) {
    run([&] {
        const std::string opened = dir.file("opened");
        // A browser of our own that notes what it was asked to open.
        write_text(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened + "\n");
        std::filesystem::permissions(dir.file("bin/xdg-open"), std::filesystem::perms::owner_all);
        setenv("PATH", (dir.file("bin") + ":" + getenv("PATH")).c_str(), 1);
        library_state.interface_selection = 3;
        library_state.show_dialog = true;
        script.push_back({connect_dialog_caption, [&](Fl_Window *w) {
                              EXPECT_TRUE(shows(w, "Please select connection interface, port, and settings in order to connect to target."));
                              // No programmer on the network: the message and the help link.
                              EXPECT_TRUE(shows(w, "Undetected. Check Power/Connections. Click Refresh List."));
                              EXPECT_TRUE(shows(w, "Specify IP"));
                              // The help link shows once the list is refreshed.
                              click(find(w, "Refresh List"));
                              EXPECT_TRUE(shows(w, "(FAQ #29)"));
                              screenshot(w, "connect-dialog-undetected");
                              click(find(w, "(FAQ #29)"));
                              // The parallel cable on LPT2, a reset delay, and no dialog next time.
                              pick(find<Fl_Choice>(w, "Debug Interface Type :"), "TETHRACFLV/TETHRACF");
                              EXPECT_TRUE(shows(w, "Add LPT Port"));
                              pick(find<Fl_Choice>(w, "Port :"), "LPT2 : Parallel Port 2 (Address 0278)");
                              toggle(find(w, "Delay after Reset and before communicating to target for"));
                              type_into(find<Fl_Input>(w, "Delay after Reset and before communicating to target for", true), "20");
                              toggle(find(w, "Show this dialog before attempting to contact target (Otherwise only display on Error)"));
                              screenshot(w, "connect-dialog");
                              press_keys(w, {"alt+c"});  // "&Connect (Reset)"
                          }});
        int32_t code = -1;
        EXPECT_TRUE(show_communication_dialog(false, code));
        EXPECT_EQ(code, 1);
        EXPECT_EQ(library_state.interface_selection, 0);
        EXPECT_EQ(library_state.port_number, 2);
        EXPECT_TRUE(library_state.port_open);
        EXPECT_EQ(library_state.reset_delay, 20);
        EXPECT_FALSE(library_state.show_dialog);
        EXPECT_EQ(settings("interface_selection"), "0");
        EXPECT_EQ(settings("PORT"), "2");
        EXPECT_EQ(settings("RESET_DELAY"), "20");
        EXPECT_EQ(settings("SHOWDIALOG"), "0");
        for (int i = 0; i < 100 && !std::filesystem::exists(opened); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(read_text(opened), std::string(help_faq_url) + "\n");

        // Abort: not connected, and the dialog's "&Abort" ends the loop.
        library_state.port_number = 9;  // no such port
        script.push_back({connect_dialog_caption, [&](Fl_Window *w) {
                              pick(find<Fl_Choice>(w, "Debug Interface Type :"), "Vorlan - Serial Port");
                              click(find(w, "&Abort"));
                          }});
        library_state.show_dialog = true;
        EXPECT_FALSE(show_communication_dialog(false, code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(settings("interface_selection"), "2");
    });
}

TEST_F(DialogWindows, ThePortAddressDialogAddsAParallelPort) {
    run(
        [&] {
            library_state.interface_selection = 0;
            script.push_back({connect_dialog_caption, [&](Fl_Window *w) { click(find(w, "Add LPT Port")); }});
            script.push_back({port_address_caption, [&](Fl_Window *w) {
                                  EXPECT_TRUE(shows(w, "LPT1 Detected via BIOS at Hex Address 0378."));
                                  EXPECT_TRUE(shows(w, "LPT2 not listed in BIOS."));
                                  // LPT2 by address, typed key by key into the picture field.
                                  const auto radios = widgets_of(w);
                                  Fl_Widget *use_hex = nullptr;
                                  for (auto *x : radios)
                                      if (x->label() && std::string(x->label()) == "Use Hex Address :" && x->parent() &&
                                          x->parent()->label() && std::string(x->parent()->label()) == "LPT2 (Parallel Port 2)")
                                          use_hex = x;
                                  ASSERT_NE(use_hex, nullptr);
                                  toggle(use_hex);
                                  Fl_Input *field = nullptr;
                                  for (auto *x : widgets_of(use_hex->parent()))
                                      if (auto *in = dynamic_cast<Fl_Input *>(x)) field = in;
                                  ASSERT_NE(field, nullptr);
                                  ASSERT_TRUE(field->active());
                                  field->take_focus();
                                  field->position(0);
                                  press_keys(w, {"0", "2", "g", "7", "BackSpace", "7", "8"});
                                  for (int i = 0; i < 100 && std::string(field->value()) != "0278"; ++i) Fl::wait(0.02);
                                  EXPECT_STREQ(field->value(), "0278");
                                  screenshot(w, "port-address-dialog");
                                  click(find(w, "OK"));
                              }});
            script.push_back({connect_dialog_caption, [&](Fl_Window *w) {
                                  // The list was refreshed with the new port in it.
                                  auto *ports = find<Fl_Choice>(w, "Port :");
                                  pick(ports, "LPT2 : Parallel Port 2 (Address 0278)");
                                  click(find(w, "&Cancel"));
                              }});
            int32_t code = -1;
            show_communication_dialog(true, code);
            EXPECT_EQ(user_store::read_lpt_address(2), 0x278);
        },
        R"({"lpt": [{"number": 1, "base": "0x378", "target": {"profile": "mcf5208"}}]})");
}

TEST_F(DialogWindows, TheNetworkAddressDialogRefusesABadAddress) {
    run([&] {
        library_state.interface_selection = 3;
        std::string message;
        script.push_back({connect_dialog_caption, [&](Fl_Window *w) { click(find(w, "Specify IP")); }});
        script.push_back({network_address_caption, [&](Fl_Window *w) {
                              auto *field = find<Fl_Input>(w, " Specify Vorlan Ethernet IP to Add to Registry (Added to Auto-Detected Devices)", true);
                              type_into(field, "192.168.0.256");
                              click(find(w, "Add IP"));
                              // Back from the message box: a good address goes in.
                              type_into(field, "10.0.0.5");
                              click(find(w, "Add IP"));
                              auto *list = find<Fl_Choice>(w, " Specify Vorlan Ethernet IP to Remove from Registry ", true);
                              ASSERT_NE(list, nullptr);
                              EXPECT_STREQ(list->text(), "10.0.0.5");
                              screenshot(w, "network-address-dialog");
                              click(find(w, "OK"));
                          }});
        script.push_back({"Information", [&](Fl_Window *w) {
                              for (auto *x : widgets_of(w))
                                  if (x->label() && std::string(x->label()).rfind("Invalid", 0) == 0) message = x->label();
                              screenshot(w, "network-address-message");
                              w->hide();
                          }});
        script.push_back({connect_dialog_caption, [&](Fl_Window *w) {
                              pick(find<Fl_Choice>(w, "Port :"), "10.0.0.5");
                              click(find(w, "&Cancel"));
                          }});
        int32_t code = -1;
        show_communication_dialog(true, code);
        EXPECT_EQ(message, "Invalid IP Address 192.168.0.256");
        EXPECT_EQ(user_store::read_network_address(1), "10.0.0.5");
        EXPECT_EQ(user_store::count_network_addresses(), 1);
    });
}

TEST_F(DialogWindows, ThePowerDownPromptWaitsForOk) {
    run([&] {
        PowerDownDialog prompt;
        prompt.power_up_picture.visible = true;
        script.push_back({prompt.caption, [&](Fl_Window *w) {
                              EXPECT_TRUE(shows(w, prompt.text.caption));
                              screenshot(w, "power-down-dialog");
                              click(find(w, "OK"));
                          }});
        EXPECT_EQ(dialog_view()->show_power_down_dialog(prompt), mr_ok);
        EXPECT_FALSE(prompt.power_up_picture.visible) << "OK hides the pictures";
    });
}

// cfbdm dialog as a user runs it: the saved connection is LPT1; the user tabs to the port list,
// opens it with the space bar, goes one row down to LPT2, takes it, and presses Alt+C. The tool
// prints the connection and the settings file keeps it.
TEST_F(DialogWindows, TheToolShowsTheDialogAndPrintsTheChoice) {
    const std::string settings_dir = dir.file("settings"), out = dir.file("out.json");
    write_text(settings_dir + "/drelmlibnew-sim.ini", "[STARTUP]\nPORT=1\ninterface_selection=0\n");
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("CFBDM_SIM_WORLD", "local", 1);
    const pid_t tool = start_tool({"--sim", "--json", "dialog"}, out);
    ASSERT_GT(tool, 0);

    test::TempDir scratch;
    const auto found = test::run_command("timeout 20 xdotool search --sync --name 'Connection Manager'", scratch);
    const std::string window = found.out.substr(0, found.out.find('\n'));
    EXPECT_EQ(found.status, 0);
    EXPECT_FALSE(window.empty()) << "the dialog did not appear";
    if (!window.empty()) {
        EXPECT_EQ(shell("xdotool windowfocus --sync " + window + " key --delay 100 Tab space Down Return alt+c"), 0);
    }
    EXPECT_TRUE(tool_succeeds(tool)) << read_text(out);
    const std::string printed = read_text(out);
    EXPECT_NE(printed.find(R"("connected":true)"), std::string::npos) << printed;
    EXPECT_NE(printed.find(R"("port":2)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("LPT2 : Parallel Port 2 (Address 0278)"), std::string::npos) << printed;
    EXPECT_NE(read_text(settings_dir + "/drelmlibnew-sim.ini").find("\nPORT=2\n"), std::string::npos);

    // Given up ("Abort", Alt+A): the tool says so, fails, and the saved connection stays.
    const std::string kept = read_text(settings_dir + "/drelmlibnew-sim.ini");
    const pid_t again = start_tool({"--sim", "--json", "dialog"}, out);
    ASSERT_GT(again, 0);
    const auto shown = test::run_command("timeout 20 xdotool search --sync --name 'Connection Manager'", scratch);
    const std::string second = shown.out.substr(0, shown.out.find('\n'));
    ASSERT_FALSE(second.empty()) << "the dialog did not appear";
    EXPECT_EQ(shell("xdotool windowfocus --sync " + second + " key --delay 100 alt+a"), 0);
    EXPECT_FALSE(tool_succeeds(again)) << read_text(out);
    EXPECT_NE(read_text(out).find(R"("cancelled":true)"), std::string::npos) << read_text(out);
    EXPECT_EQ(read_text(settings_dir + "/drelmlibnew-sim.ini"), kept);
}

// A firmware update on a simulated classic USB pod with a newer image beside it: the window shows
// the versions and each status line as it comes, turns maroon when the first attempt fails, the
// retry question is answered Yes from the keyboard, and the second attempt ends green with the new
// version as the current one.
TEST_F(DialogWindows, TheFirmwareUpdateWindowShowsTheUpdateAndAsksBeforeARetry) {
    const std::string images = dir.file("images");
    ASSERT_TRUE(test::pack_classic_update(images));
    const auto value_of = [](Fl_Window *w, const char *label) -> std::string {
        auto *value = find<Fl_Box>(w, label, true);
        return value && value->label() ? value->label() : "";
    };
    const auto showing = [](const char *headline) { return [=](Fl_Window *w) { return shows(w, headline); }; };
    run(
        [&] {
            for (auto &device : sim::world().usb_devices()) device->set_latency_us(0);
            setenv("CFBDM_FIRMWARE_DIR", images.c_str(), 1);
            script.push_back({update_window_caption, [&](Fl_Window *w) {
                                  EXPECT_TRUE(shows(w, update_window_headline));
                                  EXPECT_TRUE(shows(w, "USB pod")) << "the picture of a USB pod";
                                  EXPECT_FALSE(shows(w, "Programmer"));
                                  EXPECT_TRUE(shows(w, "Original Firmware:")) << "a USB kit pod has a factory copy";
                                  EXPECT_EQ(value_of(w, "Original Firmware:"), "1.0");
                                  EXPECT_EQ(value_of(w, "Current Firmware:"), "5.05");
                                  EXPECT_EQ(value_of(w, "Update Firmware:"), "5.06");
                                  screenshot(w, "firmware-update");
                              }});
            script.push_back({update_window_caption,
                              [&](Fl_Window *w) {
                                  EXPECT_EQ(w->color(), fl_rgb_color(128, 0, 0)) << "maroon";
                                  EXPECT_EQ(value_of(w, "Current Firmware:"), "5.05");
                                  screenshot(w, "firmware-update-failed");
                              },
                              showing("Firmware update failed.")});
            script.push_back({"Warning", [&](Fl_Window *w) {
                                  EXPECT_TRUE(shows(w, "Verifying Firmware : ERROR!!! Firmware update failed. Retry?"));
                                  screenshot(w, "firmware-update-retry");
                                  press_keys(w, {"Return"});  // Yes
                              }});
            script.push_back({update_window_caption,
                              [&](Fl_Window *w) {
                                  EXPECT_EQ(w->color(), FL_GREEN);
                                  EXPECT_EQ(value_of(w, "Current Firmware:"), "5.06");
                                  screenshot(w, "firmware-update-successful");
                              },
                              showing("Firmware update successful.")});
            init_port(21);
            reset_hardware_interface();
            EXPECT_EQ(get_cable_version(), 506);
            for (Fl_Window *w = Fl::first_window(); w; w = Fl::next_window(w))
                EXPECT_NE(w->label() ? std::string(w->label()) : "", update_window_caption) << "the window closes";
        },
        R"({"usb_pods": [{"identity": "Tavix,USB-QN-CF (FS),SIMFS01", "bootloader": "classic", "version": 505,
                          "update_faults": {"verify_mismatches": 1}, "target": {"profile": "mcf5208"}}]})");
}

// cfbdm firmware update on a display: the window shows the update, and the tool still follows it
// by the library's messages and prints the outcome.
TEST_F(DialogWindows, TheToolFollowsAnUpdateThatTheWindowShows) {
    const std::string images = dir.file("images"), world = dir.file("world.json");
    ASSERT_TRUE(test::pack_classic_update(images));
    write_text(world, R"({"usb_pods": [{"identity": "Tavix,USB-QN-CF (FS),SIMFS01", "bootloader": "classic",
                                        "version": 505, "latency_us": 0, "target": {"profile": "mcf5208"}}]})");
    setenv("DISPLAY", display->name().c_str(), 1);
    const std::string out = dir.file("out.txt");
    const pid_t tool = start_tool({"--sim-config", world, "--port", "21", "firmware", "update", "--images", images}, out);
    ASSERT_GT(tool, 0);
    test::TempDir scratch;
    const auto found = test::run_command("timeout 20 xdotool search --sync --name 'Updating firmware of Tavix'", scratch);
    EXPECT_EQ(found.status, 0) << "the update window did not appear";
    EXPECT_TRUE(tool_succeeds(tool)) << read_text(out);
    EXPECT_NE(read_text(out).find("Firmware updated from 5.05 to 5.06"), std::string::npos) << read_text(out);
}
