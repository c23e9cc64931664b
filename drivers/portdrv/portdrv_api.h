/*
 * The port driver: the outside component through which libcfbdm reaches parallel-port registers
 * and PCI BDM cards. The library loads it by name (libtavixdrv.so) and binds every function below
 * by name; a driver lacking one of them is not used at all.
 *
 * Two implementations exist: the real Linux driver (parallel ports through ioperm/inb/outb, no PCI
 * card) and the simulator's stand-in (simulated cables and cards with targets behind them).
 */
#ifndef CFBDM_PORTDRV_API_H
#define CFBDM_PORTDRV_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver status codes. */
#define PORTDRV_OK 1
#define PORTDRV_REQUEST_FAILED 33 /* a request to an open instance failed */
#define PORTDRV_CONTROL_FAILED 36 /* the control request failed */
#define PORTDRV_NOT_AVAILABLE 38  /* no instance open */
#define PORTDRV_CANNOT_OPEN 39    /* the instance does not exist */

#define PORTDRV_ABI_VERSION 1

typedef struct portdrv_instance portdrv_instance;

/* PORTDRV_ABI_VERSION of the driver; the library refuses a driver built for another one. */
uint32_t portdrv_abi_version(void);

/* Opens driver instance n (1-6; instance n serves PCI card n). PORTDRV_OK or PORTDRV_CANNOT_OPEN. */
int32_t portdrv_open_instance(uint32_t n, portdrv_instance **instance);
void portdrv_close_instance(portdrv_instance *instance);

/* The control request sent once after opening instance 1. PORTDRV_OK or PORTDRV_CONTROL_FAILED. */
int32_t portdrv_control_request(portdrv_instance *instance);

/* Base addresses of LPT1-LPT3 as the firmware reported them (0 = none). PORTDRV_OK or
 * PORTDRV_REQUEST_FAILED. */
int32_t portdrv_bios_lpt_table(portdrv_instance *instance, uint16_t table[3]);

/* The four register regions of the instance's PCI card, as non-zero 32-bit region values
 * (zero when the card has no such region). PORTDRV_OK or PORTDRV_REQUEST_FAILED. */
int32_t portdrv_map_card_regions(portdrv_instance *instance, uint32_t regions[4]);

/* One 32-bit register of a mapped region. */
uint32_t portdrv_region_read(uint32_t region);
void portdrv_region_write(uint32_t region, uint32_t value);

/* The parallel ports the operating system knows: writes up to `max` base addresses in LPT order
 * (bases[n-1] is LPTn, 0 where there is none) and returns how many entries it wrote. */
int32_t portdrv_list_parallel_ports(uint16_t *bases, int32_t max);

/* Grants this process access to `count` I/O ports from `base`. 0 on success, else an errno value
 * (EPERM when the process lacks the right to do port I/O). */
int32_t portdrv_enable_port_io(uint16_t base, uint16_t count);

/* Byte-wide port input and output; only after access was granted. */
uint8_t portdrv_inb(uint16_t port);
void portdrv_outb(uint16_t port, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif /* CFBDM_PORTDRV_API_H */
