// The firmware update file reader: the first byte picks the encoding (even: plain, odd: strict),
// the rest is the file. Whatever it holds, the runs stored are at most 256 bytes, lie below 4 GiB,
// and hold no more bytes than half the file's.
#include "fuzz_support.h"

#include "firmware/firmware_file.h"
#include "loaders/image_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static cfbdm::fuzz::MemoryFile file;
    if (size < 1) return -1;
    const auto mode = data[0] & 1 ? cfbdm::firmware::FileMode::strict : cfbdm::firmware::FileMode::plain;
    cfbdm::firmware::read_firmware_file(file.write(cfbdm::fuzz::as_text(data + 1, size - 1)), mode);
    std::size_t bytes = 0;
    for (const auto &run : cfbdm::loaders::image_store_runs()) {
        if (run.bytes.empty() || run.bytes.size() > 256 || uint64_t{run.address} + run.bytes.size() > uint64_t{1} << 32)
            std::abort();
        bytes += run.bytes.size();
    }
    if (bytes > size / 2) std::abort();
    return 0;
}
