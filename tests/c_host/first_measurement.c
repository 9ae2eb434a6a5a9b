/*
 * A plain C host program: starts the virtual receiver of the default scene
 * with KvHost_Open and measures the scene's unmodulated 100.3 MHz carrier as
 * kvtool does (a capture with KVAPI_GetIQDataPacket, then KVAPI_GetChannelPower
 * over it), first with no KVAPI_Configure at all, then after an explicit
 * KVAPI_Configure of the start configuration. Both must read the carrier's
 * level. It runs in a runtime folder and table cache of its own, made and
 * removed here. Exit status 0 when every case holds, 1 otherwise.
 */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kv_api.h>
#include <kv_host.h>

/* The default scene's carrier (scenes/default.json). */
#define TONE_HZ 100.3e6
#define TONE_DBM (-30.0)
/* The calibrated level holds to a few hundredths of a dB here; the fault this
 * guards against read 7.3 dB high. */
#define TOLERANCE_DB 0.5
/* The pairs of kvtool's level capture. */
#define PAIRS 16384
/* Every library call bounds its own waits; this bounds the program. */
#define WHOLE_RUN_BOUND_S 100

typedef struct {
  const char* name;
  int configure; /* 1: KVAPI_Configure of the start configuration first */
} Case;

static const Case kCases[] = {
    {"right after the start, without KVAPI_Configure", 0},
    {"after KVAPI_Configure(10, 1, 1, 1, 0, 0)", 1},
};

static int RemoveEntry(const char* path, const struct stat* info, int type, struct FTW* walk) {
  (void)info;
  (void)type;
  (void)walk;
  return remove(path);
}

/* 1 when the case's measurement reads the carrier, else 0 (the reason printed). */
static int RunCase(const Case* c) {
  static int i[PAIRS], q[PAIRS];
  double centre = TONE_HZ;
  double dbm;
  int result;
  if (c->configure) {
    result = KVAPI_Configure(10.0, 1, 1, 1, 0, 0);
    if (result != KVAPI_OK) {
      printf("FAIL %s: KVAPI_Configure returned %d\n", c->name, result);
      return 0;
    }
  }
  result = KVAPI_GetIQDataPacket(i, q, &centre, PAIRS);
  if (result != KVAPI_OK) {
    printf("FAIL %s: KVAPI_GetIQDataPacket returned %d\n", c->name, result);
    return 0;
  }
  dbm = KVAPI_GetChannelPower(centre, i, q, PAIRS);
  if (!(fabs(dbm - TONE_DBM) <= TOLERANCE_DB)) {
    printf("FAIL %s: %.2f dBm at %.0f Hz, the scene has %.2f dBm\n", c->name, dbm, centre,
           TONE_DBM);
    return 0;
  }
  printf("ok   %s: %.2f dBm at %.0f Hz\n", c->name, dbm, centre);
  return 1;
}

int main(void) {
  char folder[] = "/tmp/kv-c-host-XXXXXX";
  char cache[sizeof folder + 16];
  char message[256];
  KvHostOpened opened;
  size_t k;
  int passed = 0;
  int status;

  alarm(WHOLE_RUN_BOUND_S);
  if (mkdtemp(folder) == NULL) { /* mode 0700, as the runtime folder must be */
    perror("mkdtemp");
    return 1;
  }
  snprintf(cache, sizeof cache, "%s/cache", folder);
  setenv("KV_USB", "sim", 1);
  setenv("KV_RUNTIME_DIR", folder, 1);
  setenv("XDG_CACHE_HOME", cache, 1);
  unsetenv("KV_SIM_SCENE");
  unsetenv("KV_SIM_TRACE");

  status = KvHost_Open(NULL, 0, &opened, message, sizeof message);
  if (status != KVHOST_OK) {
    printf("FAIL KvHost_Open returned %d: %s\n", status, message);
  } else {
    for (k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) passed += RunCase(&kCases[k]);
    KvHost_Close(opened.record);
  }
  nftw(folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return passed == (int)(sizeof kCases / sizeof kCases[0]) ? 0 : 1;
}
