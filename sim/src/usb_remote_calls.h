#pragma once

namespace cfbdm::sim {
// The server's side of usb_remote.h.
void register_usb_calls();
}  // namespace cfbdm::sim
