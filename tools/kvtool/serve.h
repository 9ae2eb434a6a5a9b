// `kvtool serve`: the receiver in a repeated sweep, shown live on a local web
// page and offered to scripts as JSON. One measurement loop serves every viewer.
#pragma once

#include <string>

#include "tools/kvtool/receiver.h"
#include "tools/kvtool/serve_settings.h"

namespace kvtool {

struct ServeRequest {
  std::string listen = "127.0.0.1";
  int port = 8090;  // 0: any free port (the one taken is printed)
  bool open = false;  // start a browser on the page
  bool measurement = false;  // this is the server's measurement process
  ServeSettings settings;
};

int RunServe(const GlobalOptions& options, const ServeRequest& request);

// The server's measurement process (`kvtool serve` started by the server, with
// the hidden option kMeasurementOption): it talks to the server over the
// socket on kMeasureChannelFd and returns its exit code.
int RunServeMeasurement(const GlobalOptions& options);
constexpr int kMeasureChannelFd = 3;
constexpr const char* kMeasurementOption = "--measurement-process";

// What `kvtool serve --help` says of the page and the interface for scripts.
extern const char* const kServeHelp;

}  // namespace kvtool
