/*
 * The FTDI driver library: the outside component through which libcfbdm reaches the maker's
 * FTDI-based USB pods. The library loads it by name (libtavixusbv1.so) and binds every function
 * below by name; a library lacking one of them is not used at all.
 *
 * The functions follow the D2XX conventions: every call returns a status (FT_OK = 0), handles are
 * opaque, counts are 32-bit. Two implementations exist: the real one over libftdi1 and the
 * simulator's stand-in, which serves simulated FTDI pods.
 */
#ifndef CFBDM_FTD2XX_API_H
#define CFBDM_FTD2XX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t FT_STATUS;
typedef void *FT_HANDLE;

#define FT_OK 0u
#define FT_INVALID_HANDLE 1u
#define FT_DEVICE_NOT_FOUND 2u
#define FT_DEVICE_NOT_OPENED 3u
#define FT_IO_ERROR 4u
#define FT_INSUFFICIENT_RESOURCES 5u
#define FT_INVALID_PARAMETER 6u
#define FT_INVALID_BAUD_RATE 7u /* also what libcfbdm reports for every call while no library is loaded */
#define FT_EEPROM_READ_FAILED 11u
#define FT_EEPROM_WRITE_FAILED 12u
#define FT_EEPROM_NOT_PRESENT 14u
#define FT_INVALID_ARGS 16u
#define FT_NOT_SUPPORTED 17u
#define FT_OTHER_ERROR 18u

/* FT_ListDevices flags. */
#define FT_LIST_NUMBER_ONLY 0x80000000u /* arg1: uint32_t *count */
#define FT_LIST_BY_INDEX 0x40000000u    /* arg1: the index as a pointer-sized integer, arg2: char[64] */
#define FT_LIST_ALL 0x20000000u         /* not supported */
/* What to list or to open by (FT_ListDevices, FT_OpenEx). */
#define FT_OPEN_BY_SERIAL_NUMBER 1u
#define FT_OPEN_BY_DESCRIPTION 2u

/* FT_Purge mask. */
#define FT_PURGE_RX 1u
#define FT_PURGE_TX 2u

/* Texts of FT_ListDevices, with their terminating zero. */
#define FT_LIST_TEXT_SIZE 64

/* FT_EE_Read and FT_EE_Program: the EEPROM's identity texts. The buffers are the caller's. */
typedef struct {
    uint32_t signature1; /* 0x00000000 */
    uint32_t signature2; /* 0xFFFFFFFF */
    uint32_t version;
    uint16_t vendor_id;
    uint16_t product_id;
    char *manufacturer;
    char *manufacturer_id;
    char *description;
    char *serial_number;
    uint16_t max_power; /* mA */
} FT_PROGRAM_DATA;

#define CFBDM_FTD2XX_FUNCTIONS(X)                                                                   \
    X(FT_Open, (int device_number, FT_HANDLE *handle))                                             \
    X(FT_OpenEx, (void *argument, uint32_t flags, FT_HANDLE *handle))                              \
    X(FT_Close, (FT_HANDLE handle))                                                                \
    X(FT_Read, (FT_HANDLE handle, void *buffer, uint32_t to_read, uint32_t *returned))             \
    X(FT_Write, (FT_HANDLE handle, void *buffer, uint32_t to_write, uint32_t *written))            \
    X(FT_SetBaudRate, (FT_HANDLE handle, uint32_t baud))                                           \
    X(FT_SetDataCharacteristics, (FT_HANDLE handle, uint8_t bits, uint8_t stop_bits, uint8_t parity)) \
    X(FT_SetFlowControl, (FT_HANDLE handle, uint16_t mode, uint8_t xon, uint8_t xoff))              \
    X(FT_ResetDevice, (FT_HANDLE handle))                                                          \
    X(FT_SetDtr, (FT_HANDLE handle))                                                               \
    X(FT_ClrDtr, (FT_HANDLE handle))                                                               \
    X(FT_SetRts, (FT_HANDLE handle))                                                               \
    X(FT_ClrRts, (FT_HANDLE handle))                                                               \
    X(FT_GetModemStatus, (FT_HANDLE handle, uint32_t *status))                                     \
    X(FT_SetChars, (FT_HANDLE handle, uint8_t event, uint8_t event_on, uint8_t error, uint8_t error_on)) \
    X(FT_Purge, (FT_HANDLE handle, uint32_t mask))                                                 \
    X(FT_SetTimeouts, (FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms))                     \
    X(FT_GetQueueStatus, (FT_HANDLE handle, uint32_t *rx_bytes))                                   \
    X(FT_ListDevices, (void *argument1, void *argument2, uint32_t flags))                          \
    X(FT_EE_UARead, (FT_HANDLE handle, uint8_t *data, uint32_t length, uint32_t *read))            \
    X(FT_EE_UAWrite, (FT_HANDLE handle, uint8_t *data, uint32_t length))                           \
    X(FT_EE_Program, (FT_HANDLE handle, FT_PROGRAM_DATA *data))                                    \
    X(FT_EE_Read, (FT_HANDLE handle, FT_PROGRAM_DATA *data))                                       \
    X(FT_SetLatencyTimer, (FT_HANDLE handle, uint8_t ms))

#define CFBDM_FTD2XX_DECLARE(name, parameters) FT_STATUS name parameters;
CFBDM_FTD2XX_FUNCTIONS(CFBDM_FTD2XX_DECLARE)
#undef CFBDM_FTD2XX_DECLARE

#ifdef __cplusplus
}
#endif

#endif
