// kvtool under hostile use: files that are not files, interrupts at awkward
// moments, a reader that goes away, a receiver that stalls and a recording
// that is killed. Each on the virtual receiver, in this program's own runtime
// folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "kvtool_run.h"
#include "platform/process.h"
#include "program_runner.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr int kRunBoundMs = 60000;
// A run that would wait for ever on a pipe is ended after this.
constexpr int kHangBoundMs = 30000;
constexpr int kPumpGoneBoundMs = 3000;
// Pairs per second of a stream (clock family 0 at decimation 1).
constexpr double kStreamRate = 486111.111;
// The default scene's FM carrier at 433.92 MHz.
constexpr double kFmCarrierDbm = -50.0;

test::ProgramRun Kvtool(const std::vector<std::string>& args, int boundMs = kRunBoundMs) {
  return test::RunKvtool(args, boundMs);
}

std::string InRuntime(const std::string& name) { return test::RuntimeDir() + "/" + name; }

bool Exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

long long FileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

std::vector<pid_t> PumpsLeft() {
  std::vector<pid_t> left;
  for (pid_t pid : platform::FindOwnProcesses("KVDATAPUMP")) {
    if (platform::ProcessEnvironmentValue(pid, "KV_RUNTIME_DIR") == test::RuntimeDir()) {
      left.push_back(pid);
    }
  }
  return left;
}

bool NoPumpWithin(int boundMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!PumpsLeft().empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(KvtoolFaults, EveryMistakeFoundBeforeTheStartHasItsDocumentedStatus) {
  const std::string folder = InRuntime("recordings");
  mkdir(folder.c_str(), 0700);
  const std::string fifo = InRuntime("output.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* named;  // what the message must name
    std::map<std::string, std::string> env = {};
  };
  const Case cases[] = {
      // Input files that are not there: 5, "a file cannot be written or read".
      {{"write-table", "/nonexistent/t.bin"}, 5, "/nonexistent/t.bin"},
      {{"tg-sweep", "60M:80M", "--through", "/nonexistent.csv"}, 5, "/nonexistent.csv"},
      {{"--scene", "/nonexistent/nosuch.json", "info"}, 5, "nosuch.json"},
      {{"info"}, 5, "nosuch.json", {{"KV_SIM_SCENE", "/nonexistent/nosuch.json"}}},
      {{"write-table", fifo}, 5, fifo.c_str()},
      // Command-line mistakes: 2, naming the argument.
      {{"-d", "abc", "info"}, 2, "--device"},
      {{"sweep", "1M:30M", "--fast", "--fft", "4"}, 2, "--fft"},
      {{"sweep", "1M:30M", "--fast", "--fft", "2"}, 2, "--fft"},
      {{"sweep", "20k:4.4G", "--fft", "65536"}, 2, "16777216"},
      {{"tg-sweep", "100M:100.001M", "--points", "201"}, 2, "--points"},
      // Outputs that are not files: 5, before anything is started or written.
      {{"iq", "100M", "-o", folder}, 5, "is a folder"},
      {{"iq", "100M", "-o", folder + "/"}, 5, "is a folder"},
      {{"stream", "100M", "-o", folder}, 5, "is a folder"},
      {{"sweep", "88M:90M", "-o", fifo}, 5, "not a regular file"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = test::KvtoolEnvironment();
    for (const auto& [name, value] : c.env) env[name] = value;
    const test::ProgramRun run = test::RunProgram(KVTOOL_PATH, c.args, env, kHangBoundMs);
    const std::string label = c.args[0] + " " + c.args[1];
    EXPECT_FALSE(run.timedOut) << label;
    EXPECT_EQ(run.exitStatus, c.status) << label << "\n" << run.errorOutput;
    EXPECT_NE(run.errorOutput.find(c.named), std::string::npos) << label << "\n" << run.errorOutput;
  }
  for (const char* name : {"recordings.sigmf-data", "recordings.sigmf-meta",
                           "recordings/.sigmf-data", "recordings/.sigmf-meta"}) {
    EXPECT_FALSE(Exists(InRuntime(name))) << name;
  }
  EXPECT_TRUE(PumpsLeft().empty());
}

// Inputs are taken as the help describes them, and every mistake, the option
// parser's own included, is named in kvtool's words before anything starts.
TEST(KvtoolFaults, InputsAreTakenAsTheHelpSaysAndMistakesReadAlike) {
  const std::string folder = InRuntime("interval-output");
  mkdir(folder.c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;  // on standard error, or standard output for help
  };
  const Case cases[] = {
      // Accepted in any case: the mistake named is the next one, --fft.
      {{"sweep", "88M:90M", "--sensitivity", "RAISED", "--fft", "3"}, 2, "kvtool: --fft"},
      {{"sweep", "88M:90M", "--sensitivity", "Reduced", "--fft", "3"}, 2, "kvtool: --fft"},
      {{"sweep", "88M:90M", "--sensitivity", "loud"}, 2, "reduced, nominal, raised"},
      // A spacing the sweep cannot make is refused with the spacings it can.
      {{"sweep", "88M:90M", "--rbw", "1"}, 2, "7.4 Hz (--fft 65536)"},
      {{"sweep", "88M:90M", "--fast", "--rbw", "1M"}, 2, "50000 Hz (--fft 8)"},
      // The parser's own mistakes.
      {{"sweep", "88M:90M", "--repeat", "x"}, 2, "kvtool: --repeat"},
      {{"sweep"}, 2, "kvtool: range is required"},
      {{"power", "100.3M", "--no-such-option"}, 2, "kvtool: "},
      // A run without end says so (here it then meets an output it refuses).
      {{"sweep", "88M:90M", "--interval", "5", "-o", folder}, 5, "sweeping until Ctrl-C"},
      // Each subcommand's help shows the options that go before it.
      {{"sweep", "--help"}, 0, "--scene FILE"},
      {{"tg-sweep", "--help"}, 0, "--reread-table"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun run = test::RunProgram(KVTOOL_PATH, c.args, test::KvtoolEnvironment(),
                                                  kHangBoundMs);
    std::string label;
    for (const std::string& arg : c.args) label += arg + " ";
    EXPECT_FALSE(run.timedOut) << label;
    EXPECT_EQ(run.exitStatus, c.status) << label << "\n" << run.errorOutput;
    const std::string& text = c.status == 0 ? run.output : run.errorOutput;
    EXPECT_NE(text.find(c.said), std::string::npos) << label << "\n" << text;
    if (c.status != 0) {
      EXPECT_EQ(run.errorOutput.rfind("kvtool: ", 0), 0u) << label << "\n" << run.errorOutput;
    }
  }
}

// Modulation figures are about the carrier whatever the filters: the default
// scene's 50 % AM carrier at 7.1 MHz reads 50 % up and down with the band-pass
// (it read -50 % up, 150 % down) and without the low-pass (150 % up, -50 %
// down); its 5 kHz-deviation FM carrier reads 5 kHz with the default filter.
// An unfiltered figure says what it takes in.
TEST(KvtoolFaults, ModulationFiguresAreAboutTheCarrierWhateverTheFilters) {
  struct Case {
    std::vector<std::string> args;
    const char* figure;
    double expected, tolerance;
  };
  const Case cases[] = {
      {{"measure", "7.1M", "--bandpass", "1k", "--json"}, "am_peak_pos_percent", 50, 3},
      {{"measure", "7.1M", "--bandpass", "1k", "--json"}, "am_peak_neg_percent", 50, 3},
      {{"measure", "7.1M", "--lowpass", "0", "--json"}, "am_peak_pos_percent", 50, 5},
      {{"measure", "7.1M", "--lowpass", "0", "--json"}, "am_peak_neg_percent", 50, 5},
      {{"measure", "7.1M", "--lowpass", "0", "--json"}, "am_rms_percent", 35.4, 3},
      {{"measure", "433.92M", "--json"}, "fm_peak_pos_hz", 5000, 500},
      {{"measure", "433.92M", "--json"}, "fm_peak_neg_hz", -5000, 500},
  };
  std::map<std::string, nlohmann::json> runs;  // one measurement per command line
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += arg + " ";
    if (runs.count(label) == 0) {
      const test::ProgramRun run = test::RunKvtool(c.args, kHangBoundMs);
      ASSERT_EQ(run.exitStatus, 0) << label << "\n" << run.errorOutput;
      runs[label] = nlohmann::json::parse(run.output);
      const bool unfiltered = std::find(c.args.begin(), c.args.end(), "--lowpass") != c.args.end();
      EXPECT_EQ(runs[label].contains("note"), unfiltered) << label;
    }
    EXPECT_NEAR(runs[label][c.figure].get<double>(), c.expected, c.tolerance) << label << c.figure;
  }
}

TEST(KvtoolFaults, APipeInPlaceOfTheCachedTableIsPassedOver) {
  const std::string cached = InRuntime("cache/kvapi/caltable-10000001.bin");
  ASSERT_EQ(Kvtool({"info"}).exitStatus, 0);  // makes the cache folder
  ASSERT_EQ(std::remove(cached.c_str()), 0);
  ASSERT_EQ(mkfifo(cached.c_str(), 0600), 0);
  const test::ProgramRun run = Kvtool({"info"}, kHangBoundMs);
  ASSERT_FALSE(run.timedOut) << "the start waited on the pipe";
  EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
  EXPECT_NE(run.output.find("read from the receiver"), std::string::npos) << run.output;
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

TEST(KvtoolFaults, CtrlCDuringTheStartEndsItWithNoHelperLeftAndNothingWritten) {
  // A start that reads the table takes about 8 s; Ctrl-C comes well inside it.
  constexpr int kInterruptAfterMs = 1500;
  const std::string table = InRuntime("factory.bin");
  ASSERT_EQ(Kvtool({"save-table", table}).exitStatus, 0);
  const std::string saved = InRuntime("interrupted.bin");
  const std::vector<std::vector<std::string>> commands = {
      {"--reread-table", "info"},
      {"--reread-table", "save-table", saved},
      {"--reread-table", "write-table", table},
      {"--reread-table", "sweep", "88M:90M"},
  };
  for (const std::vector<std::string>& args : commands) {
    const test::ProgramRun run = test::RunProgramInterrupted(
        KVTOOL_PATH, args, test::KvtoolEnvironment(), kRunBoundMs, kInterruptAfterMs);
    ASSERT_FALSE(run.timedOut) << args[1];
    EXPECT_EQ(run.exitStatus, 130) << args[1] << "\n" << run.errorOutput;
    EXPECT_EQ(run.output, "") << args[1] << ": nothing was measured or written";
    EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs)) << args[1];
  }
  EXPECT_FALSE(Exists(saved));
}

TEST(KvtoolFaults, ASweepIntoAClosedPipeStopsAtTheFirstFailedWrite) {
  // Without an end of its own the sweep would run for ever once `head` is gone.
  std::map<std::string, std::string> env = test::KvtoolEnvironment();
  env["KVTOOL"] = KVTOOL_PATH;
  const test::ProgramRun run = test::RunProgram(
      "/bin/bash",
      {"-c", "\"$KVTOOL\" sweep 88M:108M --repeat 0 | head -n 1 > /dev/null; exit ${PIPESTATUS[0]}"},
      env, kHangBoundMs * 2);
  ASSERT_FALSE(run.timedOut) << "the sweep went on into the closed pipe";
  EXPECT_EQ(run.exitStatus, 5) << run.errorOutput;
  EXPECT_NE(run.errorOutput.find("standard output"), std::string::npos) << run.errorOutput;
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

TEST(KvtoolFaults, AShortStallCostsAMarkedGapNotTheRestOfTheRecording) {
  // Half a second without data: the helper process ends the idle stream.
  const std::string scene = InRuntime("short-stall.json");
  std::ofstream(scene) << R"({"receivers": [{"serial": "10000091"}],
                              "signals": [{"freq_hz": 100.3e6, "level_dbm": -30}],
                              "faults": {"stall_after_ms": 2000, "stall_for_ms": 500}})";
  ASSERT_EQ(Kvtool({"--scene", scene, "info"}).exitStatus, 0);  // caches its table
  const std::string name = InRuntime("stalled");
  const test::ProgramRun run =
      Kvtool({"--scene", scene, "stream", "100.3M", "-o", name, "--seconds", "6"});
  EXPECT_EQ(run.exitStatus, 7) << run.errorOutput;
  EXPECT_NE(run.errorOutput.find("samples lost"), std::string::npos) << run.errorOutput;
  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
  const std::uint64_t pairs = meta["global"]["kvapi:sample_count"].get<std::uint64_t>();
  EXPECT_EQ(static_cast<std::uint64_t>(FileSize(name + ".sigmf-data")), pairs * 4);
  ASSERT_GE(meta["annotations"].size(), 1u);
  EXPECT_EQ(meta["annotations"][0]["core:label"], "gap");
  // The recording goes on after the gap: a capture begins there and holds samples.
  ASSERT_GE(meta["captures"].size(), 2u);
  const std::uint64_t resumed = meta["captures"].back()["core:sample_start"].get<std::uint64_t>();
  EXPECT_EQ(meta["annotations"].back()["core:sample_start"].get<std::uint64_t>(), resumed);
  EXPECT_GT(pairs, resumed);
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

TEST(KvtoolFaults, AKilledRecordingHasAMetaThatAnnouncesItsData) {
  ASSERT_EQ(Kvtool({"info"}).exitStatus, 0);  // the table is cached: the start is short
  const std::string name = InRuntime("killed");
  std::vector<std::string> variables;
  for (const auto& [variable, value] : test::KvtoolEnvironment()) {
    variables.push_back(variable + "=" + value);
  }
  pid_t pid = 0;
  std::string error;
  ASSERT_TRUE(platform::StartProgram(KVTOOL_PATH, {"--quiet", "stream", "100.3M", "-o", name},
                                     &pid, &error, variables))
      << error;
  // Killed once four seconds of samples are in the data file.
  const long long wanted = static_cast<long long>(4 * kStreamRate) * 4;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
  while (FileSize(name + ".sigmf-data") < wanted && std::chrono::steady_clock::now() < end &&
         platform::ProcessRunning(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(platform::ProcessRunning(pid)) << "the recording ended early";
  ASSERT_TRUE(platform::EndProcess(pid));
  // The helper process loses its host; end it here should it stay.
  for (pid_t pump : PumpsLeft()) {
    if (!platform::WaitForProcessEnd(pump, kPumpGoneBoundMs)) platform::EndProcess(pump);
  }
  ASSERT_GE(FileSize(name + ".sigmf-data"), wanted) << "not recorded for long enough";

  const nlohmann::json meta = nlohmann::json::parse(test::ReadText(name + ".sigmf-meta"));
  const std::uint64_t pairs = meta["global"]["kvapi:sample_count"].get<std::uint64_t>();
  EXPECT_GT(pairs, 0u) << "the meta lags the data";
  EXPECT_LE(pairs * 4, static_cast<std::uint64_t>(FileSize(name + ".sigmf-data")));
  ASSERT_EQ(meta["captures"].size(), 1u);
  EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
}

TEST(KvtoolFaults, GeneratorSweepPointsAreLabelledWithTheFrequenciesSent) {
  // 100 kHz over 6 steps is 16,666.7 Hz; the generator steps in whole 10 Hz.
  const std::string csv = InRuntime("tg.csv");
  const test::ProgramRun run = Kvtool({"tg-sweep", "60M:60.1M", "--points", "7", "-o", csv});
  ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
  std::ifstream in(csv);
  std::vector<double> hz;
  for (std::string line; std::getline(in, line);) {
    double f = 0, db = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &f, &db) == 2) hz.push_back(f);
  }
  ASSERT_EQ(hz.size(), 7u);
  const double step = hz[1] - hz[0];
  EXPECT_EQ(std::fmod(step, 10.0), 0.0) << step;
  EXPECT_EQ(std::fmod(hz[0], 10.0), 0.0) << hz[0];
  for (std::size_t k = 0; k < hz.size(); ++k) {
    EXPECT_DOUBLE_EQ(hz[k], hz[0] + static_cast<double>(k) * step) << k;
  }
}

TEST(KvtoolFaults, AGeneratorSweepWithoutAGeneratorIsAReceiverThatCannotDoItNotAMissingOne) {
  const std::string scene = InRuntime("no-generator.json");
  std::ofstream(scene) << R"({"receivers": [{"serial": "10000093"}]})";
  const test::ProgramRun run = Kvtool({"--scene", scene, "tg-sweep", "60M:80M"});
  EXPECT_EQ(run.exitStatus, 1) << run.errorOutput;
  EXPECT_NE(run.errorOutput.find("no tracking generator"), std::string::npos) << run.errorOutput;
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

// A sweep whose reader has stopped reading blocks in its write; the first
// Ctrl-C is only seen between calls, so a second one must end kvtool at once.
TEST(KvtoolFaults, ASecondCtrlCEndsAWriteBlockedOnAFullOutput) {
  constexpr int kFullBoundMs = 60000;
  constexpr int kEndBoundMs = 5000;
  constexpr int kPipeFull = 60000;  // bytes unread: the pipe's 64 KiB all but taken
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    for (const auto& [name, value] : test::KvtoolEnvironment()) setenv(name.c_str(), value.c_str(), 1);
    execl(KVTOOL_PATH, KVTOOL_PATH, "sweep", "88M:108M", "--repeat", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const auto Within = [](int boundMs, auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  int status = 0;
  const bool full = Within(kFullBoundMs, [&] {
    int unread = 0;
    return ioctl(out[0], FIONREAD, &unread) == 0 && unread >= kPipeFull;
  });
  EXPECT_TRUE(full) << "the sweep never filled its output";
  // Two signals of one kind sent before the first is taken merge into one: the
  // second goes only once the kernel has handed the first to kvtool's handler.
  const auto SigintPending = [pid] {
    std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ull << (SIGINT - 1);
    for (std::string line; std::getline(proc, line);) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
      }
    }
    return false;
  };
  kill(pid, SIGINT);
  EXPECT_TRUE(Within(kEndBoundMs, [&] { return !SigintPending(); }))
      << "the first Ctrl-C was never taken";
  kill(pid, SIGINT);
  const bool ended = Within(kEndBoundMs, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  ASSERT_TRUE(ended) << "two Ctrl-Cs did not end a blocked write";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(NoPumpWithin(kPumpGoneBoundMs));
}

// The measurement's level is a calibrated channel power: the scene's 433.92 MHz
// carrier of -50 dBm reads within a dB of it, in the text and in the JSON.
TEST(KvtoolFaults, AMeasurementGivesTheCarrierLevelInDbm) {
  const test::ProgramRun json = Kvtool({"measure", "433.92M", "--json"}, kHangBoundMs);
  ASSERT_EQ(json.exitStatus, 0) << json.errorOutput;
  EXPECT_NEAR(nlohmann::json::parse(json.output)["channel_power_dbm"].get<double>(), kFmCarrierDbm, 1.0);
  const test::ProgramRun text = Kvtool({"measure", "433.92M"}, kHangBoundMs);
  ASSERT_EQ(text.exitStatus, 0) << text.errorOutput;
  EXPECT_EQ(text.output.find("uncalibrated"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find(" dBm"), std::string::npos) << text.output;
}

}  // namespace
}  // namespace kv
