/*
 * kv_host.h - what a host program needs beside the receiver exports of
 * kv_api.h: listing the receivers on the bus and starting one by serial, the
 * calibration-table cache that every host program of the machine shares, the
 * receiver's frequency range and stream rates, and the digital fine-tuning
 * that centres a stream exactly on the frequency asked for.
 *
 * libkvhost.so links libKV_API.so. kvtool, the SoapySDR module and the Python
 * package all go through it, so a receiver behaves the same in each.
 *
 * Threads: like the library, the start and stop calls take no locks; make one
 * call at a time. The fine-tuning objects are independent of each other. The
 * measuring calls serialise among themselves (see "Threads" below).
 * Texts written to `message` are one line without a trailing newline, cut to
 * `message_size` bytes (terminator included); `message` may be NULL.
 *
 * No call lets an exception reach its caller. Memory that cannot be had is
 * KVHOST_OUT_OF_MEMORY and another fault inside the layer KVHOST_INTERNAL,
 * from every call that returns a result code (with the reason in the message
 * where it has one); KvHost_ListReceivers then returns -1 with the reason in
 * the message, KvHost_StreamRate and KvHost_CentreCorrection 0,
 * KvHost_FineTuneNew NULL, and a call without a result just returns.
 */
#ifndef KV_HOST_H
#define KV_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KVHOST_BUILDING_LIBRARY)
#define KVHOST_EXPORT __attribute__((visibility("default")))
#else
#define KVHOST_EXPORT
#endif

/* Results. */
enum {
  KVHOST_OK = 0,
  KVHOST_NO_RECEIVER = 1,   /* no receiver on the bus, or none matches what was asked */
  KVHOST_IN_USE = 2,        /* the receiver is held by another program (named in the message) */
  KVHOST_START_FAILED = 3,  /* the bus, the runtime folder or the helper process failed */
  KVHOST_ARGUMENT = 4,      /* an argument outside its range (the range is in the message) */
  KVHOST_NO_RECORD = 5,     /* all eight library records of this process are in use */
  KVHOST_OUT_OF_MEMORY = 6, /* memory for the call's work could not be had */
  KVHOST_INTERNAL = 7,      /* a fault inside the layer that no argument explains */
  KVHOST_GONE = 8,          /* the receiver's link is not open, or the receiver left the bus */
  KVHOST_NO_DATA = 9,       /* samples did not arrive (a capture cut short, or a stream whose
                               receiver stayed silent for seconds) */
  KVHOST_NO_GENERATOR = 10, /* no tracking generator is attached */
  KVHOST_CANCELLED = 11,    /* the caller's progress callback asked to stop */
  KVHOST_TIMEOUT = 12,      /* no stream packet within the caller's time-out; the stream runs on */
  KVHOST_FAILED = 13        /* any other failure of the library or the receiver; the message
                               names the library's result */
};

/* ---- Result texts ---------------------------------------------------------
 * One table of what every result means and what to check, for the host's
 * KVHOST_ codes and the library's KVAPI_ codes. Their values overlap (1 is
 * KVHOST_NO_RECEIVER and KVAPI_ALREADY_OPEN), so each kind has its own call.
 * Both return a static text of one line without a trailing newline (never
 * NULL); a code outside the table gives a text that says so. */
KVHOST_EXPORT const char* KvHost_ResultText(int kvhost_result);
/* kvapi_result: a KVAPI_ code of kv_api.h, or 5 and 6 of the capture exports. */
KVHOST_EXPORT const char* KvHost_LibraryResultText(int kvapi_result);

/* The receiver's tuning range and stream rates. */
#define KVHOST_MIN_FREQUENCY_HZ 20e3
#define KVHOST_MAX_FREQUENCY_HZ 4.4e9
/* The sample clocks of clock family 0 and 1, Hz, at an oscillator ratio of 1
 * (the receiver's true clock is this divided by the ratio of its calibration).
 * Spell them only through these names. */
#define KVHOST_SAMPLE_CLOCK_FAMILY0_HZ 486111.111111111
#define KVHOST_SAMPLE_CLOCK_FAMILY1_HZ 468750.0
/* The final IF of IF path 0 in clock family 0 and 1, Hz; IF path 1 sits at
 * 6 x the family's sample clock. */
#define KVHOST_IF_PATH0_FAMILY0_HZ 10694444.444
#define KVHOST_IF_PATH0_FAMILY1_HZ 10687500.0
/* Sizes, in I/Q pairs: a stream packet; the unit, the largest and the
 * measurement receiver's capture; the capture of a channel power when the
 * caller names none. */
#define KVHOST_STREAM_PACKET_PAIRS 4096
#define KVHOST_CAPTURE_UNIT_PAIRS 512
#define KVHOST_MAX_CAPTURE_PAIRS 130560
#define KVHOST_MEASURE_PAIRS 65536
#define KVHOST_POWER_PAIRS 16384
/* Full scale of the library's raw 16-bit samples: a complex tone of amplitude
 * 32768 is 0 dBFS. The host's float samples are scaled to full scale 1.0. */
#define KVHOST_FULL_SCALE 32768.0
/* The stream rate every front end opens with, samples per second: clock
 * family 0 at decimation 1, the measurements' own setting, so that a program
 * that streams and measures never pays the clock-family change (about 1 s)
 * between them, and a stream's first packet follows its start within tens of
 * milliseconds. */
#define KVHOST_DEFAULT_STREAM_RATE_HZ KVHOST_SAMPLE_CLOCK_FAMILY0_HZ
/* A rate asked for counts as one of the receiver's when it is this close
 * (relative): callers ask for 486111 as often as for 486111.111. */
#define KVHOST_RATE_TOLERANCE 1e-3
/* The stream's sample rate for a clock family (0 or 1) and decimation
 * (1 to 16), in samples per second; 0 for a pair the receiver does
 * not have. */
KVHOST_EXPORT double KvHost_StreamRate(int clock_family, int decimation);
/* Finds the clock family and decimation whose rate is within `tolerance`
 * (relative, e.g. 1e-3) of `rate`, the lower family first. Returns KVHOST_OK
 * with *clock_family, *decimation and *exact_rate set, or KVHOST_ARGUMENT. */
KVHOST_EXPORT int KvHost_FindStreamRate(double rate, double tolerance, int* clock_family,
                                        int* decimation, double* exact_rate);
/* The correction, Hz, to add to the centre the library reports for a capture
 * or a stream of `record` (KVAPI_SetupLO, KVAPI_GetIQDataPacket) in that clock
 * family (0 or 1) and IF path (0 or 1), to have the centre its samples truly
 * have: the receiver's final IF runs from its reference, whose error (from
 * the oscillator ratio of the record's calibration) the reported centre
 * leaves out. A few Hz (10.69 MHz x 0.8 ppm = -8.6 Hz); 0 for arguments
 * outside those ranges. */
KVHOST_EXPORT double KvHost_CentreCorrection(int record, int clock_family, int if_path);
/* KVHOST_OK when start_hz..stop_hz (start <= stop, both finite) lies within
 * the receiver's range, else KVHOST_ARGUMENT with the range in the message,
 * e.g. "5 GHz is outside the receiver's range of 20 kHz to 4.4 GHz". */
KVHOST_EXPORT int KvHost_CheckRange(double start_hz, double stop_hz, char* message,
                                    size_t message_size);

/* One receiver as the bus lists it. */
#define KVHOST_SERIAL_CHARS 16
#define KVHOST_NAME_CHARS 64
typedef struct {
  char serial[KVHOST_SERIAL_CHARS]; /* e.g. "10001234" */
  char name[KVHOST_NAME_CHARS];     /* the one name hosts show, e.g. "KV receiver 10001234" */
  int in_use;                       /* 1: held by another program */
  int holder_pid;                   /* that program's process id when known, else 0 */
  int started_here;                 /* 1: started by this process (KvHost_Open) and still open */
} KvHostReceiver;

/* Lists the receivers on the bus (KV_USB=sim lists the virtual receiver).
 * Writes up to `max` entries and returns how many the bus has (which may be
 * more than `max`), or -1 with the reason in the message. */
KVHOST_EXPORT int KvHost_ListReceivers(KvHostReceiver* receivers, int max, char* message,
                                       size_t message_size);
/* The tracking generators on the bus (each serves whichever receiver starts
 * first), or -1 with the reason in the message. Starts nothing. */
KVHOST_EXPORT int KvHost_GeneratorsOnBus(char* message, size_t message_size);

/* Start flags. */
#define KVHOST_REREAD_TABLE 1 /* read the calibration table from the receiver, not the cache */

typedef struct {
  int record;            /* the library record now serving the receiver (and selected) */
  char serial[KVHOST_SERIAL_CHARS];
  int from_cache;        /* 1: the cached table was used, after it checked out */
  int has_generator;     /* 1: a tracking generator is on the bus */
  double start_seconds;  /* how long the start took */
} KvHostOpened;

/* Starts a receiver as the lowest library record this process has free
 * (through KVAPI_InitializeEx) and selects that record. Call it before any
 * KVAPI_ function that talks to a receiver. The receiver is then in the start
 * configuration of kv_api.h (10 dB, direct LO band, nominal gain, decimation
 * 1, IF path 0, clock family 0, preamplifier off), so measurements are
 * calibrated right away; KVAPI_Configure changes it. KvHost_Close ends it.
 *
 * `wanted` is a serial, a list position "0" to "7", or NULL/"" for the first
 * free receiver. The helper process serves only that receiver and is started
 * so that the terminal's signals reach the host alone. The cached table is
 * used when its entry matches the receiver (about 20 words of the receiver's
 * table are read back, some 0.2 s); otherwise, or with KVHOST_REREAD_TABLE,
 * the table is read over the same link (about 8 s) and cached, and a
 * mismatching entry is forgotten. Returns KVHOST_OK with *opened filled (the
 * message then holds a note, e.g. that the table could not be cached, or is
 * empty), or KVHOST_NO_RECEIVER ("no receiver with that serial (found: 1 2)"),
 * KVHOST_IN_USE ("receiver 1 is in use by process 123 (kvtool)"; also for a
 * receiver this process has open), KVHOST_START_FAILED or KVHOST_NO_RECORD,
 * with the reason in the message. */
KVHOST_EXPORT int KvHost_Open(const char* wanted, int flags, KvHostOpened* opened,
                              char* message, size_t message_size);
/* Ends the record's helper process (KVAPI_CyclePowerOnExit), freeing its
 * receiver for any program. The library starts each record once, so the
 * record itself is spent: a process has eight opens in its life. Returns
 * KVHOST_OK, or KVHOST_ARGUMENT for a record this process did not open or
 * has closed. */
KVHOST_EXPORT int KvHost_Close(int record);

/* The folder of the shared table cache: $XDG_CACHE_HOME/kvapi, else
 * ~/.cache/kvapi (absolute paths only; nothing is created). Writes it to
 * `folder` and returns KVHOST_OK, KVHOST_START_FAILED when neither variable is
 * set, or KVHOST_ARGUMENT when it does not fit in `folder_size` bytes. */
KVHOST_EXPORT int KvHost_CacheFolder(char* folder, size_t folder_size);
/* Replaces the cached table of `serial` (4096 bytes), kept as the receiver
 * holds it once written (KVAPI_WriteCalTable alters words that would read as
 * EEPROM commands), so that the next start's check finds it. Returns KVHOST_OK,
 * KVHOST_ARGUMENT for a table that does not look like a calibration, or
 * KVHOST_START_FAILED when it cannot be written; reason in the message. */
KVHOST_EXPORT int KvHost_StoreTable(const char* serial, const unsigned char* table,
                                    char* message, size_t message_size);
/* KVHOST_OK when `table` (4096 bytes) looks like a receiver's calibration,
 * else KVHOST_ARGUMENT with what is wrong in the message: a table of one
 * repeated byte (nothing was read, or an erased memory) or IF-response cells
 * that would pass no signal. */
KVHOST_EXPORT int KvHost_CheckTable(const unsigned char* table, char* message,
                                    size_t message_size);
/* Removes the cached table of `serial`; no error when there is none. */
KVHOST_EXPORT void KvHost_ForgetTable(const char* serial);

/* Digital fine-tuning: shifts complex samples by a fixed frequency, keeping
 * the phase from one block to the next, so that a stream tuned to the LO's
 * grid is centred on the frequency asked for. */
typedef struct KvHostFineTune KvHostFineTune;
/* shift_hz: the shift (asked - reached centre), |shift_hz| < rate / 2;
 * rate: the sample rate, > 0. NULL for arguments outside those ranges. */
KVHOST_EXPORT KvHostFineTune* KvHost_FineTuneNew(double shift_hz, double rate);
KVHOST_EXPORT void KvHost_FineTuneFree(KvHostFineTune* tune);
/* Shifts `count` interleaved I/Q pairs in place; `gap` samples that were lost
 * before this block (0 normally) keep the phase continuous across the gap. */
KVHOST_EXPORT void KvHost_FineTuneFloat(KvHostFineTune* tune, float* iq, size_t count,
                                        size_t gap);
/* The same for the library's separate integer I and Q arrays, rounded. */
KVHOST_EXPORT void KvHost_FineTuneInt(KvHostFineTune* tune, int* i, int* q, size_t count,
                                      size_t gap);

/* ---- The tune plan ---------------------------------------------------------
 * How the receiver is set for a measurement at a frequency: mixer band, IF
 * path, clock family, decimation, and the LOs it uses. Every host program
 * takes it from here, so a frequency is measured alike in each.
 *
 * The band rule: the divided band (mixer band 0) while the highest LO the
 * measurement uses is below KVHOST_DIRECT_BAND_FROM_LO_HZ, else the direct
 * band (1). The VCO runs 2.2 to 4.4 GHz: the direct band lands the library's
 * words for LOs from 2.2 GHz / 128 = 17.19 MHz up, the divided band for LOs
 * below 4.4 GHz / 16 = 275 MHz. 150 MHz, where the receiver's fast sweep
 * itself changes band (LO index 750), lies inside both reaches with a wide
 * margin: the high-side LO (RF + IF) and the low-side one (RF - IF, used for
 * image rejection; high-side again below 20 MHz) of any capture, stream or
 * sweep hop are both reachable in the band chosen, so nothing is retried.
 *
 * Measurements (I/Q capture, channel power, the measurement receiver, the
 * slow sweep, the fast sweep, the generator sweep) run in clock family 0,
 * IF path 0, decimation 1: the library's I/Q calibration and the measurement
 * receiver's figures are made for that sample clock. Streams run in IF path 0
 * with the clock family and decimation their rate gives. */
#define KVHOST_DIRECT_BAND_FROM_LO_HZ 150e6
/* Below this RF the library's low-side LO is high-side too. */
#define KVHOST_LOW_SIDE_FROM_HZ 20e6
/* The attenuator's steps, dB: 0 to 15 in steps of 5. */
#define KVHOST_ATTENUATION_STEP_DB 5.0
#define KVHOST_MAX_ATTENUATION_DB 15.0

/* What a plan is for. */
enum {
  KVHOST_USE_CAPTURE = 0,    /* I/Q capture, channel power, the measurement receiver */
  KVHOST_USE_STREAM = 1,     /* a continuous stream */
  KVHOST_USE_SLOW_SWEEP = 2, /* a hop of the slow (LO-stepped FFT) sweep */
  KVHOST_USE_FAST_SWEEP = 3, /* a hop of the fast (receiver-stepped) sweep; within a hop
                                the library changes band at LO index 750 itself, which is
                                the same rule */
  KVHOST_USE_TG_SWEEP = 4    /* a tracking-generator sweep */
};

/* The front-end settings a caller chooses. */
typedef struct {
  double attenuation_db; /* dB, 0 to 15; the nearest 5 dB step is taken (-2.5 <= a < 17.5) */
  int preamp;            /* 0 off, 1 on */
  int sensitivity;       /* 0 reduced gain, 1 nominal, 2 raised gain */
} KvHostFrontEnd;
/* The settings a front end starts with: 10 dB, preamp off, nominal gain. */
#define KVHOST_DEFAULT_ATTENUATION_DB 10.0

typedef struct {
  /* The request. */
  int use;                 /* KVHOST_USE_ */
  double low_hz, high_hz;  /* the RF range served, Hz; a capture or stream: its centre twice */
  /* The setting chosen. */
  int mixer_band;          /* 0 divided band, 1 direct band */
  int if_path;             /* 0 (the 10.69 MHz IF) or 1 */
  int clock_family;        /* 0 (486111.111 Hz sample clock) or 1 (468750 Hz) */
  int decimation;          /* 1 to 16 */
  double if_hz;            /* the final IF of that setting, Hz, at an oscillator ratio of 1 */
  double sample_rate_hz;   /* the samples' rate, Hz: nominal from KvHost_PlanTune, the
                              receiver's true one (by its oscillator ratio) from KvHost_Tune */
  double highest_lo_hz;    /* the high-side LO of high_hz, Hz: high_hz + if_hz */
  double lowest_lo_hz;     /* the low-side LO of low_hz, Hz (low_hz - if_hz; low_hz + if_hz
                              below KVHOST_LOW_SIDE_FROM_HZ) */
  int inverted;            /* 1: the library's raw samples carry the spectrum inverted in this
                              setting (a tone above the centre shows below it); the host's
                              captures and streams deliver it upright all the same */
  double attenuation_db;   /* the attenuator step used: 0, 5, 10 or 15 */
  int preamp;              /* 1: the preamplifier is on (it may be on anywhere in the range) */
  int sensitivity;         /* 0, 1 or 2, as asked */
  /* Filled by KvHost_Tune for a capture or a stream (0 before). */
  double reached_hz;       /* the centre the samples truly have once tuned, Hz: the library's
                              reached centre plus centre_correction_hz */
  double shift_hz;         /* the digital shift that centres them on low_hz: low_hz - reached_hz */
  double centre_correction_hz; /* KvHost_CentreCorrection of the setting, Hz */
  double level_correction_db;  /* dB to add to 10 log10 of a mean |s|^2 of samples at full
                              scale 1.0 (raw / KVHOST_FULL_SCALE) to have dBm at reached_hz */
} KvHostTunePlan;

/* Plans the setting for `use` over low_hz..high_hz (a capture or stream: its
 * centre, high_hz = low_hz) without a receiver; sends nothing.
 *   use: KVHOST_USE_.  low_hz, high_hz: Hz, within KVHOST_MIN_FREQUENCY_HZ to
 *   KVHOST_MAX_FREQUENCY_HZ, low_hz <= high_hz.
 *   rate_hz: a stream's rate, samples per second (0: KVHOST_DEFAULT_STREAM_RATE_HZ),
 *   one of KvHost_StreamRate's within KVHOST_RATE_TOLERANCE; for any other use 0.
 *   front_end: the settings, NULL for the defaults.
 *   plan: written on KVHOST_OK (the fields KvHost_Tune fills are 0).
 * Returns KVHOST_OK, or KVHOST_ARGUMENT with the reason in the message (plan
 * untouched). */
KVHOST_EXPORT int KvHost_PlanTune(int use, double low_hz, double high_hz, double rate_hz,
                                  const KvHostFrontEnd* front_end, KvHostTunePlan* plan,
                                  char* message, size_t message_size);
/* Applies a plan of KvHost_PlanTune to a started record and makes it the
 * current one: configures the front end (a clock-family change takes about
 * 1 s), switches the preamplifier, and for a capture or a stream tunes the
 * primary LO to low_hz and fills the plan's reached_hz, shift_hz,
 * centre_correction_hz, level_correction_db and true sample_rate_hz.
 *   record: 0 to 7, a started record (KvHost_Open).  plan: in and out.
 * Returns KVHOST_OK; KVHOST_ARGUMENT for a record outside 0 to 7 or a plan
 * that is not one of KvHost_PlanTune's; KVHOST_GONE when the record's link is
 * not open; KVHOST_FAILED; reason in the message. */
KVHOST_EXPORT int KvHost_Tune(int record, KvHostTunePlan* plan, char* message,
                              size_t message_size);

/* ---- Threads ---------------------------------------------------------------
 * The calls below that talk to a receiver (KvHost_Tune, the stream, capture,
 * power, measurement and sweep calls) take one lock of this process in turn,
 * so threads may call them at once: each waits for the one before. The
 * library itself takes no locks: while such a call runs, make no kv_api.h
 * call from another thread. A stream is read from one thread at a time. */

/* ---- The stream ------------------------------------------------------------
 * A continuous stream of packets of KVHOST_STREAM_PACKET_PAIRS pairs, tuned
 * by the plan, delivered upright and (unless KVHOST_LO_CENTRE) shifted
 * onto the frequency asked for. Lost samples are reported with the packet
 * after them, never as an error: the library marks the first packet after
 * the host fell behind, and a stall (no whole packet within 250 ms, after
 * which the library's stream must start again) is answered by a restart and
 * counted as a gap. Only a receiver that stays silent (8 packets in a row, or
 * 3 s without a whole packet) ends the stream with KVHOST_NO_DATA. While a
 * stream runs, nothing else may be sent to its record: the host's other calls
 * on that record are refused with KVHOST_ARGUMENT. A stream started again
 * after another call has set its record otherwise is tuned again first. */
typedef struct KvHostStream KvHostStream;

/* Flags of streams and captures. */
#define KVHOST_LO_CENTRE 1 /* no digital shift: the samples are centred on reached_hz */

/* A packet's place in the stream. */
typedef struct {
  unsigned long long first_pair; /* the stream's count of pairs before this packet, the lost
                                    ones included (estimated from the host's clock) */
  unsigned long long lost_pairs; /* pairs lost just before this packet (0: it continues the one
                                    before); an estimate from the host's clock, at least one
                                    packet's worth when a gap was seen */
  int gap;                       /* 1: samples were lost before this packet */
  int restarted;                 /* 1: the stream was started again after a stall before it */
} KvHostPacket;

/* Makes a stream on a started record: plans it for frequency_hz and rate_hz
 * and applies the plan (KvHost_Tune; a clock-family change takes about 1 s
 * here, not at the start). Nothing streams until KvHost_StreamStart.
 *   record: 0 to 7, started by KvHost_Open.  frequency_hz: the centre, Hz,
 *   within the range.  rate_hz: as KvHost_PlanTune (0: the default rate).
 *   front_end: NULL for the defaults.  flags: 0 or KVHOST_LO_CENTRE.
 *   stream: receives the stream on KVHOST_OK, else NULL.
 * Returns KVHOST_OK; KVHOST_ARGUMENT; KVHOST_OUT_OF_MEMORY; KVHOST_GONE;
 * KVHOST_FAILED; reason in the message. */
KVHOST_EXPORT int KvHost_StreamOpen(int record, double frequency_hz, double rate_hz,
                                    const KvHostFrontEnd* front_end, int flags,
                                    KvHostStream** stream, char* message, size_t message_size);
/* Stops the stream if it runs and frees it; NULL is ignored. */
KVHOST_EXPORT void KvHost_StreamFree(KvHostStream* stream);
/* Copies the stream's plan as applied (rate, centres, level correction).
 * Returns KVHOST_OK, or KVHOST_ARGUMENT for a NULL argument. */
KVHOST_EXPORT int KvHost_StreamPlan(const KvHostStream* stream, KvHostTunePlan* plan);
/* Starts the stream (the receiver's stream header is awaited, up to 2 s);
 * KVHOST_OK when it already runs. Returns KVHOST_OK, KVHOST_ARGUMENT (NULL),
 * KVHOST_GONE, KVHOST_NO_DATA (no stream header), reason in the message. */
KVHOST_EXPORT int KvHost_StreamStart(KvHostStream* stream, char* message, size_t message_size);
/* Stops the stream; a stopped stream may be started again (the next packet
 * then counts as after a gap). Returns KVHOST_OK or KVHOST_ARGUMENT (NULL). */
KVHOST_EXPORT int KvHost_StreamStop(KvHostStream* stream);
/* Retunes the stream to frequency_hz in the same rate and front end; a running
 * stream is stopped, retuned and started again, and its next packet counts as
 * after a gap. Returns as KvHost_StreamOpen and KvHost_StreamStart. */
KVHOST_EXPORT int KvHost_StreamSetFrequency(KvHostStream* stream, double frequency_hz,
                                            char* message, size_t message_size);
/* Takes the next packet of a started stream as KVHOST_STREAM_PACKET_PAIRS
 * interleaved I/Q floats at full scale 1.0, upright and centred.
 *   iq: 2 x KVHOST_STREAM_PACKET_PAIRS floats, written only on KVHOST_OK.
 *   packet: NULL, or receives the packet's place on KVHOST_OK.
 *   timeout_ms: the longest wait, ms, >= 0; negative: until a packet comes or
 *   the receiver counts as silent.
 * A wait may overrun timeout_ms by the library's own wait for a packet
 * (250 ms), or for a restart's stream header (up to 2 s).
 * Returns KVHOST_OK; KVHOST_TIMEOUT (no packet yet: the stream runs on and a
 * later call continues it); KVHOST_NO_DATA (the receiver stayed silent: 8
 * packets in a row or 3 s; the stream is stopped); KVHOST_GONE (the receiver
 * went away; stopped); KVHOST_FAILED (another library failure; stopped);
 * KVHOST_ARGUMENT (NULL, or a stream not started). */
KVHOST_EXPORT int KvHost_StreamReadFloat(KvHostStream* stream, float* iq, KvHostPacket* packet,
                                         int timeout_ms);
/* The same into two arrays of KVHOST_STREAM_PACKET_PAIRS ints in the library's
 * raw scale (full scale +-32768), rounded after the shift. */
KVHOST_EXPORT int KvHost_StreamReadInt(KvHostStream* stream, int* i, int* q, KvHostPacket* packet,
                                       int timeout_ms);

/* ---- Captures and measurements --------------------------------------------
 * Each configures the record by the capture plan for its frequency, makes it
 * the current record, and measures; `record` is 0 to 7, a started record.
 * Results: KVHOST_OK; KVHOST_ARGUMENT (an argument out of range); KVHOST_OUT_OF_MEMORY;
 * KVHOST_GONE; KVHOST_NO_DATA (the capture did not arrive whole);
 * KVHOST_FAILED; reason in the message. */

/* What a capture was. */
typedef struct {
  double centre_hz;          /* the samples' centre, Hz: the frequency asked, or reached_hz
                                with KVHOST_LO_CENTRE */
  double reached_hz;         /* the centre the LO reached (corrected), Hz */
  double sample_rate_hz;     /* the receiver's true sample rate, Hz */
  double level_correction_db; /* as KvHostTunePlan's: dBm = 10 log10(mean |s|^2) + this, for
                                samples at full scale 1.0 */
} KvHostCapture;

/* Captures `count` I/Q pairs centred on frequency_hz, upright.
 *   frequency_hz: Hz, within the range.
 *   front_end: NULL for the defaults.  flags: 0 or KVHOST_LO_CENTRE.
 *   iq: 2 x count floats, interleaved I/Q at full scale 1.0, written on KVHOST_OK.
 *   count: a multiple of KVHOST_CAPTURE_UNIT_PAIRS up to KVHOST_MAX_CAPTURE_PAIRS.
 *   capture: NULL, or receives what the capture was. */
KVHOST_EXPORT int KvHost_CaptureFloat(int record, double frequency_hz,
                                      const KvHostFrontEnd* front_end, int flags, float* iq,
                                      int count, KvHostCapture* capture, char* message,
                                      size_t message_size);
/* The same into two arrays of `count` ints in the library's raw scale. */
KVHOST_EXPORT int KvHost_CaptureInt(int record, double frequency_hz,
                                    const KvHostFrontEnd* front_end, int flags, int* i, int* q,
                                    int count, KvHostCapture* capture, char* message,
                                    size_t message_size);
/* The calibrated power, dBm, of all the receiver passes around frequency_hz
 * (about +-0.4 x the sample rate) in one capture.
 *   pairs: the capture's size as `count` above; 0 for KVHOST_POWER_PAIRS.
 *   dbm: receives the power (minus infinity for a capture of zeros). */
KVHOST_EXPORT int KvHost_ChannelPower(int record, double frequency_hz,
                                      const KvHostFrontEnd* front_end, int pairs, double* dbm,
                                      char* message, size_t message_size);

/* The audio filters of a measurement. */
#define KVHOST_MEASURE_LOWPASS_HZ 15e3 /* the low-pass front ends apply unless told otherwise */

/* The AM/FM figures of the carrier at a frequency, taken about the carrier:
 * the FM figures are its deviation (not its offset from the centre), the AM
 * figures its depth (not the envelope's 100 %), whichever filters are on. */
typedef struct {
  double carrier_hz;          /* the measured carrier frequency, Hz */
  double fm_peak_pos_hz;      /* FM deviation, Hz: largest upward */
  double fm_peak_neg_hz;      /* FM deviation, Hz: largest downward, signed (about -5000 for
                                 a 5 kHz deviation) */
  double fm_rms_hz;           /* FM deviation, Hz rms */
  double fm_audio_hz;         /* the FM modulating frequency, Hz, 0 when not found */
  double am_peak_pos_percent; /* AM depth, %, upward */
  double am_peak_neg_percent; /* AM depth, %, downward */
  double am_rms_percent;      /* AM depth, % rms */
  double am_audio_hz;         /* the AM modulating frequency, Hz, 0 when not found */
  double channel_power_dbm;   /* calibrated power of a capture at the same centre, dBm */
  double power_db_uncalibrated; /* the measurement receiver's own figure, dB, not corrected */
  double lowpass_hz;          /* the low-pass used, Hz, 0 when off */
  double bandpass_hz;         /* the band-pass centre used, Hz, 0 when off */
} KvHostMeasurement;

/* Runs the measurement receiver (KVAPI_RunMeasurementReceiver, 65,536 pairs)
 * at frequency_hz and a calibrated channel power beside it.
 *   lowpass_hz: the audio low-pass cut-off, Hz, 0 < lowpass_hz < 243055 (half
 *   the sample rate); 0 switches it off (the figures then take in all the
 *   receiver passes within about 200 kHz, not only the carrier's modulation).
 *   bandpass_hz: the audio band-pass centre, Hz, 0 < bandpass_hz < 243055;
 *   0 switches it off.
 *   measurement: receives the figures on KVHOST_OK. */
KVHOST_EXPORT int KvHost_Measure(int record, double frequency_hz, const KvHostFrontEnd* front_end,
                                 double lowpass_hz, double bandpass_hz,
                                 KvHostMeasurement* measurement, char* message,
                                 size_t message_size);

/* ---- The swept spectrum ----------------------------------------------------
 * A spectrum over any range in calibrated dBm, measured in hops (about
 * KVHOST_SLOW_HOP_HZ for the slow sweep, KVHOST_FAST_HOP_HZ for the fast one)
 * that are handed to a callback as they come, each hop planned by the band
 * rule. Point k lies at start_hz + k x bin_hz. */
#define KVHOST_SLOW_HOP_HZ 2e6
#define KVHOST_FAST_HOP_HZ 20e6
/* The fast sweep's raster: its FFT size / 2 points per 200 kHz LO index. */
#define KVHOST_FAST_RASTER_HZ 200e3
/* The settings every front end sweeps with unless its user chooses others:
 * the slow sweep's FFT size and blocks averaged, and the fast sweep's FFT size. */
#define KVHOST_SWEEP_FFT_SIZE 1024
#define KVHOST_SWEEP_BLOCKS 1
#define KVHOST_FAST_SWEEP_FFT_SIZE 64

typedef struct {
  double start_hz, stop_hz; /* the range, Hz, within the receiver's, start < stop */
  int fast;                 /* 0 the slow sweep (LO-stepped FFT), 1 the fast one */
  int fft_size;             /* slow: a power of two from 2 to 65536 (KVHOST_SWEEP_FFT_SIZE);
                               fast: a power of two from 8 to 256 (KVHOST_FAST_SWEEP_FFT_SIZE) */
  int blocks;               /* slow: FFTs averaged per LO step, >= 1 (KVHOST_SWEEP_BLOCKS), with
                               fft_size x blocks a multiple of 512 up to 130560; fast: ignored */
  int image_rejection;      /* 1: each step is also taken with the low-side LO and the lower
                               level kept; 0: high-side only */
  const KvHostFrontEnd* front_end; /* NULL for the defaults */
} KvHostSweepSettings;

typedef struct {
  double bin_hz;            /* the points' spacing, Hz */
  long long points;         /* points of the whole sweep */
  int hops;                 /* hops it is measured in */
  int points_per_hop;       /* points of each hop but the last */
} KvHostSweepPlan;

/* Plans a sweep without a receiver. Returns KVHOST_OK with *plan filled, or
 * KVHOST_ARGUMENT naming the setting at fault (plan untouched). */
KVHOST_EXPORT int KvHost_PlanSweep(const KvHostSweepSettings* settings, KvHostSweepPlan* plan,
                                   char* message, size_t message_size);
/* The first frequency and the points of hop `hop` (0 to hops - 1) of a plan's
 * sweep. Returns KVHOST_OK or KVHOST_ARGUMENT. */
KVHOST_EXPORT int KvHost_SweepHop(const KvHostSweepSettings* settings, int hop, double* low_hz,
                                  int* points);

/* Called after each hop with its levels (dBm, `points` of them from low_hz at
 * bin_hz); return 0 to go on, nonzero to stop the sweep (KVHOST_CANCELLED).
 * It runs on the caller's thread between hops, outside the host's lock (each
 * hop takes it alone, so other threads are served between hops). */
typedef int (*KvHostSweepProgress)(void* context, int hop, int hops, double low_hz,
                                   double bin_hz, const double* dbm, int points);

/* Measures a sweep on a started record, hop by hop.
 *   dbm: NULL, or room for `capacity` levels: the sweep's points in order, as
 *   far as they were measured (a failed or cancelled sweep leaves the hops done).
 *   capacity: doubles at dbm, 0 with NULL.
 *   progress, context: NULL, or the callback and its argument.
 *   written: NULL, or receives the points written to dbm.
 * Returns KVHOST_OK; KVHOST_CANCELLED; KVHOST_ARGUMENT (settings, or dbm too
 * small for the plan's points); KVHOST_OUT_OF_MEMORY; KVHOST_GONE;
 * KVHOST_NO_DATA; KVHOST_FAILED; reason in the message. */
KVHOST_EXPORT int KvHost_Sweep(int record, const KvHostSweepSettings* settings, double* dbm,
                               long long capacity, KvHostSweepProgress progress, void* context,
                               long long* written, char* message, size_t message_size);

/* ---- The tracking-generator sweep ------------------------------------------
 * The response of a network between the generator and the receiver's input:
 * the generator steps from start_hz by step_hz while the receiver follows.
 * The levels are RAW dB, relative to a raw amplitude of 1, not dBm: no
 * calibration is applied, so compare points with each other or with a
 * through measurement of the same points. */
/* The generator takes frequencies in these units, truncated. */
#define KVHOST_GENERATOR_UNIT_HZ 10.0

/*   record: 0 to 7, started, with a tracking generator on the bus.
 *   start_hz: Hz, >= KVHOST_MIN_FREQUENCY_HZ.  step_hz: Hz, >= 10.
 *   points: 1 to 65535, the last one start + (points - 1) x step within the range.
 *   generator_attenuation: the generator's attenuation code, 0 to 255
 *   (the virtual generator puts out -10 dBm less the code in dB).
 *   front_end: NULL for the defaults.
 *   levels_db: `points` doubles, raw dB, written on KVHOST_OK.
 *   frequencies_hz: NULL, or `points` doubles: the frequencies the generator
 *   visited (start and step truncated to KVHOST_GENERATOR_UNIT_HZ).
 * Returns KVHOST_OK; KVHOST_NO_GENERATOR; KVHOST_ARGUMENT; KVHOST_GONE;
 * KVHOST_NO_DATA; KVHOST_FAILED; reason in the message. The receiver's step
 * sync is always switched off again. */
KVHOST_EXPORT int KvHost_TgSweep(int record, double start_hz, double step_hz, int points,
                                 int generator_attenuation, const KvHostFrontEnd* front_end,
                                 double* levels_db, double* frequencies_hz, char* message,
                                 size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* KV_HOST_H */
