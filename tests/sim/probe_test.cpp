// kvsim-probe as a user runs it: the tone of a scene is found where and at the
// level the model predicts, and bad options are refused.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cmath>
#include <sstream>
#include <string>

#include "sim_rig.h"

namespace kv::simtest {
namespace {

// Runs the probe program as a child process and checks its exit status and printed text against
// what a scene should produce. Each test builds an argument string, passes it to Probe and reads
// back a ProbeRun; where a scene is needed, a SceneFile writes it and its path goes in through
// --scene. The statuses checked are 0 for a completed run or help, 1 for a scene that cannot be
// read and 2 for bad options.
struct ProbeRun {
  int status = -1;
  std::string output;
};

// The shell splits the arguments, so a path with spaces would break apart. 2>&1 merges both output
// streams, which lets the tests search usage and error text in one string. Status stays -1 if the
// pipe cannot be opened or the child dies by a signal, so neither passes for an exit code.
ProbeRun Probe(const std::string& arguments) {
  ProbeRun run;
  const std::string command = std::string(KV_PROBE_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Probe, FindsTheToneWhereTheModelPutsIt) {
  SceneFile scene("probe", R"({"receivers": [{"serial": "10000091", "reference_error_ppm": 1.2}],
                               "signals": [{"freq_hz": 100.3e6, "level_dbm": -30}]})");
  for (const char* settings : {"--clock 0 --if-path 0", "--clock 1 --if-path 1 --atten 1 --preamp",
                               "--clock 1 --if-path 0 --decimation 8"}) {
    // The oscillator sits above the tone by the chosen path's intermediate frequency: 100.3 +
    // 2.8125 + 0.015 = 103.1275 MHz for path 1, and 110.99 MHz for path 0.
    const double lo = std::string(settings).find("--if-path 1") != std::string::npos
                          ? 100.3e6 + 2812500 + 15e3
                          : 100.3e6 + 10.69e6;
    const ProbeRun run = Probe("--scene " + scene.path() + " --lo " + std::to_string(lo) + " " + settings);
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("100.300000 MHz at -30.0 dBm") == std::string::npos) continue;
      std::istringstream fields(line);
      double offset, level, predictedOffset, predictedLevel;
      // A matching line starts with four numbers, measured offset and level, then the predicted
      // pair.
      ASSERT_TRUE(fields >> offset >> level >> predictedOffset >> predictedLevel) << line;
      EXPECT_NEAR(offset, predictedOffset, 60.0) << settings;
      EXPECT_NEAR(level, predictedLevel, 0.05) << settings;
      ++found;
    }
    EXPECT_EQ(found, 1) << settings << "\n" << run.output;
  }
}

TEST(Probe, RefusesBadOptions) {
  for (const char* arguments : {"", "--lo 1e8 --clock 2", "--lo -5", "--lo 1e8 --decimation 17",
                                "--lo 1e8 --bogus"}) {
    const ProbeRun run = Probe(arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_NE(run.output.find("usage:"), std::string::npos) << run.output;
  }
  const ProbeRun help = Probe("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage:"), std::string::npos) << help.output;
  // The --lo value is valid here, so the failure comes from the scene path alone.
  const ProbeRun missing = Probe("--lo 1e8 --scene /nonexistent/scene.json");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("/nonexistent/scene.json"), std::string::npos) << missing.output;
}

TEST(Probe, SaysSoWhenNoToneIsFound) {
  SceneFile scene("quiet", R"({"receivers": [{"serial": "10000092"}], "signals": []})");
  const ProbeRun run = Probe("--scene " + scene.path() + " --lo 110.99e6 --clock 0 --if-path 0");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("no tone found"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace kv::simtest
