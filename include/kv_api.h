/*
 * kv_api.h - the public interface of libKV_API.so.
 *
 * The library drives up to eight USB spectrum-analyser receivers. Each receiver
 * is served by one helper process, KVDATAPUMP, which the library starts from its
 * own folder. Frequencies are in Hz, levels in dBm, attenuation in dB unless a
 * function says otherwise.
 *
 * Device records: the library holds eight records, indexes 0 to 7. Most
 * functions act on the current record, which KVAPI_SelectDevice and the
 * initialize functions set. Functions with a trailing `device` argument follow
 * the device-index rule: a negative index means the current record, 0 to 7
 * that record for this call only (the current record is not changed), and any
 * other index is rejected with KVAPI_ERR_DEVICE_INDEX.
 *
 * Threads: the library starts no threads and takes no locks. Make one call at a
 * time per library.
 */
#ifndef KV_API_H
#define KV_API_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KVAPI_BUILDING_LIBRARY)
#define KVAPI_EXPORT __attribute__((visibility("default")))
#else
#define KVAPI_EXPORT
#endif

/* Result codes. */
enum {
  KVAPI_OK = 0,                    /* success */
  KVAPI_ALREADY_OPEN = 1,          /* initialize on a record whose link is already open: nothing done */
  KVAPI_ERR_NO_DEVICES = 100,      /* fewer than two USB interfaces found */
  KVAPI_ERR_PACKET_INCOMPLETE = 104, /* a stream packet did not arrive complete */
  KVAPI_ERR_LINK = 105,            /* the pump did not start, its pipe did not open, the link is
                                      not open, or no record has been selected yet */
  KVAPI_ERR_NO_DATA = 106,         /* a data block did not arrive */
  KVAPI_ERR_NO_TG = 110,           /* no tracking generator */
  KVAPI_ERR_ILLEGAL_MODE = 200,    /* illegal decimation, clock mode or other setting */
  KVAPI_ERR_NO_EXT_REF = 201,      /* the external 10 MHz reference is not available */
  KVAPI_ERR_DEVICE_INDEX = -100    /* a device index outside 0..7 */
};

/* Number of device records. */
#define KVAPI_MAX_DEVICES 8

/*
 * Makes record `index` the current record. Nothing is sent to any receiver.
 *   index: 0 to 7.
 * Returns KVAPI_OK, or KVAPI_ERR_DEVICE_INDEX (the current record is unchanged).
 */
KVAPI_EXPORT int KVAPI_SelectDevice(int index);

#ifdef __cplusplus
}
#endif

#endif /* KV_API_H */
