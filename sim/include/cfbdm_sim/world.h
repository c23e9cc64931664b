// The simulated world: one per process, shared by every stand-in driver and by the tests that
// drive or break it. It is built on first use from the file named by CFBDM_SIM_CONFIG, or from the
// default world when that is not set. A description that cannot be used gives a world with no
// ports at all; its error() says why, and the message goes to stderr once.
//
// Drivers look the world up on every call (never keep pointers into it), and hold world_mutex()
// while they use it: tests may replace the world between calls.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/cable.h"
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/pci_card.h"
#include "cfbdm_sim/target.h"
#include "cfbdm_sim/usb_device.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API World {
public:
    explicit World(WorldConfig config);
    static std::unique_ptr<World> broken(std::string error);
    ~World();

    const WorldConfig &config() const { return config_; }
    const std::string &error() const { return error_; }  // empty unless the description was bad

    // Fixed when the world is built.
    const std::vector<std::unique_ptr<Cable>> &cables() const { return cables_; }
    std::vector<std::unique_ptr<PciCard>> &cards() { return cards_; }
    std::vector<std::unique_ptr<UsbDevice>> &usb_devices() { return usb_devices_; }
    UsbDevice *usb_device(std::string_view name);  // by its name ("usb1", ...), or null
    Cable *lpt(int number);           // LPTn, or null
    Cable *cable_at(uint16_t port);   // the cable owning this port, or null
    PciCard *card(int number);        // card 1-6, or null
    // The card and region (1-4) of a region value a driver reported, or null.
    PciCard *card_by_region(uint32_t value, int &region);
    Target *target(std::string_view name);  // by its name ("lpt1", "pci1", ...), or null

private:
    WorldConfig config_;
    std::string error_;
    std::vector<std::unique_ptr<Cable>> cables_;
    std::vector<std::unique_ptr<PciCard>> cards_;
    std::vector<std::unique_ptr<UsbDevice>> usb_devices_;
    Cable *last_cable_ = nullptr;  // the cable cable_at() found last
};

CFBDM_SIM_API std::recursive_mutex &world_mutex();
CFBDM_SIM_API World &world();  // builds it on first use

// Replace the world; the ones taking a description throw ConfigError and keep the old world.
CFBDM_SIM_API void load_world(std::string_view json);
CFBDM_SIM_API void load_world(WorldConfig config);
CFBDM_SIM_API void reset_world();  // as on first use: CFBDM_SIM_CONFIG or the default

// The world as readable text, for people.
CFBDM_SIM_API std::string describe_world(const WorldConfig &config);

}  // namespace cfbdm::sim
