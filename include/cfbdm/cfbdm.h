/*
 * cfbdm: ColdFire Background Debug Mode interface library.
 *
 * A host debugger or flash programmer loads libcfbdm.so and calls these flat C functions to reach
 * a ColdFire target (V2/V3/V4 cores) through a parallel-port cable, a PCI card, a USB pod or a
 * stand-alone programmer.
 *
 * Conventions
 *  - No function ever throws or aborts: failures are reported through results, buss_error_value(),
 *    check_critical_error(), get_target_state(), host messages and the trace log.
 *  - Integer arguments narrower than 32 bits use only their low bits.
 *  - Texts passed in are zero-terminated; at most their first 255 characters are used.
 *  - Returned texts point into static buffers of the library that the next call of the same kind
 *    overwrites; copy them if you keep them.
 *  - Target data is big-endian: byte buffers hold the most significant byte first.
 *  - Every function may be called from any thread; calls are serialised by one process-wide
 *    recursive lock, so a long block transfer delays every other call.
 */
#ifndef CFBDM_CFBDM_H
#define CFBDM_CFBDM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CFBDM_API __attribute__((visibility("default")))
#else
#define CFBDM_API
#endif

/*
 * Host callbacks, handed to init_interface(). Null members mean "not provided".
 *
 * Layout: the fields appear in this order with natural alignment. In a 32-bit build the offsets are
 * message_output 0, settings_write 4, settings_read 8, value1..value3 20/24/28 and quiet_flag 52
 * (56 bytes in all). In a 64-bit build they are 0, 8, 16, 32/36/40 and 64 (72 bytes).
 */
typedef struct cfbdm_host_callbacks {
    /* Shows one line of text to the user; the text ends with a line feed. The result is ignored. */
    uint8_t (*message_output)(const char *text);
    /* Stores a setting in the host's configuration. */
    void (*settings_write)(const char *section, const char *key, const char *value);
    /* Reads a setting: `buffer` holds the default on entry and the answer on return. When the
     * host provides this callback, every setting is read from and written to the host. */
    void (*settings_read)(const char *section, const char *key, int32_t buffer_size, char *buffer);
    uint32_t reserved1[2];
    uint32_t value1, value2, value3; /* stored, not used */
    uint32_t reserved2[5];
    /* When set and the byte it points to is not 0, the library sends no messages to the host. */
    const uint8_t *quiet_flag;
} cfbdm_host_callbacks;

/* The cell of special_features code 0x40000011: the device index on entry, its name after. The
 * cell is as wide as a pointer (4 bytes in a 32-bit build, 8 in a 64-bit one); the index is read
 * from its first 4 bytes. */
typedef union cfbdm_device_name_query {
    uint32_t index;
    const char *name;
} cfbdm_device_name_query;

/* The record of special_features code 0x40000203: how many bytes of trace data to read, and
 * where to put them. The count is followed by a pointer-sized cell: offsets 0 and 4 in a 32-bit
 * build (8 bytes), 0 and 8 in a 64-bit build (16 bytes). */
typedef struct cfbdm_trace_read {
    uint32_t count;
    void *buffer;
} cfbdm_trace_read;

/* The record of special_features code 0x77000010: the firmware check of the open interface
 * against a folder of update files, decided as the update at connect decides it, nothing written.
 * `folder` is read; `report` is set to lines (each ending in a line feed, fields separated by
 * tabs), one per firmware role of the interface and, after it, one per file of the folder that
 * fits the role:
 *   role  NAME  INTERFACE-VERSION  VERDICT  NEWEST-FILE  ITS-VERSION  REPORTED-AFTER  NOTES  PATTERNS
 *   file  NAME  VERSION
 * NAME of a role is "Firmware" or a bootloader region ("Bootloader", "Application", ...);
 * versions are major*100 + minor in decimal, empty where there is none; VERDICT is "none" (no
 * file fits), "not-newer", "take" (the update writes NEWEST-FILE) or "tried" (it was written to
 * this interface before, which then reported REPORTED-AFTER; it is written again once the file
 * changes); NOTES is a comma list of "other-architecture" (the interface's firmware counts as 0)
 * and "forced" (the pod asks for the region whatever the versions); PATTERNS the names of the files
 * that fit the role, separated by blanks ("usbqncf_ens.???"). The text lives until the next
 * such query. Offsets 0 and 4 in a 32-bit build, 0 and 8 in a 64-bit build. */
typedef struct cfbdm_firmware_check {
    const char *folder;
    const char *report;
} cfbdm_firmware_check;

/* ---- Library, version and diagnostics ---------------------------------------------------- */

/* Version as major*100 + minor*10 + build digit (573 for 5.73.00.00). */
CFBDM_API uint16_t get_dll_version(void);
/* Version text with the project's web address. */
CFBDM_API const char *version(void);
/* Installs the host callbacks (null keeps the current ones) and loads the connection settings. */
CFBDM_API bool init_interface(const cfbdm_host_callbacks *callbacks);
/* Closes the port, the pod libraries and the trace log. First, when the connection settings ask
 * for it (USE_VORLANPRO_RELAYS and VorlanPro_poweroffonexit both 1), switches the target's power
 * off through a programmer, a trace pod or an FX pod that still answers, and waits the power-down
 * delay (VorlanPro_PowerDownDelay or Quenlo_PowerDownDelay, + 250 ms). */
CFBDM_API void close_interface(void);
/* Starts collecting trace lines for the file at `path` (written, scrambled, when closed). */
CFBDM_API void open_debug_file(const char *path);
/* Writes the collected trace lines to the open trace file and closes it. */
CFBDM_API void close_debug_file(void);
/* Returns and clears the error bits: 1 not ready, 2 bus error, 4 illegal command, 8 interface lost. */
CFBDM_API uint8_t check_critical_error(void);
/* True when the last memory, register or block operation failed. */
CFBDM_API bool buss_error_value(void);
/* Data returned by the last exchange or read. */
CFBDM_API uint32_t data_from_cpu_value(void);
/* Pod firmware version as major*100 + minor. */
CFBDM_API uint16_t get_cable_version(void);
/* Options and queries by code; `set` non-zero sets, zero gets; `data` points to the cell:
 *   0x40000002 byte    detect halts by reading CSR instead of the cable's line; always true
 *   0x40000010 uint32  (get) number of device names, 32
 *   0x40000011 cfbdm_device_name_query (get) the name of device `index` ("Invalid Device
 *                      Number" for 32 and above); the text lives until the next such query
 *   0x40000012 uint32  (get) the identified device, 29 when not identified
 *   0x40000013 byte to set (0 auto-detect, below 32; false for 32 and above) / uint32 to get:
 *                      the forced device
 *   0x40000014 byte    apply the device's set-up after identification
 *   0x40000020 byte    keep CSR halt bits for the host until the core runs again; setting it
 *                      to 0 forgets the kept bits; always true
 * Trace pod only (false on any other interface):
 *   0x40000200 uint32  (set) 1 starts a capture of the target's program flow, any other value
 *                      stops it and makes what was recorded readable from its start
 *   0x40000201 uint32  (get) bytes of trace data still to read since the last stop
 *   0x40000202 none    (set) accepted, no action
 *   0x40000203 cfbdm_trace_read (get) reads `count` bytes of trace data into `buffer`
 * Interface queries; these answer through `data` but return false:
 *   0x77000001 byte    0 for an embedded open-source pod, else 1
 *   0x77000002 byte    1 when a trace pod is attached, else 0
 * Interface firmware (after the interface was reset, reset_hardware_interface):
 *   0x77000010 cfbdm_firmware_check (get) the update files of a folder as the firmware update
 *                      of the open interface sees them; false when it runs no firmware that the
 *                      library updates, or does not answer
 * Accepted for compatibility:
 *   0x77000100 none    no action; true
 *   0x77000101 byte    writes 0; true
 * False for an unknown code, a null `data` where a cell is needed or a set of a query. */
CFBDM_API bool special_features(uint32_t code, uint8_t set, void *data);

/* ---- Ports and connection ---------------------------------------------------------------- */

/* Rebuilds the port catalogue and returns the number of parallel ports. */
CFBDM_API int32_t query_number_of_parallel_ports(void);
/* Rebuilds the port catalogue and returns the number of PCI cards. */
CFBDM_API int32_t query_number_of_brevon_ports(void);
/* Number of ports of an interface kind (1 parallel, 2 PCI card, 3 USB pod, 4 serial, ...). */
CFBDM_API int32_t get_enumerated_number_of_ports(uint32_t kind);
/* Long, human-readable description of a port given by kind and 1-based index. */
CFBDM_API const char *get_port_descriptor(uint32_t kind, uint8_t index);
/* Short description of a port: its address, serial number or network address. */
CFBDM_API const char *get_port_descriptor_short(uint32_t kind, uint8_t index);
/* Forgets the port catalogue and builds it again. */
CFBDM_API bool reenumerate_all_port_types(void);
/* Opens the port given by kind and 1-based index; true when the interface could be opened. */
CFBDM_API bool open_port(uint32_t kind, int16_t index);
/* Opens the port with the given global port number and puts its lines into the idle state. */
CFBDM_API void init_port(int32_t port_number);
/* Opens PCI card `card` (port number card + 10). */
CFBDM_API void init_brevon_port(int32_t card);
/* Uses the parallel-port registers at a raw I/O address without changing the open port. */
CFBDM_API void init_port_address(uint16_t address);
/* Closes the open port. */
CFBDM_API void close_port(void);
/* Resets and reconnects a pod or programmer. */
CFBDM_API void reset_hardware_interface(void);
/* The host's own network address, used to find programmers on the network. */
CFBDM_API void set_local_machine_ip_number(const char *address);
/* Shows the connection dialog; `result` receives the outcome. */
CFBDM_API bool show_communication_dialog(uint8_t show, int32_t unused, int32_t *result);
/* Opens the configured port and connects to the target without asking the user. */
CFBDM_API bool setup_connection_debuggerdriven(int32_t *result);
/* Saves the connection settings. */
CFBDM_API void save_connection_information_to_ini(void);
/* Loads the connection settings. */
CFBDM_API void load_connection_information_from_ini(void);

/* ---- Speeds and delays ------------------------------------------------------------------- */

/* Sets the cable's per-edge delay count and every interface's shift speed to `value`. */
CFBDM_API void set_bdm_shift_speed(uint16_t value);
/* Same as set_bdm_shift_speed. */
CFBDM_API void set_bdm_brevon_speed(uint16_t value);
/* Sets the cable's per-edge busy-loop count. */
CFBDM_API void set_io_delay_cnt_value(uint16_t value);
/* Returns the cable's per-edge busy-loop count. */
CFBDM_API uint16_t check_io_delay_cnt_value(void);
/* Extra wait in milliseconds after a target reset. */
CFBDM_API void set_reset_delay_in_ms(uint16_t milliseconds);

/* ---- Target memory ----------------------------------------------------------------------- */

CFBDM_API uint32_t read_data_long(uint32_t address);               /* Reads a long. */
CFBDM_API uint16_t read_data_word(uint32_t address);               /* Reads a word. */
CFBDM_API uint8_t read_data_byte(uint32_t address);                /* Reads a byte. */
CFBDM_API void write_data_long(uint32_t address, uint32_t value);  /* Writes a long. */
CFBDM_API void write_data_word(uint32_t address, uint16_t value);  /* Writes a word. */
CFBDM_API void write_data_byte(uint32_t address, uint8_t value);   /* Writes a byte. */
/* Reads `count` bytes with accesses of `size` (1, 2 or 4) bytes; `errors` (may be null) gets a
 * non-zero byte for every byte that could not be read. False for a bad size or null `data`. */
CFBDM_API bool get_data_block(uint32_t address, uint32_t count, uint32_t size, uint8_t *data,
                              uint8_t *errors);
/* Writes `count` bytes with accesses of `size` (1, 2 or 4) bytes; false when a write failed. */
CFBDM_API bool put_data_block(uint32_t address, uint32_t count, uint32_t size, const uint8_t *data);
/* Reads `count` bytes using long accesses. */
CFBDM_API void get_data_byte_block(uint32_t address, uint32_t count, uint8_t *data);
/* Reads `count` bytes using long accesses, with one error byte per data byte. */
CFBDM_API void get_data_byte_block_with_errors(uint32_t address, uint32_t count, uint8_t *data,
                                               uint8_t *errors);
/* Writes `count` bytes using long accesses where alignment allows. */
CFBDM_API void put_data_byte_block(uint32_t address, uint32_t count, const uint8_t *data);
/* Forces the completion of a hung target bus cycle. */
CFBDM_API void do_dsack(void);

/* ---- Registers --------------------------------------------------------------------------- */

CFBDM_API void put_data_reg(uint8_t reg, uint32_t value); /* Writes D0-D7. */
CFBDM_API uint32_t get_data_reg(uint8_t reg);             /* Reads D0-D7. */
CFBDM_API void put_add_reg(uint8_t reg, uint32_t value);  /* Writes A0-A7. */
CFBDM_API uint32_t get_add_reg(uint8_t reg);              /* Reads A0-A7. */
CFBDM_API void put_pc_value(uint32_t value);              /* Writes the program counter. */
CFBDM_API uint32_t get_pc_value(void);                    /* Reads the program counter. */
CFBDM_API void put_ccr_value(uint16_t value);             /* Writes the status register. */
CFBDM_API uint16_t get_ccr_value(void);                   /* Reads the status register. */
CFBDM_API void put_vbr_value(uint32_t value);             /* Writes the vector base register. */
CFBDM_API uint32_t get_vbr_value(void);                   /* Reads the vector base register. */
CFBDM_API uint32_t get_control(uint32_t number);          /* Reads a control register. */
CFBDM_API void put_control(uint32_t number, uint32_t value); /* Writes a control register. */
/* Reads a register by host number: 0-7 D0-D7, 8-15 A0-A7, 16 PC, 19 SR, 99 VBR,
 * 0x10000000+n control register n, 0x20000000+n debug-module register n. */
CFBDM_API bool get_register(uint32_t number, uint32_t *value);
/* Writes a register by host number (as get_register). */
CFBDM_API bool set_register(uint32_t number, uint32_t value);
/* Reads every core register: A7..A0, D7..D0, PC, VBR, SR. */
CFBDM_API void get_register_block(uint32_t *a7, uint32_t *a6, uint32_t *a5, uint32_t *a4,
                                  uint32_t *a3, uint32_t *a2, uint32_t *a1, uint32_t *a0,
                                  uint32_t *d7, uint32_t *d6, uint32_t *d5, uint32_t *d4,
                                  uint32_t *d3, uint32_t *d2, uint32_t *d1, uint32_t *d0,
                                  uint32_t *pc, uint32_t *vbr, uint32_t *sr);
/* Reads a debug-module register (0 is CSR, whose halt status bits are kept for the host). */
CFBDM_API uint32_t read_debug_module(uint8_t reg);
/* Writes a debug-module register. */
CFBDM_API void write_debug_module(uint8_t reg, uint32_t value);

/* ---- Run control ------------------------------------------------------------------------- */

/* Halts the core through the breakpoint line; true when it answers in background mode. */
CFBDM_API bool go_to_background(void);
/* Resets the target into background mode and identifies the device; true when it answers. */
CFBDM_API bool force_background_mode(void);
/* Lets the core run. */
CFBDM_API void resume(void);
/* Executes one instruction. */
CFBDM_API void single_step(void);
/* Does nothing; kept for hosts that call it around a step. */
CFBDM_API void before_step(void);
/* Does nothing; kept for hosts that call it around a step. */
CFBDM_API void after_step(void);
/* True when the core is halted. */
CFBDM_API bool test_for_freeze(void);
/* `state` gets 1 not responding, 2 running or 3 halted. */
CFBDM_API bool get_target_state(int32_t *state);

/* ---- Raw BDM and port primitives --------------------------------------------------------- */

/* Exchanges one checked BDM word; true means it failed. The response is in data_from_cpu_value. */
CFBDM_API bool data_xchng(uint16_t word, uint8_t expect_data);
/* One raw frame that forces a bus-cycle acknowledge. */
CFBDM_API void force_ta(void);
CFBDM_API uint8_t inp(int16_t port);              /* Reads an interface port register. */
CFBDM_API void outp(int16_t port, uint8_t value); /* Writes an interface port register. */

/* ---- Pod primitives ---------------------------------------------------------------------- */

CFBDM_API void send8(uint8_t value);    /* Appends a byte to the pod command packet. */
CFBDM_API void send_cmd(uint8_t value); /* Appends the last byte and sends the packet. */
CFBDM_API void recv16(void);            /* Receives one reply word into data_from_cpu_value. */
CFBDM_API bool hs_good(void);           /* True when the pod link is healthy. */

/* ---- JTAG (USB pods only) ---------------------------------------------------------------- */

/* Clocks `count` (at most 16) TCK cycles with the given TMS and TDI bits; TDO in data_from_cpu. */
CFBDM_API void jtag_data_xchng16(uint16_t tms, uint16_t tdi, uint8_t count);
/* Loads a 4-bit JTAG instruction. */
CFBDM_API void send_jtagc_inst(uint8_t instruction);
/* Reads a 32-bit JTAG data register. */
CFBDM_API uint32_t jtag_receive_32_data(void);

/* ---- Target image loading ---------------------------------------------------------------- */

/* Writes a raw binary file to target memory at `address`; false when it cannot be read. */
CFBDM_API bool load_bin_file(const char *path, uint32_t address);
/* Writes a Motorola S-record file to target memory, each record at its address + `offset`;
 * false when it cannot be read or a record is malformed (records before it are written). */
CFBDM_API bool load_srec_file(const char *path, uint32_t offset);

/* ---- Kept for compatibility: these do nothing ------------------------------------------- */
/* Target power is not switched through these: the library switches a programmer's or FX pod's
 * target power off only when the interface is closed and the connection settings ask for it
 * (USE_VORLANPRO_RELAYS and VorlanPro_poweroffonexit, see close_interface). */

CFBDM_API void set_vorlanpromax_power_options_during_reset(void);
CFBDM_API void vorlanpromax_turn_power_off(void);
CFBDM_API void vorlanpromax_turn_power_on(void);
CFBDM_API void drive_bgnd_low(void);
CFBDM_API void drive_bgnd_tristate(void);
CFBDM_API uint32_t do_sync_return_frequency(void); /* Always 0. */

#ifdef __cplusplus
}
#endif

#endif /* CFBDM_CFBDM_H */
