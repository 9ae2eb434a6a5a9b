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
  ServeSettings settings;
};

int RunServe(const GlobalOptions& options, const ServeRequest& request);

// What `kvtool serve --help` says of the page and the interface for scripts.
extern const char* const kServeHelp;

}  // namespace kvtool
