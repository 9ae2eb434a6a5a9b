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
 * Call order: start a receiver first (KVAPI_Initialize, KVAPI_InitializeNext or
 * KVAPI_InitializeEx; kv_host.h's KvHost_Open starts one by serial): a call
 * that talks to a receiver does nothing without a started record (those with a
 * result code return KVAPI_ERR_LINK), KVAPI_GetSerNum alone also reading the
 * bus before any start. Then measure: a start sends the receiver the start
 * configuration below, so a measurement right after it is calibrated without
 * KVAPI_Configure. Call KVAPI_Configure (or KVAPI_ConfigureFast) before a
 * measurement that wants other settings; KVAPI_SetAttenuator, KVAPI_SetPreamp
 * and KVAPI_SelectExt10MHz change one setting each. Every measurement works
 * with the settings last sent. End with KVAPI_CyclePowerOnExit, which frees the
 * receiver for other programs.
 *
 * The start configuration, as KVAPI_Configure(10, 1, 1, 1, 0, 0) with the
 * preamplifier off: attenuation 10 dB, mixerBand 1 (direct LO band: an LO
 * from about 17.2 MHz up, so centres from about 6.5 MHz; below that,
 * KVAPI_Configure with mixerBand 0 first, else KVAPI_ERR_FREQUENCY),
 * sensitivity 1 (nominal gain), decimation 1, ifPath 0 (about 10.69 MHz IF),
 * clockMode 0 (486111.111 Hz sample clock). A first KVAPI_Configure that
 * keeps clockMode 0 therefore takes no clock-family change.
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
  KVAPI_ERR_REJECTED = -1,         /* KVAPI_BBSPSweep (and the post-processing of loop
                                      patches): a refused argument or a missing packet */
  KVAPI_ERR_DEVICE_INDEX = -100,   /* a device index outside 0..7 */
  KVAPI_ERR_FREQUENCY = -101,      /* a frequency that is not finite, or that the LO cannot
                                      reach in the record's mixer band */
  KVAPI_ERR_ARGUMENT = -102,       /* a size, count, flag or pointer (null
                                      included) outside its documented
                                      range: nothing sent, nothing written */
  KVAPI_ERR_OUT_OF_MEMORY = -103,  /* the library's working memory could not be had */
  KVAPI_ERR_INTERNAL = -104        /* a fault inside the library that no argument explains */
};

/*
 * No function lets an exception reach its caller. Memory that cannot be had,
 * or another fault inside the library, ends the call where it happened (what
 * was sent stays sent) and is reported as KVAPI_ERR_OUT_OF_MEMORY or
 * KVAPI_ERR_INTERNAL by every function that returns result codes, counts,
 * indexes or a serial number. The others return their own failure value:
 * 0 from KVAPI_CyclePowerOnExit, KVAPI_LoadTemperatureCorrections,
 * KVAPI_IsPreampAvailable and KVAPI_GetSlowSweepCount; 0.0 from
 * KVAPI_GetTemperature and KVAPI_GetAudioFFTSample; NaN from the other
 * functions that return a double. A function without a result just returns.
 */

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
 * runtime folder, starts KVDATAPUMP, sends the receiver the start configuration
 * (above) with its reset, reads its serial number, asks for a tracking
 * generator and reads its calibration table (about 8 s in all). A stale pump is
 * one that serves nobody: the program it served has ended. Pumps serving a
 * running program (this one included) are never ended. Every program numbers
 * its records from 0: when another program's pump holds this record's receiver
 * link, the record takes a link nobody holds if the bus has a free receiver;
 * without one the start fails with KVAPI_ERR_LINK and a line on standard error
 * naming that program.
 * Returns KVAPI_OK, KVAPI_ALREADY_OPEN (nothing done) or KVAPI_ERR_LINK (no
 * pump, no pipe, no free receiver behind it, the receiver link in use by
 * another program, or the pump went away during the start; every pump the
 * start leaves unused is ended).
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
 * kept), KVAPI_ERR_LINK, KVAPI_ERR_DEVICE_INDEX or KVAPI_ERR_ARGUMENT
 * (calTable null: nothing done, the current record unchanged).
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
 * stays loaded; later calls on it return KVAPI_ERR_LINK. Waits at most 5 s for
 * the pump to exit, then ends it.
 * Returns nonzero when the pump took the exit command and the pipe was closed;
 * 0 when there was no pipe to close, or when the pump had already gone: its
 * pipe is then closed all the same, but the receiver's port was not cycled.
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
 * Returns KVAPI_OK, KVAPI_ERR_DEVICE_INDEX or KVAPI_ERR_ARGUMENT (dest
 * null); on either error nothing is copied and the current record is unchanged.
 */
KVAPI_EXPORT int KVAPI_CopyCalTable(unsigned char *dest, int index);

/*
 * Writes a 4096-byte calibration table to the current receiver's EEPROM
 * (about 6.5 s). It takes effect at the receiver's next start. Does nothing
 * when `table` is null or the current record's link is not open.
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
 * Returns 1 when loaded; 0 when the record is not started, `path` is null, or
 * the file is missing, unreadable, not a regular file (a FIFO or device is
 * never opened for reading, so this never waits on one) or of another size
 * (the tables are then unchanged).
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
 * gone); KVAPI_ERR_DEVICE_INDEX; KVAPI_ERR_ARGUMENT when I or Q is null
 * (nothing is read from the stream).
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
 * family only when they differ from what was last sent (after a start: the
 * start configuration above). A clock-family change takes about 1 s. Not
 * needed before the first measurement when the start configuration serves.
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
 * KVAPI_ERR_NO_TG when record 0 has no generator; KVAPI_ERR_ARGUMENT for a
 * null levels or n outside 1..65535; KVAPI_ERR_FREQUENCY for a start or step
 * that is not finite, a start below 0, a step below 10 Hz, or a sweep whose
 * last point, LO positions or step pattern the commands cannot carry;
 * KVAPI_ERR_LINK when no record is current, when its or record 0's link is not
 * open, or when the pump ended during the sweep. Nothing is sent on a refusal
 * (KVAPI_ERR_NO_TG, KVAPI_ERR_ARGUMENT, KVAPI_ERR_FREQUENCY, KVAPI_ERR_LINK
 * before the sweep).
 */
KVAPI_EXPORT int KVAPI_ProcTGSweep(double *levels, double start, double step, int n,
                                   int attenuation);

/* ---- Slow sweep ------------------------------------------------------- */

/*
 * Number of points KVAPI_GetSlowSweep writes for a range and FFT size on the
 * current record, with its decimation and oscillator ratio as they are now
 * (plan after KVAPI_Configure). Sends nothing. The range is cut into LO steps
 * of at most 201000 / decimation Hz; each step keeps an even number of FFT
 * bins of width sampleClock / fftSize / decimation.
 *   startHz, stopHz: the range, Hz, finite, stopHz >= startHz.
 *   fftSize: FFT points, a power of two from 2 to 65536.
 * Returns the point count (>= 0); 0 when startHz == stopHz, and 0 for a range
 * or size the sweep would refuse (stop below start, a frequency not finite, an
 * fftSize outside the above, a count beyond int) or when no record is current.
 */
KVAPI_EXPORT int KVAPI_GetSlowSweepCount(double startHz, double stopHz, int fftSize);

/*
 * Measures a spectrum from startHz to stopHz on the current receiver in dBm:
 * the LO is stepped across the range, each step captures fftSize x blockCount
 * I/Q pairs, averages blockCount flat-top windowed FFTs, flattens them with
 * the receiver's calibration and keeps its central bins. Point k lies at
 * startHz + k x sampleClock / fftSize / decimation (sampleClock 486111.111 Hz
 * in clock mode 0, 468750 Hz in clock mode 1); the last step may reach beyond
 * stopHz. Each step also sets KVAPI_GetLastChannelPower and
 * KVAPI_GetLastChannelFreq from its (primary) capture, and the audio spectra
 * while KVAPI_ActivateAudioFFT is in force. Takes some 60 ms per step and
 * capture at fftSize x blockCount = 1024, more for longer captures.
 *   dbmOut: KVAPI_GetSlowSweepCount(startHz, stopHz, fftSize) doubles; levels
 *           in dBm, in ascending frequency. A bin with no power reads -inf.
 *   startHz, stopHz: the range, Hz, finite, stopHz >= startHz; every step's LO
 *           must be one the record's mixer band produces (see KVAPI_SetupLO;
 *           with imageMode 0 or 2 in IF path 0 and the direct band, for
 *           instance, the low-side LO rules out steps from 20 to about 28 MHz).
 *   pointCountOut: receives the number of points written.
 *   fftSize: FFT points, a power of two from 2 to 65536.
 *   blockCount: FFT blocks averaged per step, >= 1; fftSize x blockCount must
 *           be a multiple of 512 and at most 130560 (audio spectra are taken
 *           only when it is also a power of two and at most 65536).
 *   imageMode: 0 rejects images: each step is captured with the high-side and
 *           the low-side LO and the lower power per bin kept (two captures per
 *           step); 2 the low-side capture alone (high-side below 20 MHz); any
 *           other value the high-side capture alone, where a signal 2 x IF above
 *           a step's centre shows as an image.
 * Returns KVAPI_OK (*pointCountOut = the count); before anything is sent or
 * written: KVAPI_ERR_ARGUMENT (a null pointer, fftSize, blockCount or
 * their product outside the above), KVAPI_ERR_FREQUENCY (a frequency not
 * finite, stopHz below startHz, or a step the mixer band cannot tune to),
 * KVAPI_ERR_LINK (no current record or its link is not open). Once sweeping,
 * a step that fails ends the sweep with its code, *pointCountOut set to the
 * points written before that step and the rest of dbmOut untouched: 5 when a
 * capture did not arrive whole, 6 when it did not start with the capture
 * header (both after the pipe was drained).
 */
KVAPI_EXPORT int KVAPI_GetSlowSweep(double *dbmOut, double startHz, double stopHz,
                                    int *pointCountOut, int fftSize, int blockCount,
                                    int imageMode);

/* ---- Fast sweep, baseband sweep and post-processing ------------------- */

/*
 * The fast sweep lets the receiver step its own LO over the 200 kHz raster and
 * returns m levels per 200 kHz. It needs the current record configured for
 * clock family 0, IF path 0 and decimation 1 (KVAPI_Configure). It applies no
 * oscillator ratio: the receiver steps on its own reference, so a tone reads
 * about e x f away from its frequency f for a reference off by a fraction e
 * (ppm-level), and points lie at nominal frequencies.
 */

/*
 * Number of points KVAPI_GetFastSweep writes for a range; sends nothing.
 *   startHz, stopHz: Hz, 0 <= startHz < stopHz, finite, stopHz below about
 *                    13.1 GHz (the receiver's 16-bit LO index).
 *   fftSize: 1 to 4 (one value per 200 kHz) or 8, 16, 32, 64, 128, 256
 *            (fftSize / 2 values per 200 kHz).
 * Returns ceil((stopHz - startHz) / 200 kHz x m) >= 1; KVAPI_ERR_ARGUMENT for
 * another fftSize; KVAPI_ERR_FREQUENCY for a range outside the above.
 */
KVAPI_EXPORT int KVAPI_GetFastSweepCount(double startHz, double stopHz, int fftSize);

/*
 * Fast sweep of the current receiver: point j at startHz + j x 200 kHz / m, in
 * dBm. With image rejection each point is read with the LO above and below
 * it and the lower reading kept; below 16 MHz the low-side readings come from
 * an extra low-band pass. Each LO step takes about 2.05 ms: span / 200 kHz +
 * 107 steps for a span of 20 MHz or more, 2 x (span / 200 kHz + 1) below, and
 * up to 76 more for the low band (about 46 s for 1 MHz to 4.4 GHz). The
 * library keeps 4 kB per LO step of the longest stretch it captured in one
 * go for its later sweeps (about 87 MB after 1 MHz to 4.4 GHz).
 *   dbmOut: at least KVAPI_GetFastSweepCount(startHz, stopHz, fftSize) doubles.
 *   startHz, stopHz, fftSize: as KVAPI_GetFastSweepCount.
 *   pointCountOut: receives the number of points written.
 *   highSideOnly: 0 image rejection, nonzero the high-side view only (images
 *                 then show).
 * Returns KVAPI_OK; KVAPI_ERR_NO_DATA when packets of a segment did not arrive
 * (every point is still written; those that depend on the missing packets
 * read minus infinity); refused before anything is sent: KVAPI_ERR_LINK (no
 * current record, or its link is not open), KVAPI_ERR_ARGUMENT (null pointer,
 * fftSize, or fftSize 1 to 4 with image rejection when startHz is below
 * 16 MHz), KVAPI_ERR_FREQUENCY, KVAPI_ERR_ILLEGAL_MODE (the record is not in
 * clock family 0, IF path 0, decimation 1).
 */
KVAPI_EXPORT int KVAPI_GetFastSweep(double *dbmOut, double startHz, double stopHz,
                                    int *pointCountOut, int fftSize, int highSideOnly);

/*
 * Welch-averaged spectrum of one long loop capture, in dBm, with its
 * frequency axis: segments of fftSize pairs, 7/8 overlapping, over the first
 * sampleCount - 256 pairs, flat-top windowed. The central half of the
 * spectrum is returned; point fftSize / 4 lies at the middle of the 200 kHz
 * channel that holds `frequency` (no oscillator ratio). Sends nothing.
 *   dbmOut, freqOut: fftSize / 2 doubles each: dBm, and Hz ascending.
 *   I, Q: sampleCount raw pairs (16-bit values).
 *   frequency: Hz, finite: the RF the capture was taken for (level correction).
 *   sampleCount: pairs, >= fftSize + 256.
 *   fftSize: a power of two, 2 to 65536.
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT (null pointer, fftSize, sampleCount),
 * KVAPI_ERR_FREQUENCY or KVAPI_ERR_LINK (no current record), nothing written.
 */
KVAPI_EXPORT int KVAPI_ProcessData(double *dbmOut, double *freqOut, const int *I, const int *Q,
                                   double frequency, int sampleCount, int fftSize);

/*
 * Spectrum of one patch of a loop capture in dBm, with its frequency axis:
 * pairs 256 to 256 + fftSize - 1, flat-top windowed; optionally each bin keeps
 * the lower of itself and the mirror bin of a second (low-side) capture, which
 * rejects images. Point fftSize / 4 lies at the middle of the 200 kHz channel
 * that holds `frequency`; the axis is divided by the current record's
 * oscillator ratio, as the sweeps plan frequency x ratio. Sends nothing.
 *   dbmOut, freqOut: fftSize / 2 doubles each.
 *   I1, Q1: first capture, at least 256 + fftSize pairs.
 *   I2, Q2: second capture, the same; read only with useSecond.
 *   frequency: Hz, finite: RF of the patch.
 *   fftSize: a power of two, 2 to 256.
 *   useSecond: combine with the second capture when its low byte is nonzero.
 * Returns KVAPI_OK; -1 for a refused argument (null pointer, fftSize,
 * frequency; nothing written); KVAPI_ERR_LINK (no current record).
 */
KVAPI_EXPORT int KVAPI_ProcessLoopPatch(double *dbmOut, double *freqOut, const int *I1,
                                        const int *Q1, const int *I2, const int *Q2,
                                        double frequency, int fftSize, int useSecond);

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

/* ---- I/Q packets, I/Q filter, integer FFT and measurement receiver ---- */

/*
 * Result codes of a failed capture, returned by KVAPI_GetIQDataPacket and
 * KVAPI_RunMeasurementReceiver besides the codes above: 5 when fewer bytes
 * than asked for arrived within the time-outs (a stalled or vanished
 * receiver), 6 when the reply did not begin with the capture header. The pipe
 * is emptied in both cases; the receiver stays tuned.
 */

/*
 * Tunes the current receiver to a centre frequency and captures raw I/Q pairs
 * there (count pairs take count / sample rate seconds, plus tuning).
 *   I, Q: count ints each; raw 16-bit values (full scale +-32768), written
 *         only on success.
 *   centerFreq: in: the centre wanted, Hz (finite; the primary LO, centre +
 *         IF, must be one the configured mixer band can produce, see
 *         KVAPI_SetupLO); out: the centre reached, Hz, in the same terms
 *         (the synthesizer's step moves it by up to about 5 kHz); unchanged
 *         on any failure.
 *   count: I/Q pairs, a multiple of 512 from 512 to 130,560.
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT for a null I or Q or another count;
 * KVAPI_ERR_FREQUENCY for a null centerFreq or a centre out of the mixer
 * band's reach; KVAPI_ERR_LINK when no record is current or its link is not
 * open (all of these with nothing sent and nothing written); 5 or 6 when the
 * capture failed (I and Q untouched).
 */
KVAPI_EXPORT int KVAPI_GetIQDataPacket(int *I, int *Q, double *centerFreq, int count);

/*
 * Designs the 65-tap complex filter of KVAPI_ProcIQ from the current record's
 * calibration: it flattens the IF passband and cuts everything beyond about
 * +-121 kHz of a 486111.111 Hz sample rate (clock family 0, decimation 1;
 * at other rates the band scales with the rate). Rebuild it after the
 * calibration table changes. Sends nothing and does not need an open link.
 *   firRe, firIm: 65 doubles each (out); tap 32 is the centre, the taps are
 *         conjugate-symmetric about it; their gain is about 1024 times the
 *         passband correction, which KVAPI_ProcIQ divides out.
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT for a null array (nothing
 * written); KVAPI_ERR_LINK when no record is current.
 */
KVAPI_EXPORT int KVAPI_BuildIQFIR(double *firRe, double *firIm);

/*
 * Turns one 512-pair packet of raw samples into calibrated complex samples:
 * filters it with the taps of KVAPI_BuildIQFIR and divides by
 * 10^(-LevelCorrection / 20) x 32768 x 1024 x 0.91 x 3.16, the level
 * correction (dB) being that of the current record's settings at centerFreq.
 * Scale: a tone of L dBm in the passband gives output samples of magnitude A
 * with 20 log10(A) = L - 20 log10(0.91 x 3.16) + 10 log10(c) = L - 9.17 dB +
 * 10 log10(c), c being the stored IF response of the 5 kHz cell the tone
 * passes through (byte x 0.01; about 0.86, that is -0.65 dB, in a factory
 * table). A is thus about the peak voltage across 50 ohms over 0.91.
 * Sends nothing and does not need an open link.
 *   centerFreq: Hz, finite, the frequency for the level correction (the centre
 *         the packet was captured at).
 *   outI, outQ: 512 doubles each (out); output n is centred on packet sample
 *         n - 32, so the first 32 show the filter's start-up unless prevI and
 *         prevQ hold the samples that preceded the packet.
 *   curI, curQ: 512 ints each, the packet (raw 16-bit values).
 *   prevI, prevQ: 64 ints each, the raw samples just before the packet.
 *   firRe, firIm: 65 doubles each, from KVAPI_BuildIQFIR.
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT for a null array, KVAPI_ERR_FREQUENCY
 * for a centerFreq that is not finite (nothing written); KVAPI_ERR_LINK when
 * no record is current.
 */
KVAPI_EXPORT int KVAPI_ProcIQ(double centerFreq, double *outI, double *outQ, const int *curI,
                              const int *curQ, const int *prevI, const int *prevQ,
                              const double *firRe, const double *firIm);

/*
 * Spectrum of raw I/Q samples in dB relative to full scale, without
 * calibration: flat-top window (mean 1), forward FFT scaled by 1/n, 10 log10
 * of each bin's power. 0 dB is a complex tone of amplitude 32768 on a bin
 * centre (within 0.02 dB between bins). Touches no receiver or record.
 *   n: points, a power of two, >= 2.
 *   I, Q: n ints each, raw 16-bit values.
 *   out: n doubles (out), dB, natural FFT order: bin 0 is DC, bins 1 to
 *        n/2 - 1 the positive frequencies, bins n/2 to n - 1 the frequencies
 *        -n/2 to -1 (bin width: sample rate / n). An all-zero input gives
 *        minus infinity.
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT for another n or a null array, or
 * KVAPI_ERR_OUT_OF_MEMORY when the working memory (40 x n bytes) cannot be
 * had (nothing written either way).
 */
KVAPI_EXPORT int KVAPI_GetIntFFT(int n, const int *I, const int *Q, double *out);

/*
 * Settings and results of KVAPI_RunMeasurementReceiver: fifteen fields in
 * this order without gaps, 112 bytes.
 */
typedef struct MeasurementReceiverData {
  double centerFreq;    /* in: Hz, the frequency to tune to (never changed) */
  double lowpassCutoff; /* in: Hz, cut-off of the audio low-pass, above 0 and below
                           half the sample rate (486111.111 / decimation) */
  double bandpassFreq;  /* in: Hz, centre of the audio band-pass, not 0 and not a
                           multiple of the sample rate */
  int lowpassOn;        /* in: nonzero applies the 255-tap low-pass and removes the
                           FM carrier offset and the AM mean from the figures */
  int bandpassOn;       /* in: nonzero applies the two-pole band-pass */
  double carrierFreq;   /* out: Hz, the measured carrier frequency */
  double amAudioFreq;   /* out: Hz, the AM modulating frequency, 0 when not found */
  double fmAudioFreq;   /* out: Hz, the FM modulating frequency, 0 when not found */
  double powerDb;       /* out: dB, total power figure of the capture: 10 log10 of a
                           quarter of the sum of I^2 + Q^2 over all 65,536 pairs, less
                           132.4532; not level-corrected */
  double fmPeakPos;     /* out: Hz, largest value of the demodulated FM signal */
  double fmPeakNeg;     /* out: Hz, smallest value of the demodulated FM signal
                           (signed: about -5000 for a 5 kHz deviation) */
  double fmRms;         /* out: Hz, RMS of the demodulated FM signal */
  double amPeakPos;     /* out: percent, 100 x the largest value of the AM signal */
  double amPeakNeg;     /* out: percent, -100 x the smallest value of the AM signal */
  double amRms;         /* out: percent, 100 x the RMS of the AM signal */
} MeasurementReceiverData;

/*
 * Modulation analyser: captures 65,536 I/Q pairs at data->centerFreq on the
 * current receiver (about 0.135 s at decimation 1) and measures the carrier
 * frequency, FM deviation and modulating frequency, AM depth and modulating
 * frequency, and a power figure; the last 49,152 pairs are measured, after
 * the optional band-pass (pole radius 1 - decimation x 0.001) and low-pass.
 * The demodulated FM signal is the phase decrement per sample in Hz, so a
 * carrier above the centre shows negative values; without the low-pass the
 * FM figures include the carrier's offset from the centre and the AM
 * envelope stays around 100 % (peaks near 100 + depth and -(100 - depth)).
 * Frequencies are converted with a 486111.111 Hz sample clock divided by the
 * record's decimation in every clock family, so the figures are right in
 * clock family 0. Modulating frequencies come from upward zero crossings.
 *   data: the settings (centerFreq, lowpassCutoff, bandpassFreq, lowpassOn,
 *         bandpassOn) in; the result fields out, written only on success.
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT for a null data or a filter that is
 * on with a frequency out of its range (nothing sent); KVAPI_ERR_FREQUENCY,
 * KVAPI_ERR_LINK, 5 or 6 as KVAPI_GetIQDataPacket.
 */
KVAPI_EXPORT int KVAPI_RunMeasurementReceiver(MeasurementReceiverData *data);

/* ---- Audio spectra ---------------------------------------------------- */

/*
 * Audio analysis: while it is switched on, every slow-sweep step demodulates
 * its (high-side) capture as FM and as AM and keeps the power spectrum of each
 * and the frequency of its strongest line, for the functions below. Bin i of a
 * capture of count pairs lies at i x sampleRate / count Hz; bins 4 to
 * count / 4 - 1 are analysed, other bins keep earlier values. The results are
 * library-wide (shared by all records), 0 until a first analysis, and are not
 * cleared by switching the analysis off. None of these functions talks to a
 * receiver.
 */

/* Switches the audio analysis on for every later slow-sweep step. */
KVAPI_EXPORT void KVAPI_ActivateAudioFFT(void);

/* Switches the audio analysis off; the last results stay readable. */
KVAPI_EXPORT void KVAPI_DeactivateAudioFFT(void);

/*
 * One bin of the FM-demodulated spectrum of the last analysed step: the power
 * (squared magnitude, FFT scaled by 1/count) of the phase step per sample in
 * radians.
 *   index: bin, 0 to 16383.
 * Returns the power; 0.0 for an index outside 0 to 16383.
 */
KVAPI_EXPORT double KVAPI_GetAudioFFTSample(int index);

/* Frequency of the strongest FM-demodulated line of the last analysis, Hz. */
KVAPI_EXPORT double KVAPI_GetFMFFTPK(void);

/* Frequency of the strongest AM (power envelope) line of the last analysis, Hz. */
KVAPI_EXPORT double KVAPI_GetAMFFTPK(void);

/* ---- Capture loops ---------------------------------------------------- */

/*
 * Capture loops: the receiver holds tables of LO indices and, once a fetch has
 * started it, sends one capture per table, cycle after cycle, until
 * KVAPI_StopStreamingData (or KVAPI_CyclePort) stops it. Set up once, fetch
 * repeatedly (fetch at least as fast as the receiver captures), stop before
 * the next setup. Every loop needs its record configured for clock family 0,
 * IF path 0 and decimation 1; the setups and fetches refuse anything else
 * with KVAPI_ERR_ILLEGAL_MODE, and refuse before sending anything.
 * Captures hold raw pairs (16-bit values), 512 per packet, LO index after LO
 * index; the first 256 pairs after each LO step are settling time.
 * `device` follows the device-index rule; KVAPI_ERR_DEVICE_INDEX and
 * KVAPI_ERR_LINK (no such record, or its link is not open) apply to every
 * function with a device argument.
 */

/*
 * Loads the tables of a fast-sweep loop: the high-side LOs (start + 10.6 MHz
 * to stop + 10.6 MHz) and, unless highOnly, the low-side LOs 10.6 MHz below;
 * selects the direct mixer band from 150 MHz up.
 *   start, stop: Hz, 0 <= start < stop (start >= 10.6 MHz unless highOnly).
 *   pointCount: receives the trace's point count; 0 when refused.
 *   fftSize: 1 to 8 (one value per 200 kHz) or a power of two above 8
 *            (fftSize / 2 values); with p = (fftSize + 128) / 512 + 1 packets
 *            per LO index, (LO indices per table) x p must not exceed 128.
 *   highOnly: 1 high-side table only, 0 both.
 *   maxSegments: most spectra averaged per LO index, >= 1.
 * Returns the point count (also in *pointCount); when refused *pointCount is
 * 0 and the result is KVAPI_ERR_ARGUMENT, KVAPI_ERR_FREQUENCY,
 * KVAPI_ERR_ILLEGAL_MODE or one of the device codes.
 */
KVAPI_EXPORT int KVAPI_SetupFastSweepLoop(double start, double stop, int *pointCount,
                                          int fftSize, int highOnly, int maxSegments,
                                          int device);

/*
 * Pairs in one table capture of a fast-sweep loop: (LO indices per table) x p
 * x 512. Sends nothing.
 *   start, stop, fftSize: as KVAPI_SetupFastSweepLoop.
 * Returns the pair count, or KVAPI_ERR_ARGUMENT / KVAPI_ERR_FREQUENCY.
 */
KVAPI_EXPORT int KVAPI_GetFSLoopIQSize(double start, double stop, int fftSize);

/*
 * Fetches one sweep of a fast-sweep loop, starting the loop on the first call
 * after a setup or stop.
 *   iHigh, qHigh: KVAPI_GetFSLoopIQSize(start, stop, fftSize) ints each.
 *   iLow, qLow: the same size; used (and required) only when highOnly is 0.
 *   start, stop, fftSize, highOnly: as given to the setup.
 *   device: device-index rule.
 * Returns KVAPI_OK; a negative code when a capture did not arrive whole (-1 no
 * capture header, -3 or <= -256 a capture cut short; the loop keeps running);
 * refused before anything is sent: KVAPI_ERR_ARGUMENT, KVAPI_ERR_FREQUENCY,
 * KVAPI_ERR_ILLEGAL_MODE, device codes.
 */
KVAPI_EXPORT int KVAPI_GetFSLoopIQ(int *iHigh, int *qHigh, int *iLow, int *qLow, double start,
                                   double stop, int fftSize, int highOnly, int device);

/*
 * Turns one fetched sweep into a fast-sweep trace in dBm on the current
 * record: point j at start + j x 200 kHz / m; with both tables each point
 * keeps the lower of its high-side and low-side reading. Sends nothing.
 *   out: *pointCount doubles (the count of the setup).
 *   iHigh, qHigh, iLow, qLow: as filled by KVAPI_GetFSLoopIQ.
 *   start, stop, highOnly: as given to the fetch.
 *   pointCount: receives the point count.
 *   fftSize: sets m as in the setup; 2m must fit in the pairs after the
 *            settling pairs of p packets.
 *   captureFftSize: the fftSize given to the fetch (sets p).
 * Returns KVAPI_OK; KVAPI_ERR_ARGUMENT, KVAPI_ERR_FREQUENCY,
 * KVAPI_ERR_ILLEGAL_MODE, or KVAPI_ERR_LINK (no current record).
 */
KVAPI_EXPORT int KVAPI_ProcessFSLoopData(double *out, const int *iHigh, const int *qHigh,
                                         const int *iLow, const int *qLow, double start,
                                         double stop, int *pointCount, int fftSize,
                                         int captureFftSize, int highOnly);

/*
 * Loads a multi-frequency loop: table k holds one LO, 10.8 MHz above the
 * 200 kHz channel of freqs[k].
 *   count: 1 to 255 tables.
 *   freqs: count frequencies, Hz, finite, >= 0 and below about 13.1 GHz.
 * Returns KVAPI_OK; refused before anything is sent: KVAPI_ERR_ARGUMENT,
 * KVAPI_ERR_FREQUENCY, KVAPI_ERR_ILLEGAL_MODE, device codes.
 */
KVAPI_EXPORT int KVAPI_SetupMultiFreqSweepLoop(int count, const double *freqs, int device);

/*
 * Fetches the next capture of a multi-frequency loop, starting the loop on the
 * first call after a setup or stop.
 *   tables: the count given to the setup, 1 to 255.
 *   packets: packets per frequency, 1 to 128.
 *   I, Q: packets x 512 ints each.
 * Returns the capture's table index (0 to tables - 1), a negative capture code
 * as KVAPI_GetFSLoopIQ, or a refusal as the setup.
 */
KVAPI_EXPORT int KVAPI_GetMultiFreqIQ(int tables, int packets, int *I, int *Q, int device);

/*
 * Loads a multi-band loop: band k holds steps[k] consecutive LOs from 10.8 MHz
 * above the 200 kHz channel of freqs[k].
 *   count: 1 to 15 bands.
 *   freqs: count start frequencies, Hz, as KVAPI_SetupMultiFreqSweepLoop.
 *   steps: count LO steps per band, 1 to 125.
 * Returns KVAPI_OK; -2 for count outside 1 to 15; -1 for a steps value outside
 * 1 to 125; KVAPI_ERR_ARGUMENT, KVAPI_ERR_FREQUENCY, KVAPI_ERR_ILLEGAL_MODE,
 * device codes. Every refusal comes before anything is sent.
 */
KVAPI_EXPORT int KVAPI_SetupMultiBandSweepLoop(int count, const double *freqs, const int *steps,
                                               int device);

/*
 * Fetches the next capture of a multi-band loop, starting the loop on the
 * first call after a setup or stop. The capture's header says which band it
 * is; its steps x packets x 512 pairs are written, and the next fetch expects
 * the band after it.
 *   bands: 1 to the count of the last setup.
 *   packets: packets per LO, >= 1, with (largest steps) x packets <= 128.
 *   I, Q: (largest steps) x packets x 512 ints each.
 * Returns the band index of the capture, a negative capture code as
 * KVAPI_GetFSLoopIQ, or KVAPI_ERR_ARGUMENT, KVAPI_ERR_ILLEGAL_MODE, device
 * codes (nothing sent).
 */
KVAPI_EXPORT int KVAPI_GetMultiBandIQ(int bands, int packets, int *I, int *Q, int device);

#ifdef __cplusplus
}
#endif

#endif /* KV_API_H */
