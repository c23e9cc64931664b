/*
 * The open-source pod driver library: the outside component through which libcfbdm reaches
 * embedded open-source debug pods (OSBDM / OSJTAG on evaluation boards). The library loads it by
 * name (libtavixosbdmv1.so) once libusb-0.1 is present, and binds the twenty functions below by
 * name; a library lacking one of them is not used at all.
 *
 * Every function returns a result byte, 0 for success, unless its comment says otherwise. Only the
 * simulator's stand-in exists in this project; the real library is someone else's.
 */
#ifndef CFBDM_OSBDM_API_H
#define CFBDM_OSBDM_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exchange buffer of osbdm_get_version: bytes 2-9 receive the eight version fields. */
#define OSBDM_VERSION_BUFFER_SIZE 66

#define CFBDM_OSBDM_FUNCTIONS(X)                                                                  \
    X(uint32_t, osbdm_DLL_VERSION, (void))            /* the library's version number */          \
    X(uint8_t, osbdm_open, (uint8_t index))           /* index in the list of osbdm_init, from 0 */ \
    X(uint8_t, osbdm_close, (void))                   /* whatever is open, boot-loader too */     \
    X(uint8_t, osbdm_init, (void))                    /* the number of pods; refreshes the list */ \
    X(uint8_t, osbdm_init_hardware, (void))                                                       \
    /* command code; in: parameter count, out: reply byte count; in: parameters, out: reply */     \
    X(uint8_t, osbdmAPI_exchange_special_feature_command, (uint8_t code, uint32_t *length, uint8_t *data)) \
    X(uint8_t, osbdm_get_version, (uint8_t *buffer))                                              \
    X(uint8_t, osbdm_set_speed, (uint32_t khz))                                                   \
    X(uint8_t, osbdm_get_speed, (uint32_t *khz))                                                  \
    X(uint8_t, osbdm_target_reset, (uint8_t mode))                                                \
    X(uint8_t, osbdm_target_halt, (void))                                                         \
    X(uint8_t, osbdm_target_go, (void))                                                           \
    X(uint8_t, osbdm_target_step, (void))                                                         \
    X(uint8_t, osbdm_bootloader_open_device, (uint8_t which))                                     \
    X(uint8_t, osbdm_bootloader_erase_flash_block, (uint32_t first, uint32_t second))             \
    X(uint8_t, osbdm_bootloader_program_flash_block, (uint32_t first, uint32_t second, uint8_t *data)) \
    X(uint8_t, osbdm_bootloader_verify_flash_block, (uint32_t first, uint32_t second, uint8_t *data)) \
    /* memory type, access width in bits (8, 16, 32), address, data, byte count */                \
    X(uint8_t, osbdm_write_block, (uint8_t type, uint8_t width, uint32_t address, uint8_t *data, uint32_t count)) \
    X(uint8_t, osbdm_read_block, (uint8_t type, uint8_t width, uint32_t address, uint8_t *data, uint32_t count)) \
    X(uint8_t, osbdm_write_fill, (uint8_t type, uint8_t width, uint32_t address, uint8_t *data, uint32_t count))

#define CFBDM_OSBDM_DECLARE(result, name, parameters) result name parameters;
CFBDM_OSBDM_FUNCTIONS(CFBDM_OSBDM_DECLARE)
#undef CFBDM_OSBDM_DECLARE

#ifdef __cplusplus
}
#endif

#endif
