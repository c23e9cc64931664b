// The per-user store: ports the library cannot find by itself, remembered for the user (parallel
// ports by I/O address, network devices by IPv4 address, the network card used for discovery).
//
// It stands where the maker's tools keep these on Windows (current user, Software\Tavix\<key>):
// a folder $XDG_CONFIG_HOME/tavix (default ~/.config/tavix) with one small file per key
// ("Parallel Port" -> parallel-port, "Ethernet IP" -> ethernet-ip, "NetworkCardIP" ->
// networkcardip). Each file holds the key's named values in order, one a line, like a .reg file:
//
//     ; HKEY_CURRENT_USER\Software\Tavix\Ethernet IP
//     "virtualip1"="10.0.0.5"
//     "virtuallpt1"=dword:00000378
//
// Names and texts are quoted, with \\, \", \n, \r, \t and \xHH escapes, so no value can break a
// line. Names match without regard to letter case; when a file edited by hand holds a name twice,
// the first value counts and a rewrite turns the later ones into comments. Every operation reads the file, does its work
// and, when it changes something, replaces the file at once (temporary file, flushed, renamed);
// a failed operation leaves the store as it was. Reads of a missing key never create it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cfbdm::user_store {

// The store's folder; empty when the user has no home folder.
std::string store_dir();
// The file holding a key.
std::string key_file(std::string_view key_path);

// Parallel Port: virtuallpt<slot> (DWORD), the I/O base address of LPT<slot>; 0 = none.
int32_t read_lpt_address(uint16_t slot);                 // 0 when missing; never creates the key
void write_lpt_address(uint16_t slot, int32_t address);  // creates the key if missing

// Ethernet IP: virtualip1 ... virtualipN (strings) without gaps, the addresses typed by the user.
int32_t count_network_addresses();                 // creates the key if missing
std::string read_network_address(int32_t position);  // empty when missing; never creates the key
void add_network_address(std::string_view address);     // nothing when already listed
void remove_network_address(std::string_view address);  // and renumbers the rest from 1

// NetworkCardIP: ip (string), the local address network discovery binds to.
void write_network_card_address(std::string_view address);
std::string read_network_card_address();  // empty when missing; creates the key if missing

}  // namespace cfbdm::user_store
