// kvtool on the real USB path: kvsim-usb puts the scene's receivers on the
// emulated bus and kvtool, its pump, libftdi1 and libusb reach them as they
// would reach a receiver on a real bus.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 120000;
// How soon after the receiver leaves the bus a running command must end.
constexpr double kUnplugBoundS = 2.0;
constexpr double kToneA = 431.5e6, kToneADbm = -40;
constexpr double kToneB = 437.25e6, kToneBDbm = -65;
constexpr double kStreamTone = 100.32e6;

std::string SceneFile() {
  static const std::string path = [] {
    const std::string file = test::RuntimeDir() + "/real-path.json";
    std::ofstream(file) << R"({
      "receivers": [ { "serial": "70000001", "tracking_generator": { "serial": "70000002" } } ],
      "noise_dbm_hz": -160,
      "signals": [ { "freq_hz": 431.5e6, "level_dbm": -40 },
                   { "freq_hz": 437.25e6, "level_dbm": -65 },
                   { "freq_hz": 100.32e6, "level_dbm": -40 } ] })";
    return file;
  }();
  return path;
}

std::map<std::string, std::string> Environment() {
  return {{"XDG_CACHE_HOME", test::RuntimeDir() + "/cache"}};
}

// `kvsim-usb [options] -- kvtool ARGS`.
test::ProgramRun OnRealPath(const std::vector<std::string>& options,
                            const std::vector<std::string>& kvtoolArgs) {
  std::vector<std::string> args = {"--scene", SceneFile()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.push_back(KVTOOL_PATH);
  args.insert(args.end(), kvtoolArgs.begin(), kvtoolArgs.end());
  return test::RunProgram(KVSIM_USB_PATH, args, Environment(), kRunBoundMs);
}

// Processes still running in this test's runtime folder (pumps and kvtool
// inherit it): none may outlive kvsim-usb.
std::vector<std::string> Leftovers() {
  std::vector<std::string> left;
  const std::string mark = std::string("KV_RUNTIME_DIR=") + test::RuntimeDir();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(pid) == getpid()) continue;
    std::string environ = test::ReadText(entry.path().string() + "/environ");
    for (char& c : environ) c = c == '\0' ? '\n' : c;
    std::istringstream lines(environ);
    for (std::string line; std::getline(lines, line);) {
      if (line == mark) left.push_back(pid + " " + test::ReadText(entry.path().string() + "/comm"));
    }
  }
  return left;
}

// The seconds kvsim-usb measured from the receiver leaving to the command's end.
double SecondsToNotice(const std::string& errorOutput) {
  const std::string tag = "the command ended ";
  const std::size_t at = errorOutput.find(tag);
  if (at == std::string::npos) return -1;
  return std::atof(errorOutput.c_str() + at + tag.size());
}

struct CsvSweep {
  std::vector<double> hz, dbm;
};

CsvSweep ReadCsv(const std::string& path) {
  CsvSweep sweep;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    sweep.hz.push_back(std::atof(line.c_str()));
    sweep.dbm.push_back(std::atof(line.c_str() + comma + 1));
  }
  return sweep;
}

// The strongest point within `span` of `hz`, and where it lies.
void Strongest(const CsvSweep& sweep, double hz, double span, double* level, double* at) {
  *level = -1e9;
  for (std::size_t k = 0; k < sweep.hz.size(); ++k) {
    if (std::fabs(sweep.hz[k] - hz) <= span && sweep.dbm[k] > *level) {
      *level = sweep.dbm[k];
      *at = sweep.hz[k];
    }
  }
}

TEST(RealPath, SweepsReadTheScenesTonesThroughLibftdi) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
  };
  const Case cases[] = {{"slow", {}}, {"fast", {"--fast"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string csv = test::RuntimeDir() + "/sweep-" + c.name + ".csv";
    std::vector<std::string> args = {"sweep", "430M:440M", "-o", csv};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const test::ProgramRun run = OnRealPath({}, args);
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    const CsvSweep sweep = ReadCsv(csv);
    ASSERT_GT(sweep.hz.size(), 100u);
    const double bin = sweep.hz[1] - sweep.hz[0];
    for (const auto& [hz, dbm] : {std::pair{kToneA, kToneADbm}, std::pair{kToneB, kToneBDbm}}) {
      double level = 0, at = 0;
      Strongest(sweep, hz, 5 * bin + 20e3, &level, &at);
      EXPECT_NEAR(level, dbm, 0.5) << hz;
      EXPECT_NEAR(at, hz, bin) << hz;
    }
  }
  EXPECT_TRUE(Leftovers().empty());
}

TEST(RealPath, TwentySecondsOfStreamWithoutLossOrPhaseBreak) {
  const std::string name = test::RuntimeDir() + "/station";
  const test::ProgramRun run =
      OnRealPath({}, {"stream", "100.3M", "-o", name, "--seconds", "20"});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
  const double rate = meta["global"]["core:sample_rate"].get<double>();
  const std::uint64_t count = meta["global"]["kvapi:sample_count"].get<std::uint64_t>();
  EXPECT_EQ(meta["global"]["kvapi:lost_packet_gaps"], 0);
  EXPECT_TRUE(meta["annotations"].empty()) << meta["annotations"].dump();
  ASSERT_EQ(meta["captures"].size(), 1u);
  EXPECT_GT(static_cast<double>(count), 19.5 * rate);
  const std::string data = test::ReadText(name + ".sigmf-data");
  ASSERT_EQ(data.size(), count * 4);

  // The tone's phase advances by one step from every pair to the next: a lost,
  // repeated or shifted byte anywhere shows as a jump.
  const double centre = meta["captures"][0]["core:frequency"].get<double>();
  const double step = 2 * M_PI * (kStreamTone - centre) / rate;
  auto pair = [&](std::size_t k) {
    auto word = [&](std::size_t at) {
      return static_cast<double>(static_cast<std::int16_t>(
          static_cast<std::uint8_t>(data[at]) | (static_cast<std::uint8_t>(data[at + 1]) << 8)));
    };
    return std::complex<double>(word(4 * k), word(4 * k + 2));
  };
  // The sign of the step depends on the spectrum's orientation: take the one the data show.
  const double first = std::arg(pair(1) * std::conj(pair(0)));
  const double sign = std::fabs(std::remainder(first - step, 2 * M_PI)) <
                              std::fabs(std::remainder(first + step, 2 * M_PI))
                          ? 1.0
                          : -1.0;
  std::uint64_t jumps = 0;
  for (std::size_t k = 1; k < count; ++k) {
    const double advance = std::arg(pair(k) * std::conj(pair(k - 1)));
    if (std::fabs(std::remainder(advance - sign * step, 2 * M_PI)) > 0.1) ++jumps;
  }
  EXPECT_EQ(jumps, 0u) << "over " << count << " pairs";
  EXPECT_TRUE(Leftovers().empty());
}

TEST(RealPath, AnUnplugEndsTheCommandPromptlyAndLeavesWhatCameBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* words;
  };
  const std::string recording = test::RuntimeDir() + "/cut";
  const Case cases[] = {
      {"stream", {"stream", "100.3M", "-o", recording, "--seconds", "20"}, "the stream ended"},
      {"sweep", {"sweep", "88M:108M", "--repeat", "0", "-o", test::RuntimeDir() + "/cut.csv"},
       "the sweep failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProgramRun run = OnRealPath({"--unplug-after", "2"}, c.args);
    EXPECT_EQ(run.exitStatus, 1) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find(c.words), std::string::npos) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("the receiver went away"), std::string::npos) << run.errorOutput;
    const double seconds = SecondsToNotice(run.errorOutput);
    EXPECT_GE(seconds, 0) << run.errorOutput;
    EXPECT_LT(seconds, kUnplugBoundS);
    EXPECT_TRUE(Leftovers().empty());
  }
  // The recording up to the unplug is whole and says what it holds.
  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(recording + ".sigmf-meta"));
  const std::uint64_t count = meta["global"]["kvapi:sample_count"].get<std::uint64_t>();
  EXPECT_GT(count, 0u);
  EXPECT_EQ(test::ReadText(recording + ".sigmf-data").size(), count * 4);
}

// What stands between the user and the receiver is named: a device node the
// user may not open (with the rules file that opens it), or the kernel's
// serial driver holding the interfaces.
// Whether the ordinary user `uid` may run `path` (every folder above it open to it).
bool UserCanRun(uid_t uid, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const bool dropped = setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                         setresuid(uid, uid, uid) == 0;
    _exit(dropped && access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(RealPath, ARefusedDeviceSaysWhatStandsInTheWay) {
  // Root opens any node: the refused user is then an ordinary one, with folders of its own.
  constexpr uid_t kNobody = 65534;
  const bool userRuns = geteuid() != 0 || UserCanRun(kNobody, KVTOOL_PATH);
  std::vector<std::string> asUser;
  std::string folder;
  if (geteuid() == 0 && userRuns) {
    char pattern[] = "/tmp/kvtest-user-XXXXXX";
    folder = mkdtemp(pattern);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
              "KV_RUNTIME_DIR=" + folder, "XDG_CACHE_HOME=" + folder + "/cache"};
  }
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> prefix;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {"no access", {"--device-mode", "0600"}, asUser,
       {"no permission to open /dev/bus/usb/001/0", "udev/60-kvapi-receiver.rules"}},
      {"driver holds", {"--driver-holds"}, {}, {"serial driver (ftdi_sio)", "would not let go"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.options.front() == "--device-mode" && !userRuns) {
      std::printf("skipped \"%s\": an ordinary user may not run %s from here\n", c.name,
                  KVTOOL_PATH);
      continue;
    }
    std::vector<std::string> args = {"--scene", SceneFile()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), c.prefix.begin(), c.prefix.end());
    args.push_back(KVTOOL_PATH);
    args.push_back("info");
    const test::ProgramRun run = test::RunProgram(KVSIM_USB_PATH, args, Environment(), kRunBoundMs);
    EXPECT_EQ(run.exitStatus, 6) << run.errorOutput;  // the receiver did not start
    for (const char* words : c.words) {
      EXPECT_NE(run.errorOutput.find(words), std::string::npos) << words << "\n" << run.errorOutput;
    }
  }
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

TEST(RealPath, KvsimUsbPassesTheStatusOnAndLeavesNothingRunning) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{test::RuntimeDir() + "/no-such-program"}, 127},
      // A child left running is ended before kvsim-usb returns.
      {{"sh", "-c", "sleep 60 & exit 0"}, 0},
      // A straggler that will not take SIGTERM, with a child of its own that
      // is handed to kvsim-usb only when the straggler is killed.
      {{"sh", "-c", "trap '' TERM; (sleep 60 & sleep 60) >/dev/null 2>&1 & exit 0"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--scene", SceneFile(), "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const test::ProgramRun run = test::RunProgram(KVSIM_USB_PATH, args, Environment(), kRunBoundMs);
    EXPECT_EQ(run.exitStatus, c.status) << c.command.back() << ": " << run.errorOutput;
    EXPECT_TRUE(Leftovers().empty()) << c.command.back();
  }
  const test::ProgramRun bad = test::RunProgram(KVSIM_USB_PATH, {"--scene", SceneFile()},
                                                Environment(), kRunBoundMs);
  EXPECT_EQ(bad.exitStatus, 2) << "no command";
  const test::ProgramRun unknown = test::RunProgram(
      KVSIM_USB_PATH, {"--scene", SceneFile(), "--bogus", "sh", "-c", "exit 0"}, Environment(),
      kRunBoundMs);
  EXPECT_EQ(unknown.exitStatus, 2) << unknown.errorOutput;
  EXPECT_NE(unknown.errorOutput.find("--bogus"), std::string::npos) << unknown.errorOutput;
}

}  // namespace
}  // namespace kv
