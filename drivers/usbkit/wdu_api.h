/*
 * The USB kit: the outside component through which libcfbdm reaches the maker's USB devices
 * (pods, programmers, trace pods, OpenSDA adapters). The library loads it by name
 * (libzeraverozed2.so, then libtavixusbmgr.so) and binds every required function below by name; a
 * kit lacking one of them is not used at all.
 *
 * Two implementations exist: the real kit over libusb-1.0 and the simulator's stand-in, which
 * serves simulated devices.
 *
 * Devices are announced by the attach callback, on a thread of the kit, for every device matching
 * the match table while an instance (WDU_Init ... WDU_Uninit) lives; the callback answers whether
 * the caller takes the device. A device that goes away is announced by the detach callback.
 */
#ifndef CFBDM_WDU_API_H
#define CFBDM_WDU_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes (0 = success). */
#define WDU_STATUS_SUCCESS 0u
#define WDU_STATUS_INVALID_PARAMETER 0x20000001u
#define WDU_STATUS_NOT_SUPPORTED 0x20000004u
#define WDU_STATUS_SHORT_TRANSFER 0x20000005u  /* a bulk read that delivered less than asked */
#define WDU_STATUS_DEVICE_GONE 0x2000000Fu     /* the device was detached during the transfer */
#define WDU_STATUS_TIMEOUT 0x20000015u
#define WDU_STATUS_BUSY 0x20000017u
#define WDU_STATUS_IO_ERROR 0x20000025u
#define WDU_STATUS_NO_DEVICE 0x2000001Fu
#define WDU_STATUS_KIT_MISSING 0x1234BEEFu  /* reported by the library itself: no kit loaded */

typedef void *WDU_DRIVER_HANDLE;
typedef void *WDU_DEVICE_HANDLE;

typedef struct {
    uint16_t vendor_id;
    uint16_t product_id; /* 0: any product of the vendor */
} WDU_MATCH_TABLE;

/* What the attach callback learns about a device. */
typedef struct {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t release;          /* bcdDevice */
    uint8_t interface_number;  /* of the active (else the first) alternate setting; 255: none */
    uint8_t reserved;
} WDU_DEVICE_INFO;

typedef int (*WDU_ATTACH_CALLBACK)(WDU_DEVICE_HANDLE device, const WDU_DEVICE_INFO *info, void *user_data);
typedef void (*WDU_DETACH_CALLBACK)(WDU_DEVICE_HANDLE device, void *user_data);
typedef void (*WDU_POWER_CALLBACK)(WDU_DEVICE_HANDLE device, uint32_t state, void *user_data);

typedef struct {
    WDU_ATTACH_CALLBACK attach;
    WDU_DETACH_CALLBACK detach;
    WDU_POWER_CALLBACK power; /* may be null */
    void *user_data;
} WDU_EVENT_TABLE;

/* Starts an instance: from now on, matching devices are announced to `events`. */
uint32_t WDU_Init(WDU_DRIVER_HANDLE *driver, const WDU_MATCH_TABLE *match, uint32_t match_count,
                  const WDU_EVENT_TABLE *events, const char *license, uint32_t options);
/* Ends the instance: no callback runs after it returns; every device handle becomes invalid. */
void WDU_Uninit(WDU_DRIVER_HANDLE driver);
uint32_t WDU_SetInterface(WDU_DEVICE_HANDLE device, uint32_t interface_number, uint32_t alternate);
uint32_t WDU_ResetPipe(WDU_DEVICE_HANDLE device, uint32_t pipe);
/* One bulk transfer: `read` 0 writes to `pipe`, 1 reads from it. */
uint32_t WDU_TransferBulk(WDU_DEVICE_HANDLE device, uint32_t pipe, uint32_t read, uint32_t options,
                          void *buffer, uint32_t size, uint32_t *transferred, uint32_t timeout_ms);
const char *Stat2Str(uint32_t status);

/*
 * Optional, not part of the WinDriver kit: a kit that defines it and answers 1 has called the
 * attach callback for every device present before WDU_Init returns, and ends its thread within
 * WDU_Uninit. The library then does not sleep through the fixed waits it gives a kit whose thread
 * announces devices some time after WDU_Init (the simulator's stand-in defines it).
 */
int WDU_CfbdmAnnouncesAtInit(void);

/*
 * The rest of the kit's entry points. The library binds them (a kit must have them all) but does
 * not call them; the kits implement them as "not supported".
 */
uint32_t EventRegister(void);
uint32_t EventUnregister(void);
uint32_t EventAlloc(void);
uint32_t EventFree(void);
uint32_t EventDup(void);
uint32_t WDU_GetDeviceInfo(void);
uint32_t WDU_ResetDevice(void);
uint32_t WDU_Wakeup(void);
uint32_t WDU_Transfer(void);
uint32_t WDU_HaltTransfer(void);
uint32_t WDU_TransferDefaultPipe(void);
uint32_t WDU_TransferIsoch(void);
uint32_t WDU_TransferInterrupt(void);
uint32_t ThreadStart(void);
uint32_t ThreadWait(void);
uint32_t ThreadStop(void);
uint32_t OsEventCreate(void);
uint32_t OsEventClose(void);
uint32_t OsEventWait(void);
uint32_t OsEventSignal(void);
uint32_t FreeDllPtr(void);

#ifdef __cplusplus
}
#endif

/* The texts of the status codes, for Stat2Str. */
static inline const char *wdu_status_text(uint32_t status)
{
    switch (status) {
    case WDU_STATUS_SUCCESS: return "Success";
    case WDU_STATUS_INVALID_PARAMETER: return "Invalid parameter";
    case WDU_STATUS_NOT_SUPPORTED: return "Not supported";
    case WDU_STATUS_SHORT_TRANSFER: return "Short transfer";
    case WDU_STATUS_DEVICE_GONE: return "Device no longer exists";
    case WDU_STATUS_TIMEOUT: return "Time-out expired";
    case WDU_STATUS_BUSY: return "Device busy";
    case WDU_STATUS_IO_ERROR: return "Input/output error";
    case WDU_STATUS_NO_DEVICE: return "No such device";
    default: return "Unrecognized error code";
    }
}

/*
 * The unused entry points, defined once for each kit (include in one C++ file of the kit).
 */
#define WDU_DEFINE_UNSUPPORTED_ENTRY_POINTS(EXPORT)                     \
    EXPORT uint32_t EventRegister(void) { return WDU_STATUS_NOT_SUPPORTED; }   \
    EXPORT uint32_t EventUnregister(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t EventAlloc(void) { return WDU_STATUS_NOT_SUPPORTED; }      \
    EXPORT uint32_t EventFree(void) { return WDU_STATUS_NOT_SUPPORTED; }       \
    EXPORT uint32_t EventDup(void) { return WDU_STATUS_NOT_SUPPORTED; }        \
    EXPORT uint32_t WDU_GetDeviceInfo(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t WDU_ResetDevice(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t WDU_Wakeup(void) { return WDU_STATUS_NOT_SUPPORTED; }      \
    EXPORT uint32_t WDU_Transfer(void) { return WDU_STATUS_NOT_SUPPORTED; }    \
    EXPORT uint32_t WDU_HaltTransfer(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t WDU_TransferDefaultPipe(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t WDU_TransferIsoch(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t WDU_TransferInterrupt(void) { return WDU_STATUS_NOT_SUPPORTED; } \
    EXPORT uint32_t ThreadStart(void) { return WDU_STATUS_NOT_SUPPORTED; }     \
    EXPORT uint32_t ThreadWait(void) { return WDU_STATUS_NOT_SUPPORTED; }      \
    EXPORT uint32_t ThreadStop(void) { return WDU_STATUS_NOT_SUPPORTED; }      \
    EXPORT uint32_t OsEventCreate(void) { return WDU_STATUS_NOT_SUPPORTED; }   \
    EXPORT uint32_t OsEventClose(void) { return WDU_STATUS_NOT_SUPPORTED; }    \
    EXPORT uint32_t OsEventWait(void) { return WDU_STATUS_NOT_SUPPORTED; }     \
    EXPORT uint32_t OsEventSignal(void) { return WDU_STATUS_NOT_SUPPORTED; }   \
    EXPORT uint32_t FreeDllPtr(void) { return WDU_STATUS_NOT_SUPPORTED; }

#endif
