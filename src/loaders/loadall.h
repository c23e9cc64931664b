// The object file loader: it detects a file's format over its table of readers and puts the
// file's object bytes into the image store (pods/image_store.h) as runs with their start
// addresses. The readers take files from anywhere: every record is checked, nothing is read past
// its line, and an error names the file and, where one is at fault, the line.
#pragma once
#include <string>
#include <string_view>

namespace cfbdm::loaders {

// Fills the reader table (at load; the loader refuses to work before) and empties it (at unload).
void install_readers();
void remove_readers();

// Reads the file's object bytes into a cleared image store. False, with the failure reported to
// the host (except a reader that cannot open a file it accepted), when the format is unknown or a
// record is bad; the runs read before a bad record stay in the store.
bool load_object_file(const std::string &file_name);

// After a load: the reader that detection chose ("S-RECORD/Tavix-MAP", "Intel Hexadecimal"),
// empty when none did; the blocks and bytes stored; the last error text.
std::string_view detected_reader_name();
uint32_t loaded_records();
uint32_t loaded_bytes();
std::string_view load_error_text();

}  // namespace cfbdm::loaders
