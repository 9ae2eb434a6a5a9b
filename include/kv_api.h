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
  KVAPI_ERR_PACKET_LOST = 107,     /* stream data were lost before this packet (the host read
                                      too slowly); the packet itself is whole and valid */
  KVAPI_ERR_NO_TG = 110,           /* no tracking generator */
  KVAPI_ERR_ILLEGAL_MODE = 200,    /* illegal decimation, clock mode or other setting */
  KVAPI_ERR_NO_EXT_REF = 201,      /* the external 10 MHz reference is not available */
  KVAPI_ERR_DEVICE_INDEX = -100,   /* a device index outside 0..7 */
  KVAPI_ERR_FREQUENCY = -101       /* a frequency that is not finite, or that the LO cannot
                                      reach in the record's mixer band */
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
 * resolution), or 0.0 when the record is not started, its link is closed or
 * the receiver did not answer within 2.5 s.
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
 * Starts continuous I/Q streaming on a record (device-index rule) and reads the
 * receiver's stream header (waiting up to 2 s for it). Between start and stop
 * send nothing else to that record.
 * Returns KVAPI_OK; KVAPI_ERR_PACKET_INCOMPLETE when the stream header did not
 * come or was wrong (the stream is then stopped again and the pipe emptied);
 * KVAPI_ERR_LINK; KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_StartStreamingData(int device);

/*
 * Takes the next packet of 4096 I/Q pairs of a stream. Packets that return
 * KVAPI_OK follow each other without a gap: pair 0 of one is the pair after
 * pair 4095 of the one before.
 *   I, Q: 4096 ints each; raw 16-bit values (full scale +-32768).
 *   device: device-index rule.
 * Returns KVAPI_OK; KVAPI_ERR_PACKET_LOST for the first packet after a gap:
 * the receiver had to drop data because the host did not take packets as fast
 * as they came (about 114 per second at decimation 1; the pipe and the
 * receiver hold about 1 s). I and Q then hold that packet, whole and valid,
 * but it does not continue the one before (whole packets were lost, at least
 * one). KVAPI_ERR_PACKET_INCOMPLETE when no whole packet came within 250 ms
 * (I and Q are then not written); KVAPI_ERR_LINK (at once when the pump has
 * gone); KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_GetStreamingPacket(int *I, int *Q, int device);

/*
 * Stops a stream or a capture loop on a record (device-index rule) and empties
 * the pipe; the next request is served normally.
 * Returns KVAPI_OK, KVAPI_ERR_LINK or KVAPI_ERR_DEVICE_INDEX.
 */
KVAPI_EXPORT int KVAPI_StopStreamingData(int device);

/* ---- Clocks and LO ------------------------------------------------------- */

/*
 * Resolution bandwidth of an FFT, 1638400 / decimation / fftLength, in Hz.
 * Reads no record.
 *   fftLength: FFT points, > 0.  decimation: 1 to 16.
 * Returns the bandwidth in Hz; a zero argument gives infinity.
 */
KVAPI_EXPORT double KVAPI_GetRBW(int fftLength, int decimation);

/*
 * Sets the current record's oscillator ratio, which scales every clock and
 * planned frequency from the next calculation on; nothing is sent. The
 * library plans frequency x ratio, so a reference running at (1 + e) times
 * its nominal 10 MHz wants ratio 1 / (1 + e). The start-up sets it from the
 * receiver's calibration.
 *   ratio: finite and > 0 (about 1); any other value, or no current record,
 *          leaves the ratio unchanged.
 */
KVAPI_EXPORT void KVAPI_SetOscRatio(double ratio);

/*
 * Phase increment per I/Q sample that removes the residual LO error of the
 * last tuning at the current record's sample rate.
 * Returns radians per sample: 0.0 before any tuning, positive when the LO
 * landed below the frequency wanted.
 */
KVAPI_EXPORT double KVAPI_GetPhaseStep(void);

/*
 * Tunes a record's LO to a frequency and reports the frequency reached.
 *   frequency: in: the RF to tune to, Hz (finite; the LO must be one the
 *              record's mixer band can produce: the direct band from about
 *              6.5 MHz up in IF path 0, the divided band below about 264 MHz);
 *              out: the RF the LO reached, Hz, unchanged on failure.
 *   alternate: 0 tunes the primary (high-side) setting, nonzero the alternate
 *              one (low-side; high-side below 20 MHz).
 *   device: device-index rule.
 * Returns KVAPI_OK; KVAPI_ERR_FREQUENCY (frequency null, not finite, or out of
 * the band's reach: nothing sent); KVAPI_ERR_DEVICE_INDEX; KVAPI_ERR_LINK when
 * device is negative and no record is current. A record without an open link
 * is sent nothing but the frequency is still planned and reported.
 */
KVAPI_EXPORT int KVAPI_SetupLO(double *frequency, int alternate, int device);

/* ---- Front end and configuration ------------------------------------------- */

/*
 * Sets the current receiver's attenuator, rounded to the nearest 5 dB step
 * (halves upward).
 *   attenuation: dB, -2.5 <= attenuation < 17.5 (rounds to 0, 5, 10 or 15).
 * Returns KVAPI_OK; KVAPI_ERR_ILLEGAL_MODE when it rounds outside 0 to 15 dB
 * or is not finite (nothing sent or changed); KVAPI_ERR_LINK when the record's
 * link is not open or no record is current.
 */
KVAPI_EXPORT int KVAPI_SetAttenuator(double attenuation);

/*
 * Switches the current receiver's preamplifier. Ignored until the record's
 * start-up has finished.
 *   state: 0 off, nonzero on (its low byte is sent).
 */
KVAPI_EXPORT void KVAPI_SetPreamp(int state);

/*
 * Returns 1 when the current record's start-up has finished (the preamplifier
 * can be used), else 0.
 */
KVAPI_EXPORT int KVAPI_IsPreampAvailable(void);

/*
 * Switches the current receiver to an external 10 MHz reference (sample clock
 * family 468750 Hz) when it reports one; takes 250 ms when it switches.
 * Returns KVAPI_OK when the external reference is in use afterwards;
 * KVAPI_ERR_NO_EXT_REF when there is none (nothing changed); KVAPI_ERR_LINK
 * when no record is current.
 */
KVAPI_EXPORT int KVAPI_SelectExt10MHz(void);

/*
 * Sets the current receiver's sync/trigger mode.
 *   mode: 0 free running, 2 step sync with a tracking generator; other values
 *         are passed to the receiver; only the low byte is sent.
 */
KVAPI_EXPORT void KVAPI_SyncTriggerMode(int mode);

/*
 * Puts the current receiver's signal path into a known state. Attenuation,
 * LO band and sensitivity are always sent; IF path, decimation and clock
 * family only when they differ from what was last sent. A clock-family
 * change takes about 1 s.
 *   attenuation: dB, rounds to the nearest 5 dB step within 0 to 15.
 *   mixerBand: 0 divided band (below about 264 MHz), nonzero direct band.
 *   sensitivity: 0 reduced gain, 1 nominal, any other value raised gain.
 *   decimation: 1 to 16.
 *   ifPath: 0 (about 10.69 MHz IF) or 1 (6 x the sample clock).
 *   clockMode: 0 (486111.111 Hz sample clock) or 1 (468750 Hz).
 * Returns KVAPI_OK; KVAPI_ERR_ILLEGAL_MODE for an argument outside these
 * ranges (tested first: nothing sent or changed); KVAPI_ERR_LINK when the
 * record's link is not open or no record is current.
 */
KVAPI_EXPORT int KVAPI_Configure(double attenuation, int mixerBand, int sensitivity,
                                 int decimation, int ifPath, int clockMode);

/*
 * As KVAPI_Configure, but sends each setting only when it differs from what
 * was last sent (the attenuation when it differs by more than 1 dB), so it
 * can be called before every measurement. Arguments and results as
 * KVAPI_Configure.
 */
KVAPI_EXPORT int KVAPI_ConfigureFast(double attenuation, int mixerBand, int sensitivity,
                                     int decimation, int ifPath, int clockMode);

/* ---- Power -------------------------------------------------------------- */

/*
 * Total power of a block of raw I/Q samples in dBm at an RF frequency, with
 * the current record's calibration and settings; sends nothing.
 *   rf: Hz, the frequency the block was captured at.
 *   I, Q: n ints each, raw 16-bit values (full scale +-32768).
 *   n: samples, >= 1.
 * Returns dBm; minus infinity for an all-zero block; NaN for n < 1, a null
 * array or no current record.
 */
KVAPI_EXPORT double KVAPI_GetChannelPower(double rf, int *I, int *Q, int n);

/* The channel power of the last slow-sweep step, dBm (0.0 before any sweep). */
KVAPI_EXPORT double KVAPI_GetLastChannelPower(void);

/* The frequency estimate of the last slow-sweep step, Hz (0.0 before any sweep). */
KVAPI_EXPORT double KVAPI_GetLastChannelFreq(void);

/* ---- Tracking generator ----------------------------------------------- */

/* (end of tracking generator) */

/* ---- Slow sweep ------------------------------------------------------- */

/* (end of slow sweep) */

/* ---- Fast sweep, baseband sweep and post-processing ------------------- */

/* (end of fast sweep, baseband sweep and post-processing) */

/* ---- I/Q packets, I/Q filter, integer FFT and measurement receiver ---- */

/* (end of i/q packets, i/q filter, integer fft and measurement receiver) */

/* ---- Audio spectra ---------------------------------------------------- */

/* (end of audio spectra) */

/* ---- Capture loops ---------------------------------------------------- */

/* (end of capture loops) */

#ifdef __cplusplus
}
#endif

#endif /* KV_API_H */
