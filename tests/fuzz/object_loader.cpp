// The object file loader (S-record and Intel hex readers): any file. Whatever it holds, every run
// stored lies below 4 GiB, and the store never holds more bytes than half the file's characters.
#include "fuzz_support.h"

#include "loaders/image_store.h"
#include "loaders/loadall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static cfbdm::fuzz::MemoryFile file;
    cfbdm::loaders::image_store_clear();  // a file no reader takes leaves the store as it was
    cfbdm::loaders::load_object_file(file.write(cfbdm::fuzz::as_text(data, size)));
    std::size_t bytes = 0;
    for (const auto &run : cfbdm::loaders::image_store_runs()) {
        if (run.bytes.empty() || uint64_t{run.address} + run.bytes.size() > uint64_t{1} << 32) std::abort();
        bytes += run.bytes.size();
    }
    if (bytes != cfbdm::loaders::image_store_bytes() || bytes > size / 2) std::abort();
    return 0;
}
