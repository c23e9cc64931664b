// The library's dialogs on FLTK 1.3: windows that draw the dialogs' data and hand the user's
// actions to the dialogs' handlers. Built as libcfbdm-dialogs.so, which libcfbdm.so loads only
// when a display is named; nothing here decides anything.
#include "ui/addethernetip.h"
#include "ui/bdcpowerdialog.h"
#include "ui/connect_dialog.h"
#include "ui/dialog_view.h"
#include "ui/lptaddr.h"
#include "ui/update_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Round_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
// X.h names the mouse buttons Button1-Button5; the connection dialog's buttons carry those names.
#undef Button1
#undef Button2
#undef Button3
#undef Button4
#undef Button5
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace cfbdm::ui {
namespace {

// FLTK reads "&" (underline) and "@" (symbols) in labels; the dialogs' texts mean them literally.
// Buttons keep their "&", which marks their Alt shortcut.
std::string literal(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&' || c == '@') out.push_back(c);
        out.push_back(c);
    }
    return out;
}

// Copies the caption only when it differs from the current label, or when there is none yet, so
// redrawing after every handler does not reallocate unchanged labels. Visibility and enabled state
// are applied on every call. Buttons pass literal_caption false so their "&" keeps marking the Alt
// shortcut.
void show_as(Fl_Widget *w, const Widget &m, bool literal_caption = true) {
    const std::string caption = literal_caption ? literal(m.caption) : m.caption;
    if (!w->label() || caption != w->label()) w->copy_label(caption.c_str());
    if (m.visible)
        w->show();
    else
        w->hide();
    if (m.enabled)
        w->activate();
    else
        w->deactivate();
}

// The text is set only when it differs from what the field holds, so redrawing after each
// keystroke's handler does not rewrite a field the user is typing into.
void show_text(Fl_Input *w, const Field &m) {
    show_as(w, m);
    if (m.text != w->value()) w->value(m.text.c_str());
}

// Any nonzero value shows the box as checked; the model's flag is written back as 1 or 0.
void show_check(Fl_Button *w, const CheckBox &m) {
    show_as(w, m);
    w->value(m.checked ? 1 : 0);
}

// A drop-down list whose rows are the list's texts, taken literally (no "/" submenus).
class ListChoice : public Fl_Choice {
public:
    // Before the first show_list the menu is empty; show_list builds it.
    ListChoice(int x, int y, int w, int h, const char *label = nullptr) : Fl_Choice(x, y, w, h, label) {}

    // Rebuilds the menu only when the rows change, or on the first call. Each item's text is set
    // directly instead of through Fl_Menu_::add, so "/" in a row is not read as a submenu path.
    void show_list(const ListBox &m) {
        // On the first call with no rows, rows_ and m.rows are both empty, so the items_.empty()
        // test is what still builds the one-item menu.
        if (m.rows != rows_ || items_.empty()) {
            rows_ = m.rows;
            texts_.clear();
            for (const auto &row : rows_) texts_.push_back(literal(row));
            // One item more than there are rows: the extra default item is all zero and ends
            // FLTK's menu array.
            items_.assign(texts_.size() + 1, Fl_Menu_Item{});
            // The pointers are taken only after texts_ is complete, because growing texts_ could
            // move short strings. They stay valid until the next rebuild, which replaces texts_
            // and items_ together.
            for (std::size_t i = 0; i < texts_.size(); ++i) items_[i].text = texts_[i].c_str();
            menu(items_.data());
        }
        // A selection of -1, or any index past the rows, clears the choice. Fl_Choice::value()
        // then reads back -1, which take() stores as "nothing selected".
        const bool in_list = m.selected >= 0 && m.selected < static_cast<int>(rows_.size());
        value(in_list ? &items_[static_cast<std::size_t>(m.selected)] : nullptr);
        if (m.visible)
            show();
        else
            hide();
        if (m.enabled)
            activate();
        else
            deactivate();
    }

private:
    // rows_ keeps the model's rows as last shown, to detect changes. texts_ keeps their escaped
    // forms, which the menu items point into.
    std::vector<std::string> rows_, texts_;
    std::vector<Fl_Menu_Item> items_;
};

// A label that acts as a web link: blue, yellow under the mouse, a click runs its action.
class LinkBox : public Fl_Box {
public:
    LinkBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {
        labelcolor(FL_BLUE);
        labelfont(FL_HELVETICA | FL_BOLD);
        align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
        box(FL_FLAT_BOX);
    }
    // Answering FL_ENTER with 1 is what makes FLTK send FL_LEAVE later. Answering FL_PUSH with 1
    // makes this box receive the matching FL_RELEASE. The action runs only when the button is
    // released over the link, so dragging off it cancels the click.
    int handle(int event) override {
        switch (event) {
        case FL_ENTER: color(FL_YELLOW); redraw(); return 1;
        case FL_LEAVE: color(FL_BACKGROUND_COLOR); redraw(); return 1;
        case FL_PUSH: return 1;
        case FL_RELEASE:
            if (Fl::event_inside(this)) do_callback();
            return 1;
        default: return Fl_Box::handle(event);
        }
    }
};

// The parallel-port address field: four places, 0-9 and A-F (upper-cased) typed over them, "X"
// where none was typed, as a picture field.
class HexAddressInput : public Fl_Input {
public:
    // At most four characters are kept. The edits below replace places instead of inserting, so
    // the text stays four long once any place has been typed.
    HexAddressInput(int x, int y, int w, int h) : Fl_Input(x, y, w, h) { maximum_size(4); }
    int handle(int event) override {
        if (event == FL_KEYBOARD) {
            const int key = Fl::event_key();
            const char *typed = Fl::event_text();
            // Deleting writes "X" instead of removing a character. For example, "12AX" with the
            // cursor at 3: Backspace turns place 2 into X, giving "12XX" with the cursor at 2.
            // Delete at 2 also writes X at 2 and leaves the cursor there. With a selection, only
            // the selection's first place is cleared.
            if (key == FL_BackSpace || key == FL_Delete) {
                int at = std::min(position(), mark());
                if (key == FL_BackSpace && at > 0 && position() == mark()) --at;
                put(at, 'X');
                position(at);
                return 1;
            }
            // Only single plain characters are handled here. Ctrl, Alt and Meta combinations, keys
            // with no text such as the arrows, and non-printable characters such as Tab go on to
            // Fl_Input.
            if (typed && typed[0] && !typed[1] && !(Fl::event_state() & (FL_CTRL | FL_ALT | FL_META))) {
                const auto c = static_cast<unsigned char>(typed[0]);
                if (std::isprint(c)) {
                    if (std::isxdigit(c)) {
                        const int at = std::min(position(), mark());
                        // Typing at the end, place 4, is refused without moving the cursor, so a
                        // full field can only be changed by moving back into it.
                        if (at < 4) {
                            put(at, static_cast<char>(std::toupper(c)));
                            position(at + 1);
                        }
                    }
                    return 1;  // other characters are refused
                }
            }
        }
        // A paste keeps only hex digits, upper-cased, and stops after place 3. For example,
        // pasting "0x3bc" at place 0: '0' goes to 0, 'x' is skipped, then "3BC" fills places 1 to
        // 3, giving "03BC". Each stored digit fires the callback once.
        if (event == FL_PASTE) {
            int at = std::min(position(), mark());
            for (const char *p = Fl::event_text(); p && *p && at < 4; ++p)
                if (std::isxdigit(static_cast<unsigned char>(*p))) put(at++, static_cast<char>(std::toupper(*p)));
            position(at);
            return 1;
        }
        return Fl_Input::handle(event);
    }

private:
    // Pads a shorter value with "X" to four places before writing, so an empty field with '3' put
    // at 0 becomes "3XXX". Setting value() does not run the callback in FLTK, so do_callback is
    // called here to report every change to the dialog.
    void put(int at, char c) {
        if (at < 0 || at >= 4) return;
        std::string text = value();
        text.resize(4, 'X');
        text[static_cast<std::size_t>(at)] = c;
        value(text.c_str());
        do_callback();
    }
};

// Callbacks as plain functions for FLTK: each widget's action is kept here.
class Actions {
public:
    // Each function lives on the heap, so its address, passed as the callback's data, stays the
    // same as the vector grows. The captureless lambda converts to FLTK's plain callback type.
    // Functions live as long as this object, and a later on() for the same widget replaces its
    // callback, while the earlier function stays stored.
    void on(Fl_Widget *w, std::function<void()> action) {
        actions_.push_back(std::make_unique<std::function<void()>>(std::move(action)));
        w->callback([](Fl_Widget *, void *data) { (*static_cast<std::function<void()> *>(data))(); },
                    actions_.back().get());
    }

private:
    std::vector<std::unique_ptr<std::function<void()>>> actions_;
};

// Runs a window modally on the calling thread with FLTK's own loop until it is hidden.
void run_modal(Fl_Window *window) {
    // Centres the window on the screen. set_modal makes the program's other windows ignore input
    // while this one is up. The loop returns only after a button or the window's own callback has
    // hidden the window.
    window->position((Fl::w() - window->w()) / 2, (Fl::h() - window->h()) / 2);
    window->set_modal();
    window->show();
    while (window->shown()) Fl::wait();
}

// Returns a box with no label yet. draw() fills it in from the dialog's data.
Fl_Box *label_box(int x, int y, int w, int h, Fl_Align align = FL_ALIGN_LEFT | FL_ALIGN_INSIDE) {
    auto *box = new Fl_Box(x, y, w, h);
    box->align(align);
    return box;
}

// The Fl_Group constructor makes the group current, so widgets created after this call go inside
// it until the caller calls end().
Fl_Group *group_box(int x, int y, int w, int h) {
    auto *group = new Fl_Group(x, y, w, h);
    group->box(FL_ENGRAVED_FRAME);
    group->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    return group;
}

// ---- The connection manager ----

// Alt+C is both "&Connect (Reset)" and, while a forced showing captions Button2 "&Cancel", that
// button's shortcut too: connecting, the first button, takes it (FLTK would offer it to the last).
class ConnectFirstWindow : public Fl_Double_Window {
public:
    ConnectFirstWindow(int w, int h) : Fl_Double_Window(w, h) {}
    Fl_Widget *first_button = nullptr;
    // Offers the shortcut to first_button before the usual dispatch. It takes the shortcut only
    // when it and its parents are visible and active and the button itself accepts the key;
    // otherwise the window handles the event as it normally would.
    int handle(int event) override {
        if (event == FL_SHORTCUT && first_button && first_button->visible_r() && first_button->active_r() &&
            first_button->handle(FL_SHORTCUT))
            return 1;
        return Fl_Double_Window::handle(event);
    }
};

class ConnectWindow {
public:
    // Widgets that share a place, such as the port list with its message and help link, or the
    // target list with its value label, are all built. Each draw() shows or hides them by the
    // dialog's visible flags. Each act() call ties a widget to the matching handler in the
    // DialogHandlers.
    explicit ConnectWindow(const DialogHandlers &handlers) : h_(handlers) {
        constexpr int W = 640;
        window_ = new ConnectFirstWindow(W, 625);
        error_label_ = label_box(10, 8, W - 20, 44, FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        error_label_->labelfont(FL_HELVETICA_BOLD);

        interface_type_ = new ListChoice(10, 70, W - 20, 25, "Debug Interface Type :");
        interface_type_->align(FL_ALIGN_TOP_LEFT);
        act(interface_type_, h_.interface_type_change);

        port_ = new ListChoice(10, 124, W - 20, 25, "Port :");
        port_->align(FL_ALIGN_TOP_LEFT);
        act(port_, h_.port_change);
        // The message and the help link share the port list's row. place_right_of gives them their
        // real widths each time the window is drawn.
        port_message_ = label_box(10, 124, 10, 25);
        port_message_->labelcolor(FL_RED);
        help_link_ = new LinkBox(10, 124, 80, 25);
        act(help_link_, h_.help_link_click);
        // Above the list, so that the Undetected message and its link have the whole row.
        button4_ = new Fl_Button(428, 98, 100, 23);
        act(button4_, h_.add_port_click);
        button5_ = new Fl_Button(532, 98, 98, 23);
        act(button5_, h_.refresh_click);

        scanning_ = label_box(470, 150, 160, 20, FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
        scanning_->labelcolor(FL_RED);
        scanning_->labelfont(FL_HELVETICA_BOLD);
        demo_label_ = label_box(10, 150, 10, 20);
        demo_link_ = new LinkBox(10, 150, 100, 20);
        act(demo_link_, h_.demo_link_click);
        cable_detected_ = label_box(10, 150, 130, 20);
        cable_detected_value_ = label_box(140, 150, 160, 20);
        flash_version_ = label_box(310, 150, 130, 20);
        flash_version_value_ = label_box(440, 150, 60, 20);

        target_type_ = new ListChoice(120, 176, W - 130, 25, "Target Type :");
        target_type_label_ = label_box(120, 176, W - 130, 25);

        io_delay_label_ = label_box(10, 206, 330, 25);
        io_delay_ = new Fl_Int_Input(340, 206, 70, 25);

        speed_label_ = label_box(10, 236, 150, 25);
        speed_ = new ListChoice(160, 236, W - 170, 25);
        act(speed_, h_.speed_change);
        speed_index_ = label_box(160, 262, 200, 20);

        // end() closes the group, so the check buttons that follow belong to the window, not to
        // the frequency group.
        mcu_group_ = group_box(10, 290, W - 20, 52);
        mcu_freq_ = new Fl_Int_Input(20, 312, 100, 24);
        label_box(124, 312, 40, 24)->label("MHz");
        mcu_group_->end();

        reset_delay_ = new Fl_Check_Button(10, 348, 440, 24);
        reset_delay_edit_ = new Fl_Int_Input(450, 348, 70, 24);
        reset_ms_ = label_box(524, 348, 40, 24);
        auto_unsecure_ = new Fl_Check_Button(10, 374, W - 20, 24);

        // The power group sits 2 pixels below the reset group.
        power_group_ = group_box(10, 400, W - 20, 116);
        relay_ = new Fl_Check_Button(20, 420, 280, 24);
        act(relay_, h_.relay_click);
        power_off_ = new Fl_Check_Button(20, 446, 280, 24);
        voltage_ = new ListChoice(420, 420, 80, 24, "Target Voltage");
        voltage_->align(FL_ALIGN_LEFT);
        power_up_label_ = label_box(290, 456, 128, 24);
        power_up_ = new Fl_Int_Input(420, 456, 80, 24);
        power_up_ms_ = label_box(504, 456, 30, 24);
        power_down_label_ = label_box(290, 484, 128, 24);
        power_down_ = new Fl_Int_Input(420, 484, 80, 24);
        power_down_ms_ = label_box(504, 484, 30, 24);
        power_group_->end();

        button1_ = new Fl_Button(10, 525, 200, 30);
        // Makes Alt+C pick the first button before any other button whose caption carries the same
        // shortcut.
        window_->first_button = button1_;
        actions_.on(button1_, [this] { close(mr_ok); });
        button3_ = new Fl_Button(220, 525, 200, 30);
        actions_.on(button3_, [this] { close(mr_retry); });
        button2_ = new Fl_Button(430, 525, 200, 30);
        actions_.on(button2_, [this] { close(mr_abort); });
        show_dialog_ = new Fl_Check_Button(10, 560, W - 20, 24);
        show_dialog_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        window_->end();
        // The window's own callback runs when the user closes it, and on Escape; it answers
        // mr_cancel, the same as the starting result.
        actions_.on(window_, [this] { close(mr_cancel); });
    }
    ~ConnectWindow() { delete window_; }
    ConnectWindow(const ConnectWindow &) = delete;
    ConnectWindow &operator=(const ConnectWindow &) = delete;

    // Binds the window to one dialog for the length of the modal loop. The default result covers
    // closing without a button. take() runs after the window is hidden, so edits that no handler
    // saw still reach the dialog. Clearing model_ afterwards turns any late callback into a no-op.
    int show(ConnectDialog &d) {
        model_ = &d;
        result_ = mr_cancel;
        draw();
        run_modal(window_);
        take();
        model_ = nullptr;
        return result_;
    }

    // Ignored for any dialog other than the one being shown, and while the window is hidden.
    // Fl::flush pushes the new drawing out at once, without waiting for the event loop.
    void repaint(const ConnectDialog &d) {
        if (model_ != &d || !window_->shown()) return;
        draw();
        Fl::flush();
    }

private:
    // Every handled widget follows the same order. The widgets' values go into the dialog first,
    // so the handler sees the user's latest edits. Then the handler runs, and then the screen
    // shows what the handler changed.
    void act(Fl_Widget *w, void (*handler)(ConnectDialog &)) {
        actions_.on(w, [this, handler] {
            if (!model_) return;
            take();
            handler(*model_);
            draw();
        });
    }

    void close(int result) {
        result_ = result;
        window_->hide();
    }

    // The user's edits into the dialog's data.
    void take() {
        ConnectDialog &d = *model_;
        // The choices give item indices, or -1 when nothing is selected.
        d.DebugInterfaceType.selected = interface_type_->value();
        d.PCPort.selected = port_->value();
        d.CpuTargetType.selected = target_type_->value();
        d.ComboBox_pci_delay.selected = speed_->value();
        d.VoltageComboBox.selected = voltage_->value();
        d.edit_io_delay_cnt.text = io_delay_->value();
        d.MCU_Freq_edit.text = mcu_freq_->value();
        d.reset_delay_checkbox.checked = reset_delay_->value() != 0;
        d.reset_delay_edit.text = reset_delay_edit_->value();
        d.AutoUnsecureCheckBox.checked = auto_unsecure_->value() != 0;
        d.RelayCheckBox.checked = relay_->value() != 0;
        d.PowerOffOnExitCheckbox.checked = power_off_->value() != 0;
        d.PowerUpOvcNumericField.text = power_up_->value();
        d.PowerDownOvcNumericField.text = power_down_->value();
        d.Show_the_dialog_checkbox.checked = show_dialog_->value() != 0;
    }

    // The dialog's data onto the screen.
    void draw() {
        const ConnectDialog &d = *model_;
        // The window's title is taken as it is, not escaped with literal().
        if (!window_->label() || d.caption != window_->label()) window_->copy_label(d.caption.c_str());
        show_as(error_label_, d.error_label);
        interface_type_->show_list(d.DebugInterfaceType);
        port_->show_list(d.PCPort);
        show_as(port_message_, d.PortValueInterfaceLabel);
        show_as(help_link_, d.HelpFAQLink);
        // Runs after both captions are set, because the widths it computes come from the new
        // texts.
        place_right_of(help_link_, port_message_);
        show_as(button4_, d.Button4);
        show_as(button5_, d.Button5);
        show_as(scanning_, d.scanninglabel);
        show_as(demo_label_, d.demoboardlabel);
        show_as(demo_link_, d.DEMOBOARDLABEL2);
        place_right_of(demo_link_, demo_label_);
        show_as(cable_detected_, d.Cabledetectedlabel);
        show_as(cable_detected_value_, d.CableDetectedValue);
        show_as(flash_version_, d.cableflashversionlabel);
        show_as(flash_version_value_, d.CableFlashVersionValue);
        target_type_->show_list(d.CpuTargetType);
        show_as(target_type_label_, d.CpuTargetTypeValueLabel);
        show_as(io_delay_label_, d.label_io_delay_cnt);
        show_text(io_delay_, d.edit_io_delay_cnt);
        show_as(speed_label_, d.label_pci_delay);
        speed_->show_list(d.ComboBox_pci_delay);
        show_as(speed_index_, d.label2_pci_delay);
        show_as(mcu_group_, d.MCU_Freq_radiogroup);
        show_text(mcu_freq_, d.MCU_Freq_edit);
        show_check(reset_delay_, d.reset_delay_checkbox);
        show_text(reset_delay_edit_, d.reset_delay_edit);
        show_as(reset_ms_, d.reset_delay_ms_label);
        show_check(auto_unsecure_, d.AutoUnsecureCheckBox);
        show_as(power_group_, d.PowerGroupBox);
        show_check(relay_, d.RelayCheckBox);
        show_check(power_off_, d.PowerOffOnExitCheckbox);
        voltage_->show_list(d.VoltageComboBox);
        // show_list has already set the rows, selection, visibility and state. show_as then also
        // gives the list the dialog's caption as its label, in place of the one set in the
        // constructor.
        show_as(voltage_, d.VoltageComboBox);
        show_as(power_up_label_, d.PowerUpLabel);
        show_text(power_up_, d.PowerUpOvcNumericField);
        show_as(power_up_ms_, d.PowerUpMsLabel);
        show_as(power_down_label_, d.PowerDownLabel);
        show_text(power_down_, d.PowerDownOvcNumericField);
        show_as(power_down_ms_, d.PowerDownMsLabel);
        // The three bottom buttons keep "&" in their captions as Alt shortcuts.
        show_as(button1_, d.Button1, false);
        show_as(button3_, d.Button3, false);
        show_as(button2_, d.Button2, false);
        show_check(show_dialog_, d.Show_the_dialog_checkbox);
        window_->redraw();
    }

    // A label sized to its text, and a link 5 pixels right of it.
    static void place_right_of(Fl_Widget *link, Fl_Widget *label) {
        // fl_width measures with the font set last, so each widget's own font is set before it is
        // measured. For example, a label text 100 pixels wide gives a label 104 wide, and the link
        // then starts 109 pixels right of the label's x, 8 pixels wider than its own text. A
        // missing label counts as 0 pixels wide.
        fl_font(label->labelfont(), label->labelsize());
        const int text = label->label() ? static_cast<int>(fl_width(label->label())) : 0;
        label->size(text + 4, label->h());
        fl_font(link->labelfont(), link->labelsize());
        const int link_text = link->label() ? static_cast<int>(fl_width(link->label())) : 0;
        link->resize(label->x() + label->w() + 5, label->y(), link_text + 8, label->h());
    }

    // Refers to the view's own copy of the handlers, which outlives this window.
    const DialogHandlers &h_;
    Actions actions_;
    // Set only while show() runs. Callbacks check it before touching the dialog.
    ConnectDialog *model_ = nullptr;
    int result_ = mr_cancel;

    ConnectFirstWindow *window_;
    Fl_Box *error_label_, *port_message_, *scanning_, *demo_label_, *cable_detected_, *cable_detected_value_,
        *flash_version_, *flash_version_value_, *target_type_label_, *io_delay_label_, *speed_label_, *speed_index_,
        *reset_ms_, *power_up_label_, *power_up_ms_, *power_down_label_, *power_down_ms_;
    LinkBox *help_link_, *demo_link_;
    ListChoice *interface_type_, *port_, *target_type_, *speed_, *voltage_;
    Fl_Button *button4_, *button5_, *button1_, *button3_, *button2_;
    Fl_Int_Input *io_delay_, *mcu_freq_, *reset_delay_edit_, *power_up_, *power_down_;
    Fl_Group *mcu_group_, *power_group_;
    Fl_Check_Button *reset_delay_, *auto_unsecure_, *relay_, *power_off_, *show_dialog_;
};

// ---- The port address dialog ----

class PortAddressWindow {
public:
    // Builds five fixed rows, each one group, so each row's two round buttons are radio buttons
    // among themselves only. The first window height is 20 + 5 × 62 + 150 = 480; draw() resizes
    // the window to the rows that are shown.
    explicit PortAddressWindow(const DialogHandlers &handlers) : h_(handlers) {
        constexpr int W = 560, row_h = 62;
        window_ = new Fl_Double_Window(W, 20 + 5 * row_h + 150);
        for (int n = 0; n < 5; ++n) {
            Row &r = rows_[static_cast<std::size_t>(n)];
            const int y = 10 + n * row_h;
            r.box = group_box(10, y, W - 20, row_h - 6);
            r.box->labelfont(FL_HELVETICA_BOLD);
            r.detect = label_box(20, y + 20, W - 40, 14);
            r.detect->labelfont(FL_HELVETICA_BOLD);
            r.detect->labelsize(12);
            r.disabled = new Fl_Round_Button(20, y + 34, 100, 20);
            r.disabled->type(FL_RADIO_BUTTON);
            r.use_hex = new Fl_Round_Button(130, y + 34, 140, 20);
            r.use_hex->type(FL_RADIO_BUTTON);
            r.address = new HexAddressInput(275, y + 33, 60, 22);
            r.box->end();
            // A radio click reports the row and the choice to the handler. The redraw that follows
            // shows the dialog's resulting state, which decides what stays checked.
            actions_.on(r.disabled, [this, n] { select(n, false); });
            actions_.on(r.use_hex, [this, n] { select(n, true); });
            // With FL_WHEN_CHANGED the callback runs on every change, including each call of
            // put(). Each change hands the row's full text to the handler.
            r.address->when(FL_WHEN_CHANGED);
            actions_.on(r.address, [this, n] {
                if (!model_) return;
                h_.port_address_type(*model_, n, rows_[static_cast<std::size_t>(n)].address->value());
                draw();
            });
        }
        memo_ = label_box(10, 20 + 5 * row_h - 40, W - 20, 110, FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        memo_->box(FL_DOWN_BOX);
        memo_->color(FL_WHITE);
        memo_->labelsize(12);
        ok_ = new Fl_Button(W - 200, window_->h() - 40, 90, 28);
        actions_.on(ok_, [this] { close(mr_ok); });
        cancel_ = new Fl_Button(W - 100, window_->h() - 40, 90, 28);
        actions_.on(cancel_, [this] { close(mr_cancel); });
        window_->end();
        actions_.on(window_, [this] { close(mr_cancel); });
    }
    ~PortAddressWindow() { delete window_; }
    PortAddressWindow(const PortAddressWindow &) = delete;
    PortAddressWindow &operator=(const PortAddressWindow &) = delete;

    // After the loop, whatever the result, each row's address text is copied back into its slot.
    // d.slots is indexed by row, so it must hold at least five slots.
    int show(PortAddressDialog &d) {
        model_ = &d;
        result_ = mr_cancel;
        draw();
        run_modal(window_);
        for (std::size_t n = 0; n < rows_.size(); ++n) d.slots[n].address.text = rows_[n].address->value();
        model_ = nullptr;
        return result_;
    }

private:
    struct Row {
        Fl_Group *box;
        Fl_Box *detect;
        Fl_Round_Button *disabled, *use_hex;
        HexAddressInput *address;
    };

    // Passes the clicked row and whether it chose the hex address to the handler, then redraws so
    // the radio buttons show the dialog's state.
    void select(int n, bool use_hex) {
        if (!model_) return;
        h_.port_address_select(*model_, n, use_hex);
        draw();
    }
    void close(int result) {
        result_ = result;
        window_->hide();
    }
    void draw() {
        const PortAddressDialog &d = *model_;
        window_->copy_label(d.caption.c_str());
        for (std::size_t n = 0; n < rows_.size(); ++n) {
            const LptSlot &s = d.slots[n];
            Row &r = rows_[n];
            show_as(r.box, s.box);
            show_as(r.detect, s.detect);
            show_check(r.disabled, s.disabled);
            show_check(r.use_hex, s.usehexaddress);
            show_text(r.address, s.address);
        }
        // The rows not shown leave no gap above the note and the buttons.
        int visible = 0;
        for (const auto &s : d.slots) visible += s.box.visible ? 1 : 0;
        const int below = 10 + visible * 62;
        memo_->position(10, below);
        show_as(memo_, d.Memo1);
        ok_->position(ok_->x(), below + 120);
        cancel_->position(cancel_->x(), below + 120);
        show_as(ok_, d.BitBtn2);
        show_as(cancel_, d.BitBtn1);
        window_->size(window_->w(), below + 160);
        window_->redraw();
    }

    const DialogHandlers &h_;
    Actions actions_;
    PortAddressDialog *model_ = nullptr;
    int result_ = mr_cancel;
    Fl_Double_Window *window_;
    std::array<Row, 5> rows_{};
    Fl_Box *memo_;
    Fl_Button *ok_, *cancel_;
};

// ---- The network address dialog ----

class NetworkAddressWindow {
public:
    // The window is built at its fixed size; each group holds one field or list and its button.
    explicit NetworkAddressWindow(const DialogHandlers &handlers) : h_(handlers) {
        constexpr int W = 720;
        window_ = new Fl_Double_Window(W, 330);
        explanation_ = label_box(10, 10, W - 20, 60, FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        explanation_->labelsize(12);
        add_group_ = group_box(10, 78, W - 20, 62);
        add_field_ = new Fl_Input(20, 104, 200, 25);
        // The address fields accept at most 15 characters.
        add_field_->maximum_size(15);
        add_ = new Fl_Button(230, 104, 120, 25);
        add_group_->end();
        remove_group_ = group_box(10, 148, W - 20, 62);
        remove_list_ = new ListChoice(20, 174, 200, 25);
        remove_ = new Fl_Button(230, 174, 120, 25);
        remove_group_->end();
        card_group_ = group_box(10, 218, W - 20, 62);
        card_field_ = new Fl_Input(20, 244, 200, 25);
        card_field_->maximum_size(15);
        card_ = new Fl_Button(230, 244, 200, 25);
        card_group_->end();
        ok_ = new Fl_Button(W - 100, 292, 90, 28);
        window_->end();
        act(add_, h_.network_address_add);
        act(remove_, h_.network_address_remove);
        act(card_, h_.network_address_set_card);
        // Neither OK nor closing the window gives a result. show() returns nothing, and the dialog
        // keeps whatever its handlers made of it.
        actions_.on(ok_, [this] { window_->hide(); });
        actions_.on(window_, [this] { window_->hide(); });
    }
    ~NetworkAddressWindow() { delete window_; }
    NetworkAddressWindow(const NetworkAddressWindow &) = delete;
    NetworkAddressWindow &operator=(const NetworkAddressWindow &) = delete;

    // take() after the loop stores the fields' final contents even when no button consumed them.
    void show(NetworkAddressDialog &d) {
        model_ = &d;
        draw();
        run_modal(window_);
        take();
        model_ = nullptr;
    }

private:
    void act(Fl_Widget *w, void (*handler)(NetworkAddressDialog &)) {
        actions_.on(w, [this, handler] {
            if (!model_) return;
            take();
            handler(*model_);
            draw();
        });
    }
    // The remove list's value is the row index, or -1 when nothing is chosen.
    void take() {
        model_->add_field.text = add_field_->value();
        model_->card_field.text = card_field_->value();
        model_->remove_list.selected = remove_list_->value();
    }
    void draw() {
        const NetworkAddressDialog &d = *model_;
        window_->copy_label(d.caption.c_str());
        show_as(explanation_, d.explanation);
        show_as(add_group_, d.add_group);
        show_text(add_field_, d.add_field);
        show_as(add_, d.add_button);
        show_as(remove_group_, d.remove_group);
        remove_list_->show_list(d.remove_list);
        show_as(remove_, d.remove_button);
        show_as(card_group_, d.card_group);
        show_text(card_field_, d.card_field);
        show_as(card_, d.card_button);
        show_as(ok_, d.ok_button);
        window_->redraw();
    }

    const DialogHandlers &h_;
    Actions actions_;
    NetworkAddressDialog *model_ = nullptr;
    Fl_Double_Window *window_;
    Fl_Box *explanation_;
    Fl_Group *add_group_, *remove_group_, *card_group_;
    Fl_Input *add_field_, *card_field_;
    ListChoice *remove_list_;
    Fl_Button *add_, *remove_, *card_, *ok_;
};

// ---- The power-cycle prompt ----

class PowerDownWindow {
public:
    // The three pictures share one place, and the dialog's visible flags decide which one is seen.
    explicit PowerDownWindow(const DialogHandlers &handlers) : h_(handlers) {
        window_ = new Fl_Double_Window(460, 170);
        text_ = label_box(10, 10, 440, 60, FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        for (auto &picture : pictures_) picture = new Fl_Box(FL_DOWN_BOX, 10, 76, 440, 40, nullptr);
        ok_ = new Fl_Button(185, 126, 90, 30);
        // OK records mr_ok before running the handler, so the result stands whatever the handler
        // does. The redraw before hiding shows the handler's changes while the window is still up.
        actions_.on(ok_, [this] {
            result_ = mr_ok;
            if (model_) h_.power_down_ok(*model_);
            draw();
            window_->hide();
        });
        window_->end();
        // Closing the window by hand hides it and leaves the result at mr_cancel.
        actions_.on(window_, [this] { window_->hide(); });
    }
    ~PowerDownWindow() { delete window_; }
    PowerDownWindow(const PowerDownWindow &) = delete;
    PowerDownWindow &operator=(const PowerDownWindow &) = delete;

    int show(PowerDownDialog &d) {
        model_ = &d;
        result_ = mr_cancel;
        draw();
        // Puts the keyboard focus on OK before the window opens.
        ok_->take_focus();
        run_modal(window_);
        model_ = nullptr;
        return result_;
    }

private:
    void draw() {
        const PowerDownDialog &d = *model_;
        window_->copy_label(d.caption.c_str());
        show_as(text_, d.text);
        show_as(pictures_[0], d.power_down_picture);
        show_as(pictures_[1], d.power_up_picture);
        show_as(pictures_[2], d.power_cycle_picture);
        show_as(ok_, d.ok_button);
        window_->redraw();
    }

    const DialogHandlers &h_;
    Actions actions_;
    PowerDownDialog *model_ = nullptr;
    int result_ = mr_cancel;
    Fl_Double_Window *window_;
    Fl_Box *text_;
    std::array<Fl_Box *, 3> pictures_{};
    Fl_Button *ok_;
};

// ---- The firmware update window ----

class UpdateWindow {
public:
    // The six pictures share one place and start hidden. The three label and value rows sit 36
    // pixels apart, at y 66, 102 and 138.
    UpdateWindow() {
        constexpr int W = 540;
        window_ = new Fl_Double_Window(W, 260);
        headline_ = label_box(10, 10, W - 20, 40, FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        headline_->box(FL_FLAT_BOX);
        headline_->labelfont(FL_HELVETICA_BOLD);
        for (auto &picture : pictures_) {
            picture = new Fl_Box(FL_DOWN_BOX, 10, 60, 150, 115, nullptr);
            picture->labelsize(11);
            picture->hide();
        }
        int y = 66;
        for (auto &row : rows_) {
            row.label = label_box(175, y, 160, 25);
            row.value = label_box(340, y, W - 350, 25);
            row.value->labelfont(FL_HELVETICA_BOLD);
            y += 36;
        }
        status_ = label_box(10, 185, W - 20, 65, FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        status_->box(FL_DOWN_BOX);
        status_->color(FL_WHITE);
        window_->end();
        // The window only shows the update: closing it by hand stops nothing.
        actions_.on(window_, [] {});
    }
    ~UpdateWindow() { delete window_; }
    UpdateWindow(const UpdateWindow &) = delete;
    UpdateWindow &operator=(const UpdateWindow &) = delete;

    // Not modal: each call redraws the window from the dialog and returns at once, opening and
    // centring the window on the first call. Fl::check handles pending events, and Fl::flush sends
    // the drawing out, so the window keeps up while the caller goes on with its work.
    void show(const UpdateWindowDialog &d) {
        using Look = UpdateWindowDialog::Look;
        // A succeeded look gives green, a failed look maroon with white text, and any other look
        // the default colours.
        const Fl_Color background = d.look == Look::succeeded ? FL_GREEN
                                    : d.look == Look::failed  ? fl_rgb_color(128, 0, 0)  // maroon
                                                              : FL_BACKGROUND_COLOR;
        const Fl_Color text = d.look == Look::failed ? FL_WHITE : FL_FOREGROUND_COLOR;
        window_->copy_label(d.caption.c_str());
        window_->color(background);
        headline_->color(background);
        for (auto *w : {headline_, rows_[0].label, rows_[0].value, rows_[1].label, rows_[1].value, rows_[2].label,
                        rows_[2].value})
            w->labelcolor(text);
        show_as(headline_, d.headline);
        // d.pictures is indexed like pictures_, so it must hold at least six entries.
        for (std::size_t i = 0; i < pictures_.size(); ++i) show_as(pictures_[i], d.pictures[i]);
        show_as(rows_[0].label, d.original_label);
        show_as(rows_[0].value, d.original_value);
        show_as(rows_[1].label, d.current_label);
        show_as(rows_[1].value, d.current_value);
        show_as(rows_[2].label, d.update_label);
        show_as(rows_[2].value, d.update_value);
        show_as(status_, d.status);
        if (!window_->shown()) {
            window_->position((Fl::w() - window_->w()) / 2, (Fl::h() - window_->h()) / 2);
            window_->show();
        }
        window_->redraw();
        Fl::check();
        Fl::flush();
    }

    // Keeps handling events until linger_ms have passed, then hides the window. Fl::wait can
    // return early on an event, so the time left is worked out again each round: with 1500, the
    // window stays about 1.5 seconds in all. Zero or a negative value hides it at once.
    void close(int linger_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
        while (window_->shown()) {
            const auto left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            Fl::wait(left);
        }
        window_->hide();
        Fl::flush();
    }

private:
    struct Row {
        Fl_Box *label, *value;
    };
    Actions actions_;
    Fl_Double_Window *window_;
    Fl_Box *headline_, *status_;
    std::array<Fl_Box *, 6> pictures_{};
    std::array<Row, 3> rows_{};  // original, current, update firmware
};

// ---- The view ----

class FltkView : public DialogView {
public:
    // The windows are given handlers_, the view's own copy, not the caller's struct. handlers_ is
    // declared before them, so it is built first.
    FltkView(const DialogHandlers &handlers, bool own_display)
        : handlers_(handlers), own_display_(own_display), connect_(handlers_), port_address_(handlers_),
          network_address_(handlers_), power_down_(handlers_) {}

    // Collects helpers that have already ended; it does not wait for ones still running.
    ~FltkView() override { reap_helpers(); }
    FltkView(const FltkView &) = delete;
    FltkView &operator=(const FltkView &) = delete;

    int show_connect_dialog(ConnectDialog &d) override { return connect_.show(d); }
    int show_port_address_dialog(PortAddressDialog &d) override { return port_address_.show(d); }
    void show_network_address_dialog(NetworkAddressDialog &d) override { network_address_.show(d); }
    int show_power_down_dialog(PowerDownDialog &d) override { return power_down_.show(d); }
    void repaint(const ConnectDialog &d) override { connect_.repaint(d); }

    void message_box(const std::string &text) override {
        fl_message_title("Information");
        // The text goes in through "%s", so a "%" in it is printed, not read as a format.
        fl_message("%s", text.c_str());
    }

    // Escape answers No and Cancel; Return the other button.
    bool ask_yes_no(const std::string &text) override {
        fl_message_title("Warning");
        // Button 1 is "&Yes", so only Yes returns true.
        return fl_choice("%s", "&No", "&Yes", nullptr, text.c_str()) == 1;
    }
    bool ask_ok_cancel(const std::string &text) override {
        fl_message_title("Confirm");
        return fl_choice("%s", "Cancel", "OK", nullptr, text.c_str()) == 1;
    }

    void show_update_window(const UpdateWindowDialog &d) override { update_.show(d); }
    void close_update_window(int linger_ms) override { update_.close(linger_ms); }

    // xdg-open with the address as its one argument: no shell sees it.
    void open_url(const std::string &url) override {
        // Earlier helpers that have ended are collected first, so the list does not grow with each
        // link opened.
        reap_helpers();
        std::string program = "xdg-open";
        std::vector<char *> argv{program.data(), const_cast<char *>(url.c_str()), nullptr};
        pid_t pid = 0;
        // posix_spawnp looks the program up on PATH and passes this process's environment. Only a
        // started helper is recorded for reaping; a failed start is neither recorded nor reported.
        if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) helpers_.push_back(pid);
    }

    // Lets OwnedView learn, before it deletes the view, whether this library opened the display.
    bool own_display() const { return own_display_; }

private:
    // Helpers that have ended are collected so that none is left a zombie for long.
    void reap_helpers() {
        // waitpid with WNOHANG returns 0 for a helper still running; those are kept. Any other
        // result means the helper was reaped, or is not a child to wait for, and it is dropped
        // from the list.
        std::vector<pid_t> running;
        for (pid_t pid : helpers_)
            if (waitpid(pid, nullptr, WNOHANG) == 0) running.push_back(pid);
        helpers_ = running;
    }

    DialogHandlers handlers_;
    bool own_display_;
    std::vector<pid_t> helpers_;
    ConnectWindow connect_;
    PortAddressWindow port_address_;
    NetworkAddressWindow network_address_;
    PowerDownWindow power_down_;
    UpdateWindow update_;
};

// Deleting the view closes its windows, then the display it opened (not a display of a host
// that runs FLTK itself).
class OwnedView : public DialogView {
public:
    OwnedView(const DialogHandlers &handlers, bool own_display)
        : view_(std::make_unique<FltkView>(handlers, own_display)) {}
    // Reads the flag before resetting, since the view is gone afterwards. The windows are deleted
    // before the display closes. Fl::flush sends out any pending drawing first. Clearing
    // fl_display lets a later call of cfbdm_create_dialog_view open a display again.
    ~OwnedView() override {
        const bool close_display = view_->own_display();
        view_.reset();
        if (close_display && fl_display) {
            Fl::flush();
            fl_close_display();
            fl_display = nullptr;
        }
    }
    int show_connect_dialog(ConnectDialog &d) override { return view_->show_connect_dialog(d); }
    int show_port_address_dialog(PortAddressDialog &d) override { return view_->show_port_address_dialog(d); }
    void show_network_address_dialog(NetworkAddressDialog &d) override { view_->show_network_address_dialog(d); }
    int show_power_down_dialog(PowerDownDialog &d) override { return view_->show_power_down_dialog(d); }
    void repaint(const ConnectDialog &d) override { view_->repaint(d); }
    void message_box(const std::string &text) override { view_->message_box(text); }
    bool ask_yes_no(const std::string &text) override { return view_->ask_yes_no(text); }
    bool ask_ok_cancel(const std::string &text) override { return view_->ask_ok_cancel(text); }
    void show_update_window(const UpdateWindowDialog &d) override { view_->show_update_window(d); }
    void close_update_window(int linger_ms) override { view_->close_update_window(linger_ms); }
    void open_url(const std::string &url) override { view_->open_url(url); }

private:
    std::unique_ptr<FltkView> view_;
};

}  // namespace
}  // namespace cfbdm::ui

extern "C" __attribute__((visibility("default"))) cfbdm::ui::DialogView *
cfbdm_create_dialog_view(int abi, const cfbdm::ui::DialogHandlers *handlers) {
    // A view built against a different dialog_view_abi, or a null handler table, gets no view.
    if (abi != cfbdm::ui::dialog_view_abi || !handlers) return nullptr;
    // No C++ exception may cross the extern "C" boundary, so any failure, such as a failed
    // allocation, is returned as a null view.
    try {
        // A host on FLTK has its display open already: the dialogs join it.
        bool own_display = false;
        if (!fl_display) {
            // XOpenDisplay rather than FLTK's own opening, which ends the process when it fails.
            Display *display = XOpenDisplay(nullptr);
            // Without a display, the caller gets no view, and the process goes on.
            if (!display) return nullptr;
            // FLTK adopts the opened display, and own_display records that this library must close
            // it when the view is deleted.
            fl_open_display(display);
            own_display = true;
        }
        // The caller owns the view. Deleting it through DialogView runs ~OwnedView, since
        // DialogView's destructor is virtual.
        return new cfbdm::ui::OwnedView(*handlers, own_display);
    } catch (...) {
        return nullptr;
    }
}
