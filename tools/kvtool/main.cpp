// kvtool: a command-line host program for the receiver. The main program
// holds the options that come before a subcommand and the list of
// subcommands; each subcommand's options and run live in a file of its own.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kv_api.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"

#ifndef KVTOOL_VERSION
// The fallback must stay a string literal: main pastes it onto "kvtool " by literal concatenation
// for --version, which would not compile with a number.
#define KVTOOL_VERSION "0"
#endif

namespace {

using namespace kvtool;

struct Subcommand {
  const char* name;
  const char* what;
  AddCommand add;
};

// In the order --help lists them.
const Subcommand kSubcommands[] = {
    {"list", "List the receivers on the bus (serial, tracking generator, in use or free); starts nothing",
     AddListCommand},
    {"info", "Start a receiver; show identity, temperature and calibration", AddInfoCommand},
    {"stream", "Stream I/Q at FREQ: to a SigMF recording (-o) or as packet powers",
     AddStreamCommand},
    {"power", "Channel power at FREQ in dBm", AddPowerCommand},
    {"sweep", "Spectrum from START to STOP in dBm (e.g. 88M:108M) to csv, rtl_power or json, and a plot",
     AddSweepCommand},
    {"iq", "Capture I/Q pairs at FREQ into a SigMF recording NAME.sigmf-data/-meta", AddIqCommand},
    {"measure", "Modulation figures of the carrier at FREQ (FM deviation, AM depth, ...)",
     AddMeasureCommand},
    {"tg-sweep", "Response of a network from START to STOP with the tracking generator, to CSV and a plot",
     AddTgSweepCommand},
    {"serve", "A live spectrum analyser page at http://127.0.0.1:PORT/ and a JSON API",
     AddServeCommand},
    {"save-table", "Save the receiver's calibration table to FILE", AddSaveTableCommand},
    {"write-table", "Write a calibration table from FILE to the receiver", AddWriteTableCommand},
};

// Options of the main program that take a value: they are skipped when looking
// for the subcommand's name.
const std::set<std::string> kGlobalValueOptions = {"--scene", "--device", "-d"};

// The first word that is neither an option nor an option's value: what the
// person meant as the subcommand.
std::string FirstWord(int argc, char** argv) {
  // For "kvtool --device 2 sweep 88M:108M" the loop meets --device, steps over 2 and returns
  // "sweep". It begins at 1 because argv[0] is the program.
  for (int k = 1; k < argc; ++k) {
    const std::string word = argv[k];
    // After "--" the next word is taken as it stands, even if it begins with a dash.
    if (word == "--") return k + 1 < argc ? argv[k + 1] : "";
    // This matches the spelling with a separate value. "--scene=FILE" or "-d2" is one word that is
    // not in the set, and the dash test below skips it whole.
    if (kGlobalValueOptions.count(word) != 0) {
      ++k;
      continue;
    }
    if (!word.empty() && word[0] == '-') continue;
    return word;
  }
  // Empty tells main that there is no name to judge, as with a bare "kvtool --help", and the
  // parser then deals with the command line.
  return {};
}

// A short number is a record index, anything longer a serial number; both are
// digits only. Empty when `device` is one of them, else the mistake.
std::string CheckDevice(const std::string& device) {
  if (device.empty() || device.find_first_not_of("0123456789") != std::string::npos) {
    return "--device '" + device + "': give an index 0 to " +
           std::to_string(KVAPI_MAX_DEVICES - 1) + " or a serial number (digits)";
  }
  if (device.size() <= 2 && std::stoi(device) >= KVAPI_MAX_DEVICES) {
    return "--device " + device + ": an index is 0 to " + std::to_string(KVAPI_MAX_DEVICES - 1) +
           " (or give a serial number)";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvtool: run a spectrum-analyser receiver from the command line.\n"
               "Frequencies take k, M or G (100.3M, 7100k, 1.2G); ranges are START:STOP (88M:108M)."};
  app.footer(kExitCodeHelp);
  // The parser's own mistakes read like kvtool's others.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    std::string text = error.what();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "kvtool: " + text + " (see kvtool --help)\n";
  });
  app.set_version_flag("--version", "kvtool " KVTOOL_VERSION);
  app.require_subcommand(1);
  GlobalOptions options;
  app.add_flag("--sim", options.sim, "Use the virtual receiver instead of USB");
  app.add_option("--scene", options.scene, "Scene file of the virtual receiver (implies --sim)");
  app.add_option("-d,--device", options.device,
                 "Receiver: index 0 to 7 in bus order, or its serial number")
      ->capture_default_str();
  app.add_flag("-q,--quiet", options.quiet, "No progress or notes on standard error");
  app.add_flag("--reread-table", options.rereadTable,
               "Read the calibration table from the receiver (about 8 s) instead of the cache");

  std::vector<std::pair<CLI::App*, RunCommand>> commands;
  for (const Subcommand& entry : kSubcommands) {
    CLI::App* command = app.add_subcommand(entry.name, entry.what);
    command->fallthrough();
    command->footer(std::string(kGlobalOptionsHelp) + "\n" + kExitCodeHelp);
    commands.emplace_back(command, entry.add(command));
  }

  // An unknown subcommand is named as such, not as a missing one.
  const std::string first = FirstWord(argc, argv);
  if (!first.empty()) {
    bool known = false;
    std::string names;
    for (const Subcommand& entry : kSubcommands) {
      known = known || entry.name == first;
      names += (names.empty() ? "" : ", ") + std::string(entry.name);
    }
    if (!known) return Mistake("unknown subcommand '" + first + "' (one of: " + names + ")");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version are a success; every mistake on the command line is kExitUsage.
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }
  SetQuiet(options.quiet);
  CatchInterrupts();
  if (const std::string problem = CheckDevice(options.device); !problem.empty()) {
    return Mistake(problem);
  }
  for (const auto& [command, run] : commands) {
    if (command->parsed()) return run(options);
  }
  return kExitFailed;
}
