/*
 * Maps a device index to its display name through a fixed table of 32 names, index 0 being
 * autodetect, and gives a fallback name for anything past the table.
 */
#include "bdm/devices.h"

#include <array>

namespace cfbdm::bdm {
namespace {

constexpr std::array<std::string_view, device_count> names = {
    "Autodetect (default)", "5206",      "5206e",         "5207_08",      "5211_12_13",
    "5214_16",              "521xx_5221x", "5222x",       "5223x",        "5225x",
    "5227x",                "5232_33_34_35", "5249",      "5250",         "5251",
    "5253",                 "5270_71",   "5272",          "5275_4_L",     "5280_81_82",
    "5301x",                "5307",      "5327_28_89",    "537x_L",       "5407",
    "5441x",                "5445x",     "547x",          "548x",         "Generic 52xx",
    "Generic 53xx",         "Generic 54xx"};

}  // namespace

std::string_view device_name(uint32_t index) {
    // The check covers every uint32_t value, so an index from state or from a host never reads
    // past the table.
    return index < names.size() ? names[index] : "No Such Device";
}

}  // namespace cfbdm::bdm
