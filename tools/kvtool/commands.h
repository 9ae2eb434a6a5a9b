// kvtool's subcommands. Each returns an exit code (exit_codes.h) after
// printing what a person needs; arguments arrive parsed and checked.
#pragma once

#include <string>

#include "tools/kvtool/output_files.h"
#include "tools/kvtool/receiver.h"
#include "tools/kvtool/values.h"  // ParseSensitivity

namespace kvtool {

// Settings of the receiver's front end that every measuring subcommand takes.
struct FrontEnd {
  double attenuationDb = 10;  // 0, 5, 10 or 15
  bool preamp = false;
  int sensitivity = 1;  // 0 reduced, 1 nominal, 2 raised
};

std::string FrontEndText(const FrontEnd& frontEnd);

int RunList(const GlobalOptions& options);
int RunInfo(const GlobalOptions& options);
int RunSaveTable(const GlobalOptions& options, const std::string& path);
int RunWriteTable(const GlobalOptions& options, const std::string& path);

struct StreamRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  std::string output;  // SigMF name; empty: print each packet's power
  double seconds = 0;  // 0: until Ctrl-C (with an output) 
  long packets = 0;    // 0: no limit (with an output); 10 without an output
  bool fineTune = true;  // shift the samples from the LO's centre onto frequencyHz
};
int RunStream(const GlobalOptions& options, const StreamRequest& request);

struct PowerRequest {
  double frequencyHz = 0;
  FrontEnd frontEnd;
  int packets = 8;
};
int RunPower(const GlobalOptions& options, const PowerRequest& request);

}  // namespace kvtool
