// The simulator's world descriptions: any text is a world or one ConfigError naming its key, on
// one line. A world that parses is written back as JSON that parses to the same world, and can
// be built.
#include "fuzz_support.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/world.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm::sim;
    WorldConfig config;
    try {
        config = parse_world_config(cfbdm::fuzz::as_text(data, size));
    } catch (const ConfigError &e) {
        if (std::strncmp(e.what(), "sim config: ", 12) != 0 || std::strchr(e.what(), '\n')) std::abort();
        return 0;
    }
    if (parse_world_config(world_config_json(config)) != config) std::abort();
    (void)describe_world(config);
    World world(config);
    return 0;
}
