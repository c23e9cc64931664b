// The FTDI pod link: the maker's FTDI-based USB pods, reached through the FTDI driver library
// (loaded by the first enumeration) as a plain byte pipe. The pod command protocol writes whole
// framed packets through it (pod_subkind 0) and reads the acknowledge and reply bytes back.
//
// Every FTDI call's status becomes the last status; while the driver library is missing or
// incomplete every call reports status 7 and no pod is listed.
#pragma once
#include "link/device_link.h"

#include <cstdint>
#include <span>
#include <string>

namespace cfbdm::ftdi {

inline constexpr uint32_t status_not_loaded = 7;

void ftdi_load_library();    // by the first enumeration
void ftdi_unload_library();  // at unload; closes an open pod first
void ftdi_release_at_unload();  // last of all at unload: frees the link's state
bool ftdi_library_loaded();

void ftdi_enumerate();  // rebuilds the pod list
int32_t ftdi_pod_count();  // enumerates first when that has never run
std::string ftdi_pod_serial(int32_t index);       // index 1..count; empty outside
std::string ftdi_pod_description(int32_t index);  // index 1..count; empty outside

bool ftdi_open(int32_t index);
void ftdi_close();
bool ftdi_device_open();

void ftdi_reset();
uint32_t ftdi_pending();  // bytes waiting; 0 when the query fails
uint32_t ftdi_read(std::span<uint8_t> destination);   // bytes read
uint32_t ftdi_write(std::span<const uint8_t> bytes);  // bytes written
uint32_t ftdi_status();

// This link's five operations, for the pod command protocol's pod_subkind 0.
const DeviceLink &ftdi_device_link();

}  // namespace cfbdm::ftdi
