// How a subcommand joins kvtool's command line: each adds its own options to
// its CLI11 subcommand and hands back what runs it once the line has parsed.
// The main program only lists the subcommands and checks the options that
// come before them (command_line.cpp's helpers are shared by the subcommands).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "tools/kvtool/commands.h"
#include "tools/kvtool/receiver.h"

namespace kvtool {

// Runs a parsed subcommand: checks what the parser could not, then measures;
// returns an exit code (exit_codes.h).
using RunCommand = std::function<int(const GlobalOptions&)>;

// Adds a subcommand's options to `command`; the options' values live in the
// returned run.
using AddCommand = RunCommand (*)(CLI::App* command);

RunCommand AddListCommand(CLI::App* command);
RunCommand AddInfoCommand(CLI::App* command);
RunCommand AddStreamCommand(CLI::App* command);
RunCommand AddPowerCommand(CLI::App* command);
RunCommand AddSweepCommand(CLI::App* command);
RunCommand AddIqCommand(CLI::App* command);
RunCommand AddMeasureCommand(CLI::App* command);
RunCommand AddTgSweepCommand(CLI::App* command);
RunCommand AddServeCommand(CLI::App* command);
RunCommand AddSaveTableCommand(CLI::App* command);
RunCommand AddWriteTableCommand(CLI::App* command);

// The options of the main program, shown in each subcommand's help too.
extern const char* const kGlobalOptionsHelp;
extern const char* const kNoFineTuneHelp;

// Prints "kvtool: TEXT" and returns kExitUsage.
int Mistake(const std::string& text);

// Reads a frequency argument, so that a mistake is named as what it is: not a
// frequency, or out of range. `argument` names it in the message.
bool ReadFrequency(const std::string& argument, const std::string& text, double* hz,
                   std::string* problem);

// The front-end options every measuring subcommand takes, as typed.
struct FrontEndArgs {
  std::string atten = "10";
  std::string sensitivity = "nominal";
  bool preamp = false;
};
void AddFrontEnd(CLI::App* command, FrontEndArgs* text);
bool ReadFrontEnd(const FrontEndArgs& text, FrontEnd* frontEnd, std::string* problem);

}  // namespace kvtool
