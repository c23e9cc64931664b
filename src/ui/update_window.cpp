#include "ui/update_window.h"

#include "core/host.h"

namespace cfbdm::ui {
namespace {

// Long enough to read the outcome before the window closes.
constexpr int outcome_shown_ms = 1000;

UpdateWindowDialog *dialog() {
    // Made once, never freed: an update may run while the library unloads its view.
    static auto *d = new UpdateWindowDialog;
    return d;
}

void begin(const UpdateWindowTexts &texts) {
    UpdateWindowDialog &d = *dialog();
    d = UpdateWindowDialog{};
    d.original_label.visible = d.original_value.visible = texts.show_original;
    d.original_value.caption = texts.original;
    d.current_value.caption = texts.current;
    d.update_value.caption = texts.update;
    const auto picture = static_cast<std::size_t>(texts.picture);
    if (picture < d.pictures.size()) d.pictures[picture].visible = true;
}

// Every line and question goes to the trace log and the host's output as well, as without the
// window: a host that follows an update by its messages follows it the same on a display. The
// window shows from the first line to the end.
void status(std::string_view line) {
    report_message(line);
    UpdateWindowDialog &d = update_window();
    if (d.look != UpdateWindowDialog::Look::working) {  // a retry after a failed attempt
        d.look = UpdateWindowDialog::Look::working;
        d.headline.caption = update_window_headline;
    }
    d.status.caption = line;
    if (DialogView *view = dialog_view()) view->show_update_window(d);
}

void finish(bool success) {
    UpdateWindowDialog &d = update_window();
    report_message(success ? "Firmware update successful." : "Firmware update failed.");
    d.look = success ? UpdateWindowDialog::Look::succeeded : UpdateWindowDialog::Look::failed;
    d.headline.caption = success ? "Firmware update successful." : "Firmware update failed.";
    if (success) d.current_value.caption = d.update_value.caption;
    if (DialogView *view = dialog_view()) {
        view->show_update_window(d);
        view->close_update_window(outcome_shown_ms);
    }
}

bool ask_retry(std::string_view question) {
    report_message(question);
    DialogView *view = dialog_view();
    return view && view->ask_yes_no(std::string(question));
}

void tell(std::string_view text) {
    report_message(text);
    if (DialogView *view = dialog_view()) view->message_box(std::string(text));
}

bool ask_ok_cancel(std::string_view text) {
    report_message(text);
    DialogView *view = dialog_view();
    return !view || view->ask_ok_cancel(std::string(text));
}

const UpdateWindow windowed{status, finish, ask_retry, tell, ask_ok_cancel, begin};
const UpdateWindow *installed = nullptr;

}  // namespace

UpdateWindowDialog &update_window() { return *dialog(); }

void install_update_window_view() {
    update_window();
    installed = &windowed;
}
void remove_update_window_view() { installed = nullptr; }
const UpdateWindow *installed_update_window() { return installed; }

}  // namespace cfbdm::ui
