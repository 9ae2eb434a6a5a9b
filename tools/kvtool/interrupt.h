// Ctrl-C (SIGINT) and SIGTERM only raise a flag: loops look at it between
// library calls and stop cleanly, so streams are stopped, the helper process
// is ended and files are closed complete.
#pragma once

namespace kvtool {

void CatchInterrupts();
bool Interrupted();

}  // namespace kvtool
