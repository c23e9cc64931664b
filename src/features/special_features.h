// The special features: options of the engine and queries reached through one export by code.
#pragma once
#include <cstdint>

namespace cfbdm {

bool run_special_feature(uint32_t code, bool set, void *data);

// When the interface is closed: switches the target's power off when the connection settings ask
// for it (USE_VORLANPRO_RELAYS and VorlanPro_poweroffonexit) and the open interface is one that
// switches target power (a programmer, a MINI pod or an FX pod on USB) and still answers.
void power_off_on_close();

}  // namespace cfbdm
