/*
 * host_link.h - the library's few exports for the host layer (libkvhost.so),
 * beside the receiver exports of kv_api.h. Not part of the public interface:
 * they may change with the host layer, which is built with the library.
 */
#ifndef KV_HOST_LINK_H
#define KV_HOST_LINK_H

#include <stddef.h>

#include "kv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads `count` 4-byte words of the calibration table from the EEPROM of the
 * receiver of open record `index`, word k from table address `addresses[k]`,
 * into words[4k..4k+3]: a check of a cached table against the receiver
 * without reading all of it (each word is one exchange of about 8 ms). The
 * record's own table is left alone.
 *   index: 0 to 7, a started record.
 *   addresses: `count` byte addresses, each a multiple of 4 below 4096.
 *   count: 1 to 1024.
 *   words: 4 * count bytes.
 * Returns KVAPI_OK, KVAPI_ERR_DEVICE_INDEX, KVAPI_ERR_ARGUMENT (nothing sent),
 * KVAPI_ERR_LINK (record not started, or its pump gone) or KVAPI_ERR_NO_DATA
 * (a word's reply did not arrive whole).
 */
KVAPI_EXPORT int KVLINK_ReadTableWords(int index, const unsigned short *addresses, int count,
                                       unsigned char *words);

/*
 * Reads the whole calibration table of started record `index` from its
 * receiver's EEPROM (about 8 s) and applies it, as KVAPI_Initialize does: for
 * a record started with a table that turned out not to be the receiver's.
 * Bytes that do not arrive keep 0x80.
 *   index: 0 to 7, a started record.
 * Returns KVAPI_OK, KVAPI_ERR_DEVICE_INDEX or KVAPI_ERR_LINK (record not
 * started, or its pump gone: the table is then not applied).
 */
KVAPI_EXPORT int KVLINK_ReadTable(int index);

/*
 * Names the receiver that the next start of record `index` is to serve: its
 * helper process is started with that serial in its environment, as if the
 * caller's own environment named it, without touching the caller's
 * environment (other threads may read it meanwhile). An empty or null serial
 * goes back to the caller's environment.
 *   index: 0 to 7, a record not started yet.
 *   serial: up to 63 printable characters, no spaces.
 * Returns KVAPI_OK, KVAPI_ERR_DEVICE_INDEX, KVAPI_ERR_ARGUMENT (a serial with
 * spaces or control characters, or too long) or KVAPI_ALREADY_OPEN (record started).
 */
KVAPI_EXPORT int KVLINK_WantSerial(int index, const char *serial);

/* One receiver as the USB list shows it: its data and command interfaces paired. */
#define KVLINK_SERIAL_CHARS 64
#define KVLINK_DESCRIPTION_CHARS 16
typedef struct {
  char serial[KVLINK_SERIAL_CHARS];           /* the interfaces' shared serial, e.g. "10001234" */
  char description[KVLINK_DESCRIPTION_CHARS]; /* the data interface's, without its letter */
  int in_use;                                 /* 1: either interface is held by another process */
} KvLinkReceiver;

/* Results of KVLINK_ListReceivers besides a count. */
enum {
  KVLINK_ERR_NO_BUS = -200,      /* the bus KV_USB selects cannot be used */
  KVLINK_ERR_LIST_FAILED = -201  /* the bus did not list its devices */
};

/*
 * Lists the receivers on the bus that KV_USB selects (the virtual receiver
 * for "sim"), in the order of their data interfaces, without starting a pump:
 * the host layer's listing, made by the library's own copy of the USB layer.
 *   receivers: room for `max` entries; may be NULL when max is 0.
 *   max: 0 or more.
 *   generators: set to the tracking-generator entries on the bus; may be NULL.
 *   reason: a one-line reason for KVLINK_ERR_NO_BUS, cut to reason_size bytes
 *   (terminator included); may be NULL.
 * Returns the number of receivers the bus has (which may be more than max),
 * or KVAPI_ERR_ARGUMENT, KVLINK_ERR_NO_BUS, KVLINK_ERR_LIST_FAILED,
 * KVAPI_ERR_OUT_OF_MEMORY or KVAPI_ERR_INTERNAL (no entry written).
 */
KVAPI_EXPORT int KVLINK_ListReceivers(KvLinkReceiver *receivers, int max, int *generators,
                                      char *reason, size_t reason_size);

#ifdef __cplusplus
}
#endif

#endif /* KV_HOST_LINK_H */
