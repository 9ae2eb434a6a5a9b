/*
 * Puts capture results 5 and 6 into words and leaves others to ResultText.
 */
#include "tools/kvtool/capture_commands.h"

namespace kvtool {

std::string CaptureError(int result) {
  if (result == 5) return "the capture did not arrive whole";
  if (result == 6) return "the capture did not begin with its header";
  return ResultText(result);
}

}  // namespace kvtool
