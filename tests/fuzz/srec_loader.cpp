// The S-record loader (load_srec_file): any file, any offset. The first four bytes are the
// offset, the rest is the file. Whatever the file holds, the load ends with nothing left staged.
#include "fuzz_support.h"
#include "pod_target.h"

#include "bdm/image_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static cfbdm::fuzz::PodTarget target;
    static cfbdm::fuzz::MemoryFile file;
    if (size < 4) return -1;
    const uint32_t offset = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    target.reset();
    cfbdm::bdm::load_srec_file(file.write(cfbdm::fuzz::as_text(data + 4, size - 4)), offset);
    if (cfbdm::library_state.stage_count != 0 || cfbdm::library_state.expected_address != -1) std::abort();
    return 0;
}
