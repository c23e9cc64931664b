// The binary loader (load_bin_file) and its write-combining stage: the first four bytes are the
// load address, the rest is the file, which must land byte for byte (wrapping at 4 GiB), with the
// even byte in front of an odd start kept as the target had it.
#include "fuzz_support.h"
#include "pod_target.h"

#include "bdm/image_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static cfbdm::fuzz::PodTarget target;
    static cfbdm::fuzz::MemoryFile file;
    if (size < 4) return -1;
    const uint32_t address = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    const std::size_t length = size - 4;
    target.reset();
    if (!cfbdm::bdm::load_bin_file(file.write(cfbdm::fuzz::as_text(data + 4, length)), address)) std::abort();
    auto &pod = target.pod;
    for (std::size_t i = 0; i < length; ++i)
        if (pod.peek(address + static_cast<uint32_t>(i)) != data[4 + i]) std::abort();
    // Nothing else written: the bytes above, and the even byte before an odd start as it was.
    const std::size_t extra = length > 0 && (address & 1) ? 1 : 0;
    if (pod.memory.size() > std::min<std::size_t>(length + extra, std::size_t{1} << 32)) std::abort();
    if (extra && pod.peek(address - 1) != cfbdm::test::FakePod::pattern(address - 1)) std::abort();
    return 0;
}
