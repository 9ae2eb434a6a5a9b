/*
 * A host program built against an installed kvapi, as its users build theirs:
 * it starts the virtual receiver of the default scene and measures the scene's
 * unmodulated 100.3 MHz carrier at -30 dBm. Exit status 0 when the serial and
 * the level are the scene's, 1 otherwise.
 *
 *   measure_tone            start the receiver and measure
 *   measure_tone --serial   only read the serial from the bus (starts nothing)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kv_api.h>
#ifdef KV_WITH_HOST
#include <kv_host.h>
#endif

/* The default scene's receiver and carrier (scenes/default.json). */
#define SCENE_SERIAL 10000001
#define TONE_HZ 100.3e6
#define TONE_DBM (-30.0)
/* The calibrated level holds to a few tenths of a dB; a fault is several dB. */
#define TOLERANCE_DB 1.5
/* Half the 10 dB attenuator: the carrier stays well below full scale. */
#define ATTENUATION_DB 10.0
#define PAIRS 16384
/* Below 200 MHz the direct mixer band is the first choice. */
#define DIVIDED_BAND_TOP_HZ 200e6
/* The stream rate at clock family 0 and no decimation, samples per second. */
#define FULL_RATE 486111.1

static int fail(const char* what) {
  fprintf(stderr, "measure_tone: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  static int i[PAIRS], q[PAIRS];
  double centre = TONE_HZ;
  double dbm;
  int serial, band, result = KVAPI_ERR_FREQUENCY;

#ifdef KV_WITH_HOST
  {
    const double rate = KvHost_StreamRate(0, 1);
    if (fabs(rate - FULL_RATE) > 1.0) {
      fprintf(stderr, "measure_tone: KvHost_StreamRate(0, 1) = %.1f\n", rate);
      return 1;
    }
  }
#endif
  if (argc > 1 && strcmp(argv[1], "--serial") == 0) {
    serial = KVAPI_GetSerNum();
    printf("serial %d\n", serial);
    return serial == SCENE_SERIAL ? 0 : fail("not the scene's receiver");
  }

  if (KVAPI_Initialize() != KVAPI_OK) return fail("KVAPI_Initialize failed");
  serial = KVAPI_GetSerNum();
  for (band = TONE_HZ < DIVIDED_BAND_TOP_HZ ? 0 : 1; result == KVAPI_ERR_FREQUENCY && band < 2;
       ++band) {
    result = KVAPI_Configure(ATTENUATION_DB, band, 1, 1, 0, 0);
    if (result == KVAPI_OK) result = KVAPI_GetIQDataPacket(i, q, &centre, PAIRS);
  }
  dbm = result == KVAPI_OK ? KVAPI_GetChannelPower(centre, i, q, PAIRS) : NAN;
  KVAPI_CyclePowerOnExit();

  printf("serial %d, centre %.0f Hz, %.2f dBm\n", serial, centre, dbm);
  if (serial != SCENE_SERIAL) return fail("not the scene's receiver");
  if (result != KVAPI_OK) return fail("the capture failed");
  if (!(fabs(dbm - TONE_DBM) <= TOLERANCE_DB)) return fail("the carrier's level is off");
  return 0;
}
