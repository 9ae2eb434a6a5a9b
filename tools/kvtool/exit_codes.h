// kvtool's exit statuses, one per kind of trouble a person can act on. --help
// lists them (kExitCodeHelp), so scripts can tell them apart.
#pragma once

namespace kvtool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,         // the receiver did not do what was asked (a measurement failed)
  kExitUsage = 2,          // a mistake on the command line: unknown subcommand, bad or out-of-range value
  kExitNoReceiver = 3,     // no receiver found on the bus
  kExitInUse = 4,          // the receiver is held by another program
  kExitFile = 5,           // a file cannot be written or read
  kExitStartFailed = 6,    // the receiver was found but did not start (helper process, runtime folder, scene)
  kExitDataLost = 7,       // a recording finished but has gaps (lost packets)
  kExitInterrupted = 130,  // stopped with Ctrl-C before the work was done (what was written is complete)
};

constexpr const char* kExitCodeHelp =
    "Exit status:\n"
    "  0    done\n"
    "  1    the receiver did not do what was asked\n"
    "  2    command-line mistake (unknown subcommand, bad or out-of-range value)\n"
    "  3    no receiver found\n"
    "  4    the receiver is in use by another program\n"
    "  5    a file cannot be written or read\n"
    "  6    the receiver did not start (helper process, runtime folder, scene)\n"
    "  7    recording finished with lost packets (gaps are marked in it)\n"
    "  130  interrupted with Ctrl-C (files written so far are complete; a second Ctrl-C\n"
    "       leaves at once, perhaps mid-line)\n";

}  // namespace kvtool
