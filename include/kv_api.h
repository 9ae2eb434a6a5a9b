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
  KVAPI_ERR_REJECTED = -1,         /* an argument outside its documented range (nothing sent);
                                      KVAPI_BBSPSweep also reports a missing packet so */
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
 * kept), KVAPI_ERR_LINK, KVAPI_ERR_DEVICE_INDEX, or KVAPI_ERR_REJECTED for a
 * null calTable (nothing done).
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
 * Returns KVAPI_OK, KVAPI_ERR_DEVICE_INDEX, or KVAPI_ERR_REJECTED for a null
 * dest (the record is not made current).
 */
KVAPI_EXPORT int KVAPI_CopyCalTable(unsigned char *dest, int index);

/*
 * Writes a 4096-byte calibration table to the current receiver's EEPROM
 * (about 6.5 s). It takes effect at the receiver's next start. Does nothing
 * when the current record's link is not open or table is null.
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
 * KVAPI_ERR_DEVICE_INDEX; KVAPI_ERR_REJECTED when I or Q is null (nothing
 * read).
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

/*
 * Sets the tracking generator (attached to record 0's receiver) to a fixed
 * output frequency and attenuation.
 *   frequency: Hz, 0 to 42,949,672,950; sent in 10 Hz units, truncated.
 *   attenuation: the generator's attenuation code; only its low byte is sent
 *                (the virtual receiver's generator puts out -10 dBm minus the
 *                code in dB).
 * Returns KVAPI_OK; KVAPI_ERR_NO_TG when record 0 has no generator;
 * KVAPI_ERR_FREQUENCY for a frequency outside that range or not finite;
 * KVAPI_ERR_LINK when record 0's link is not open. Nothing is sent on failure.
 */
KVAPI_EXPORT int KVAPI_SetTGFreqAtten(double frequency, int attenuation);

/*
 * Ends the current receiver's step sync with the generator: trigger mode 0,
 * a 25 ms pause, and a zero step pattern.
 * Returns KVAPI_OK, or KVAPI_ERR_LINK (nothing sent) when no record is
 * current or its link is not open.
 */
KVAPI_EXPORT int KVAPI_TGSyncOff(void);

/*
 * Measures a network's response: the generator steps through n points from
 * `start` by `step` while the current receiver, in step with it, takes one
 * packet of 512 I/Q pairs per point. levels[k] is the peak of a 256-point
 * flat-top spectrum of the last 256 pairs of packet k (the centre half of it,
 * +-1/4 of the sample rate), in dB relative to a raw amplitude of 1: no
 * calibration is applied, so compare the points with each other. Afterwards
 * the receiver stays in step sync with its synthesizer at modulus 100 until
 * KVAPI_TGSyncOff or the next tuning. About 2 ms per point plus 50 ms.
 *   levels: n doubles; written only on KVAPI_OK.
 *   start: Hz, >= 0.  step: Hz, >= 10; both are sent in 10 Hz units,
 *          truncated. The last point, start + (n - 1) x step, at most about
 *          13.1 GHz (the receiver's 16-bit LO positions of 200 kHz).
 *   n: points, 1 to 65535.
 *   attenuation: the generator's attenuation code (low byte), as in
 *                KVAPI_SetTGFreqAtten.
 * Returns KVAPI_OK; KVAPI_ERR_NO_DATA when a packet did not arrive within 1 s
 * (the rest of the reply is awaited and discarded before the return, up to
 * about 1.6 s more, so the next exchange starts in step; levels untouched);
 * KVAPI_ERR_NO_TG when record 0 has no generator; KVAPI_ERR_REJECTED for a
 * null levels or n outside 1..65535; KVAPI_ERR_FREQUENCY for a start or step
 * that is not finite, a start below 0, a step below 10 Hz, or a sweep whose
 * last point, LO positions or step pattern the commands cannot carry;
 * KVAPI_ERR_LINK when no record is current, when its or record 0's link is not
 * open, or when the pump ended during the sweep. Nothing is sent on a refusal
 * (KVAPI_ERR_NO_TG, KVAPI_ERR_REJECTED, KVAPI_ERR_FREQUENCY, KVAPI_ERR_LINK
 * before the sweep).
 */
KVAPI_EXPORT int KVAPI_ProcTGSweep(double *levels, double start, double step, int n,
                                   int attenuation);

/* (end of tracking generator) */

/* ---- Slow sweep ------------------------------------------------------- */

/* (end of slow sweep) */

/* ---- Fast sweep, baseband sweep and post-processing ------------------- */

/*
 * A coarse power sweep above 140 MHz, stepped by the receiver itself: the
 * current receiver is switched to IF path 1 and takes one packet of 512 I/Q
 * pairs per step. Each point is the mean power of its packet's last 256 pairs
 * in dBm, calibrated at the frequency the packet was taken at: the total power
 * within the receiver's bandwidth around that frequency (no FFT, no image
 * rejection). The receiver stays on IF path 1. About 2 ms per point.
 *   dbmOut: one double per point (counts below); written only on KVAPI_OK.
 *   startMHz: 140 to 8191.  stopMHz: startMHz to 65535.
 *   stepMode: 0 or 1: every MHz from startMHz, stopMHz - startMHz + 1 points;
 *             2: every even MHz from 2 x floor(startMHz / 2),
 *                stopMHz / 2 - startMHz / 2 + 1 points (integer divisions);
 *             5: every multiple of 5 MHz from 5 x floor(startMHz / 5),
 *                stopMHz / 5 - startMHz / 5 + 1 points;
 *             3, 4, 6, 7: sent to the receiver as its step code unchanged and
 *                counted as 1 MHz steps (code 3 makes the receiver step 5 MHz,
 *                so such a sweep ends on a missing packet).
 * Returns KVAPI_OK; KVAPI_ERR_REJECTED for a null dbmOut, a stepMode outside
 * 0..7, a startMHz above 8191 or a stopMHz above 65535 (nothing sent), for a
 * startMHz below 140 or a stopMHz below startMHz (the receiver is switched to
 * IF path 1 all the same), and when a packet did not arrive within 1 s (the
 * rest of the reply is awaited and discarded first, up to about 1.6 s more, so
 * the next exchange starts in step); KVAPI_ERR_LINK when no record is current,
 * its link is not open (nothing sent) or the pump ended during the sweep.
 */
KVAPI_EXPORT int KVAPI_BBSPSweep(double *dbmOut, int startMHz, int stopMHz, int stepMode);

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
