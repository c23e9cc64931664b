// The connection manager: the dialog in which the user picks interface type, port, shift speed,
// reset delay and power options, and connects; and the operations around it that
// show_communication_dialog and setup_connection_debuggerdriven run.
#pragma once
#include "ui/dialog_view.h"

#include <array>
#include <cstdint>
#include <string>

namespace cfbdm::ui {

inline constexpr const char *connect_dialog_caption = "Tavix MCF52xx/53xx/54xx Connection Manager - v5.73.00.00";
inline constexpr const char *help_faq_url = "https://www.tavix.com/support/faq#29";
inline constexpr const char *demo_board_url = "https://www.tavix.com/support/embedded-debug-hardware";

struct ConnectDialog {
    std::string caption;
    bool visible = false;  // shown right now
    int modal_result = mr_none;

    Widget error_label;
    ListBox DebugInterfaceType;
    ListBox PCPort;
    Widget Button4{"Add LPT Port"};
    Widget Button5{"Refresh List"};
    Widget scanninglabel{"SCANNING", false};
    Widget PortValueInterfaceLabel{"", false};
    Widget HelpFAQLink{"(FAQ #29)", false};
    Widget demoboardlabel{"* Contains Embedded Debug Hardware", false};
    Widget DEMOBOARDLABEL2{"Click for info.", false};
    Widget Cabledetectedlabel{"Interface Detected :"};
    Widget cableflashversionlabel{"Firmware Version : "};
    Widget CableDetectedValue;
    Widget CableFlashVersionValue;
    ListBox CpuTargetType;
    Widget CpuTargetTypeValueLabel{"", false};
    Field edit_io_delay_cnt;
    Widget label_io_delay_cnt{"PC Parallel Port wait states : IO_DELAY_CNT = "};
    ListBox ComboBox_pci_delay;
    Widget label_pci_delay{"Debug Shift Speed = "};
    Widget label2_pci_delay{"BDM_SPEED = "};
    Widget MCU_Freq_radiogroup{"MCU Internal Bus Frequency (For programming)"};
    Field MCU_Freq_edit;
    CheckBox reset_delay_checkbox{{"Delay after Reset and before communicating to target for"}};
    Field reset_delay_edit;
    Widget reset_delay_ms_label{"mS"};
    CheckBox AutoUnsecureCheckBox{{"Use PST signals to determine device state. (Default = Checked)"}};
    Widget PowerGroupBox{"Power Control for Vorlan / Sentrel / Quenlo Universal FX"};
    CheckBox RelayCheckBox{{"Provide power to target"}};
    CheckBox PowerOffOnExitCheckbox{{"Power off target upon software exit"}};
    ListBox VoltageComboBox{{"Target Voltage"}, {"5V", "3V", "2V"}, 0};
    Field PowerUpOvcNumericField;
    Field PowerDownOvcNumericField;
    Widget PowerUpLabel{"Power Up Delay"};
    Widget PowerDownLabel{"Power Down Delay"};
    Widget PowerUpMsLabel{"mS"};
    Widget PowerDownMsLabel{"mS"};
    Widget Button1{"&Connect (Reset)"};
    Widget Button3{"&Hotsync", false};
    Widget Button2{"&Abort"};
    CheckBox Show_the_dialog_checkbox{
        {"Show this dialog before attempting to contact target (Otherwise only display on Error)"}};

    // The port each row of PCPort shows, and the row of each port (255: not shown).
    std::array<uint8_t, 190> row_of_port{};
};

// The one connection dialog; null when it does not exist (no display).
ConnectDialog *connect_dialog();
// Made at initialisation when there is a view, and destroyed at unload.
void create_connect_dialog();
void destroy_connect_dialog();

// Handlers: what the view calls for the user's actions.
void FormShow(ConnectDialog &d);
void FormClose(ConnectDialog &d);
void DebugInterfaceTypeChange(ConnectDialog &d);
void PCPortChange(ConnectDialog &d);
void Button4Click(ConnectDialog &d);
void Button5Click(ConnectDialog &d);
void ComboBox_pci_delayChange(ConnectDialog &d);
void RelayCheckBoxClick(ConnectDialog &d);
void HelpFAQLinkClick(ConnectDialog &d);
void DemoBoardLinkClick(ConnectDialog &d);

// The port a row shows (0: none) and the row of a port (-1: outside 1-189; 255: not shown).
uint16_t port_of_row(const ConnectDialog &d, int row);
int row_of_port(const ConnectDialog &d, int32_t port);

// Interface class of the selection: 0 parallel or PCI (and anything unknown), 1 USB pod,
// 2 programmer transport.
int interface_class(int32_t selection);

// Configured shift speed for (selection, port, the port's display text), as the settings hold
// it; nullptr when the port has none (parallel ports).
uint32_t *configured_speed(int32_t selection, int32_t port);
// Speed value -> speed list row, and back, for an interface class.
int speed_row(uint32_t value);
uint32_t speed_of_row(int row, int interface_class);

// show_communication_dialog's body: code 0 not connected, 1 connected (or nothing to do),
// 2 connected through "&Hotsync". True when the code is neither 0 nor 3.
bool show_communication_dialog(bool force, int32_t &code);
// Shows the dialog and applies the port and speed chosen (setup_connection_debuggerdriven);
// the dialog's modal result, mr_none when there is no dialog.
int show_and_apply(bool apply);
// setup_connection_debuggerdriven's body.
bool setup_connection_debuggerdriven(int32_t &result);

}  // namespace cfbdm::ui
