// The benches' S-record image: 1 MiB in S3 records of 32 data bytes from `base`, as linkers write
// them (with a header record), in a temporary file (its path; empty when it cannot be written).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string make_srec_image_file(uint32_t base) {
    char path[] = "/tmp/cfbdm-bench-image-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE *out = fdopen(fd, "w");
    constexpr uint32_t size = 1024 * 1024, per_record = 32;
    std::fprintf(out, "S00600004844521B\n");
    for (uint32_t offset = 0; offset < size; offset += per_record) {
        const uint32_t address = base + offset;
        unsigned sum = per_record + 5 + (address >> 24) + (address >> 16 & 0xFF) + (address >> 8 & 0xFF) + (address & 0xFF);
        std::fprintf(out, "S3%02X%08X", per_record + 5, address);
        for (uint32_t i = 0; i < per_record; ++i) {
            const auto b = static_cast<uint8_t>((offset + i) * 13);
            sum += b;
            std::fprintf(out, "%02X", b);
        }
        std::fprintf(out, "%02X\n", ~sum & 0xFF);
    }
    std::fprintf(out, "S70500000000FA\n");
    std::fclose(out);
    return path;
}
