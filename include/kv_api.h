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

/* ---- Devices and start-up ---------------------------------------------- */

/*
 * Makes record `index` the current record. Nothing is sent to any receiver.
 *   index: 0 to 7.
 * Returns KVAPI_OK, or KVAPI_ERR_DEVICE_INDEX (the current record is unchanged).
 */
KVAPI_EXPORT int KVAPI_SelectDevice(int index);

/*
 * Starts record 0 and makes it current: ends stale pumps of this user and
 * runtime folder, starts KVDATAPUMP, resets the receiver, reads its serial
 * number, asks for a tracking generator and reads its calibration table
 * (about 8 s in all).
 * Returns KVAPI_OK, KVAPI_ALREADY_OPEN (nothing done) or KVAPI_ERR_LINK (no
 * pump, no pipe, or no receiver behind it).
 */
KVAPI_EXPORT int KVAPI_Initialize(void);

/*
 * Starts the next record (0 on the first call, then 1, 2, ...) and makes it
 * current; only record 0 ends stale pumps and asks for a tracking generator.
 * Returns as KVAPI_Initialize, or KVAPI_ERR_DEVICE_INDEX once eight are started.
 */
KVAPI_EXPORT int KVAPI_InitializeNext(void);

/*
 * Starts record `index` with the caller's calibration table instead of the
 * receiver's, and makes it current.
 *   calTable: 4096 bytes, copied before the start is attempted.
 *   index: 0 to 7.
 * Returns KVAPI_OK, KVAPI_ALREADY_OPEN (record already open: its table is
 * kept), KVAPI_ERR_LINK or KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_InitializeEx(const unsigned char *calTable, int index);

/*
 * Makes the current record's pump cycle the receiver's USB port and reopen it,
 * and stops any capture loop; takes about 2.5 s.
 * Returns KVAPI_OK, or KVAPI_ERR_LINK when the record's link is not open.
 */
KVAPI_EXPORT int KVAPI_CyclePort(void);

/*
 * Ends the current record's pump (it cycles the receiver's USB port and exits)
 * and closes the pipe. The record cannot be started again while the library
 * stays loaded; later calls on it return KVAPI_ERR_LINK.
 * Returns nonzero when the pipe was closed, 0 when there was none to close.
 */
KVAPI_EXPORT int KVAPI_CyclePowerOnExit(void);

/* ---- Identity and calibration ------------------------------------------- */

/*
 * The receiver's serial number. Before any record is started it is read from
 * the USB bus directly: the first receiver's, 0 when none is a receiver, and
 * KVAPI_ERR_NO_DEVICES when fewer than two USB interfaces are listed. After a
 * start: the current record's serial number.
 */
KVAPI_EXPORT int KVAPI_GetSerNum(void);

/*
 * Copies record `index`'s 4096-byte calibration table to `dest` and makes the
 * record current.
 *   dest: 4096 bytes.  index: 0 to 7.
 * Returns KVAPI_OK or KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_CopyCalTable(unsigned char *dest, int index);

/*
 * Writes a 4096-byte calibration table to the current receiver's EEPROM
 * (about 6.5 s). It takes effect at the receiver's next start. Does nothing
 * when the current record's link is not open.
 */
KVAPI_EXPORT void KVAPI_WriteCalTable(const unsigned char *table);

/*
 * The current receiver's temperature in degrees Celsius (1/16 degree
 * resolution), or 0.0 when the record is not started or its link is closed.
 */
KVAPI_EXPORT float KVAPI_GetTemperature(void);

/*
 * Loads temperature-correction tables for the current record from `path`, a
 * file of exactly 458,368 bytes (16 records of little-endian doubles).
 * Returns 1 when loaded; 0 when the record is not started or the file is
 * missing, unreadable or of another size (the tables are then unchanged).
 */
KVAPI_EXPORT int KVAPI_LoadTemperatureCorrections(const char *path);

/* ---- Streaming ------------------------------------------------------------ */

/*
 * Starts continuous I/Q streaming on a record (device-index rule). Between
 * start and stop send nothing else to that record.
 * Returns KVAPI_OK, KVAPI_ERR_LINK or KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_StartStreamingData(int device);

/*
 * Takes the next packet of 4096 I/Q pairs of a stream.
 *   I, Q: 4096 ints each; raw 16-bit values (full scale +-32768).
 *   device: device-index rule.
 * Returns KVAPI_OK; KVAPI_ERR_PACKET_INCOMPLETE when no whole packet came
 * within 250 ms (I and Q are then not written); KVAPI_ERR_LINK;
 * KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_GetStreamingPacket(int *I, int *Q, int device);

/*
 * Stops a stream or a capture loop on a record (device-index rule) and empties
 * the pipe; the next request is served normally.
 * Returns KVAPI_OK, KVAPI_ERR_LINK or KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_StopStreamingData(int device);

#ifdef __cplusplus
}
#endif

#endif /* KV_API_H */
