// kvtool: a command-line host program for the receiver, on the public library
// interface alone.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kv_api.h"
#include "protocol/cal_table.h"

namespace {

constexpr int kPacketPairs = 4096;
constexpr double kFullScale = 32768.0;

struct Options {
  bool sim = false;
  std::string scene;
  int device = 0;
};

// Where a stream is tuned; without a frequency the receiver stays as started.
struct Tuning {
  double frequencyHz = 0;
  double attenuationDb = 10;
};

// The divided LO band reaches up to about 264 MHz, the direct band from about
// 17 MHz up; between them either serves.
constexpr double kDividedBandTopHz = 200e6;

// Starts records 0..device in order, as the library numbers its pumps.
bool StartReceiver(const Options& options) {
  if (options.sim || !options.scene.empty()) setenv("KV_USB", "sim", 0);
  if (!options.scene.empty()) setenv("KV_SIM_SCENE", options.scene.c_str(), 1);
  for (int index = 0; index <= options.device; ++index) {
    const int result = KVAPI_InitializeNext();
    if (result != KVAPI_OK) {
      std::fprintf(stderr,
                   "kvtool: receiver %d did not start (result %d). Is it plugged in and "
                   "allowed to you? Without hardware, try --sim.\n",
                   index, result);
      return false;
    }
  }
  return KVAPI_SelectDevice(options.device) == KVAPI_OK;
}

// Ends every pump this program started.
void StopReceivers(int lastDevice) {
  for (int index = 0; index <= lastDevice; ++index) {
    if (KVAPI_SelectDevice(index) == KVAPI_OK) KVAPI_CyclePowerOnExit();
  }
}

int Info(const Options& options) {
  if (!StartReceiver(options)) return 1;
  unsigned char table[kv::protocol::kCalTableSize];
  KVAPI_CopyCalTable(table, options.device);
  const kv::protocol::CalTableView cal(table);
  const double ratio = cal.OscillatorRatio();
  std::printf("receiver %d\n", options.device);
  std::printf("  serial              %d\n", KVAPI_GetSerNum());
  std::printf("  temperature         %.2f C\n", static_cast<double>(KVAPI_GetTemperature()));
  std::printf("  oscillator ratio    %.9f (reference %+.3f ppm)\n", ratio,
              (1.0 / ratio - 1.0) * 1e6);
  std::printf("  reference levels    %.2f dB below 150 MHz, %.2f dB above\n",
              cal.RefLevelLowDb(), cal.RefLevelHighDb());
  std::printf("  IF response         %.2f (path 0, centre), %.2f (path 1)\n",
              cal.IfResponse(0, 25), cal.IfResponse(1, 0));
  StopReceivers(options.device);
  return 0;
}

int Stream(const Options& options, const Tuning& tuning, int packets) {
  if (!StartReceiver(options)) return 1;
  const bool tuned = tuning.frequencyHz > 0;
  if (tuned) {
    const int band = tuning.frequencyHz < kDividedBandTopHz ? 0 : 1;
    double reached = tuning.frequencyHz;
    if (KVAPI_Configure(tuning.attenuationDb, band, 1, 1, 1, 1) != KVAPI_OK ||
        KVAPI_SetupLO(&reached, 0, options.device) != KVAPI_OK) {
      std::fprintf(stderr, "kvtool: cannot tune to %.6f MHz with %.1f dB attenuation\n",
                   tuning.frequencyHz / 1e6, tuning.attenuationDb);
      StopReceivers(options.device);
      return 1;
    }
    std::printf("tuned to %.6f MHz (asked %.6f MHz), attenuation %.0f dB\n", reached / 1e6,
                tuning.frequencyHz / 1e6, tuning.attenuationDb);
  }
  std::vector<int> i(kPacketPairs), q(kPacketPairs);
  int incomplete = 0;
  KVAPI_StartStreamingData(options.device);
  std::printf(tuned ? "packet  mean power (dBFS)  channel power (dBm)\n"
                    : "packet  mean power (dBFS)\n");
  for (int packet = 0; packet < packets; ++packet) {
    if (KVAPI_GetStreamingPacket(i.data(), q.data(), options.device) != KVAPI_OK) {
      ++incomplete;
      std::printf("%6d  incomplete\n", packet);
      continue;
    }
    double power = 0;
    for (int k = 0; k < kPacketPairs; ++k) {
      power += static_cast<double>(i[k]) * i[k] + static_cast<double>(q[k]) * q[k];
    }
    power /= kPacketPairs * kFullScale * kFullScale;
    std::printf("%6d  %8.2f", packet, 10.0 * std::log10(power > 0 ? power : 1e-30));
    if (tuned) {
      std::printf("  %19.2f",
                  KVAPI_GetChannelPower(tuning.frequencyHz, i.data(), q.data(), kPacketPairs));
    }
    std::printf("\n");
  }
  KVAPI_StopStreamingData(options.device);
  std::printf("%d packets, %d incomplete\n", packets, incomplete);
  StopReceivers(options.device);
  return incomplete == 0 ? 0 : 1;
}

int SaveTable(const Options& options, const std::string& path) {
  if (!StartReceiver(options)) return 1;
  unsigned char table[kv::protocol::kCalTableSize];
  KVAPI_CopyCalTable(table, options.device);
  StopReceivers(options.device);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(table), sizeof table);
  if (!out) {
    std::fprintf(stderr, "kvtool: cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("calibration table of receiver %d saved to %s\n", options.device, path.c_str());
  return 0;
}

int WriteTable(const Options& options, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> table(kv::protocol::kCalTableSize + 1);
  in.read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(table.size()));
  if (in.gcount() != static_cast<std::streamsize>(kv::protocol::kCalTableSize)) {
    std::fprintf(stderr, "kvtool: %s is not a %zu-byte calibration table\n", path.c_str(),
                 kv::protocol::kCalTableSize);
    return 1;
  }
  if (!StartReceiver(options)) return 1;
  KVAPI_WriteCalTable(table.data());
  StopReceivers(options.device);
  std::printf("calibration table written to receiver %d; it applies from its next start\n",
              options.device);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvtool: run a spectrum-analyser receiver from the command line"};
  app.require_subcommand(1);
  Options options;
  int packets = 10;
  Tuning tuning;
  std::string tablePath;

  app.add_flag("--sim", options.sim, "Use the virtual receiver instead of USB (KV_USB=sim)");
  app.add_option("--scene", options.scene, "Scene file of the virtual receiver (implies --sim)")
      ->check(CLI::ExistingFile);
  app.add_option("-d,--device", options.device, "Receiver record, 0 to 7")
      ->check(CLI::Range(0, KVAPI_MAX_DEVICES - 1));

  CLI::App* info = app.add_subcommand("info", "Start a receiver; show identity and calibration");
  CLI::App* stream = app.add_subcommand("stream", "Stream I/Q and show each packet's power");
  stream->add_option("-n,--packets", packets, "Packets of 4096 pairs")
      ->check(CLI::Range(1, 1000000));
  stream->add_option("-f,--freq", tuning.frequencyHz, "Tune to this frequency first, Hz")
      ->check(CLI::Range(20e3, 4.4e9));
  stream->add_option("-a,--atten", tuning.attenuationDb, "Attenuation, dB (0, 5, 10, 15)")
      ->check(CLI::Range(0.0, 15.0));
  CLI::App* save = app.add_subcommand("save-table", "Save the receiver's calibration table");
  save->add_option("file", tablePath, "Output file (4096 bytes)")->required();
  CLI::App* write = app.add_subcommand("write-table", "Write a calibration table to the receiver");
  write->add_option("file", tablePath, "A 4096-byte table")->required()->check(CLI::ExistingFile);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help is a success; every mistake on the command line is exit status 2.
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (*info) return Info(options);
  if (*stream) return Stream(options, tuning, packets);
  if (*save) return SaveTable(options, tablePath);
  if (*write) return WriteTable(options, tablePath);
  return 1;
}
