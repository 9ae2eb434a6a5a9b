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
 * call at a time. The fine-tuning objects are independent of each other.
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
  KVHOST_INTERNAL = 7       /* a fault inside the layer that no argument explains */
};

/* The receiver's tuning range and stream rates. */
#define KVHOST_MIN_FREQUENCY_HZ 20e3
#define KVHOST_MAX_FREQUENCY_HZ 4.4e9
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

#ifdef __cplusplus
}
#endif

#endif /* KV_HOST_H */
