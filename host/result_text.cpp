// The texts are the best of what kvtool, the SoapySDR module and the Python
// package said before: what happened, then what to check.
#include "host/result_text.h"

#include "kv_api.h"
#include "kv_host.h"

namespace kv::host {

// The switch runs on a plain int, so a host code that gets no case here still compiles and falls
// to the default text. Each return is a string literal: the pointer is never null, stays valid for
// the whole run and must not be freed.
const char* HostResultText(int result) {
  switch (result) {
    case KVHOST_OK: return "success";
    case KVHOST_NO_RECEIVER:
      return "no receiver found: check the USB cable, that the udev rule is installed (see "
             "README.md) and that you are in the plugdev group; without hardware, set KV_USB=sim "
             "for the virtual receiver";
    case KVHOST_IN_USE:
      return "the receiver is in use by another program (the message names it; kvtool list "
             "shows which receivers are free): end that program first";
    case KVHOST_START_FAILED:
      return "the receiver did not start: the USB bus, the runtime folder or the helper process "
             "failed (the message says which)";
    case KVHOST_ARGUMENT: return "an argument outside its range (the message gives the range)";
    case KVHOST_NO_RECORD:
      // The number is spelled out, so this text has to change together with the count of library
      // records; LibraryResultText speaks of the same range as indexes 0 to 7.
      return "all eight library records of this process are in use: close a receiver first";
    case KVHOST_OUT_OF_MEMORY: return "out of memory: the call's working memory could not be had";
    case KVHOST_INTERNAL: return "a fault inside the host layer that no argument explains";
    case KVHOST_GONE:
      return "the receiver went away (it left the USB bus, or its helper process ended): check "
             "the cable and start it again";
    case KVHOST_NO_DATA:
      return "the receiver's samples did not arrive: it stalled, or it was unplugged";
    case KVHOST_NO_GENERATOR: return "no tracking generator is attached";
    case KVHOST_CANCELLED: return "stopped at the caller's request";
    case KVHOST_TIMEOUT: return "no stream packet within the time-out; the stream runs on";
    case KVHOST_FAILED:
      return "the receiver or the library failed (the message names the library's result)";
    default: return "result not one the host layer documents";
  }
}

// Takes the library's named codes and the capture exports' two extra ones in a single switch.
// FromLibrary joins this text into its message, so every path has to return a string, the default
// included.
const char* LibraryResultText(int result) {
  switch (result) {
    case KVAPI_OK: return "success";
    case KVAPI_ALREADY_OPEN: return "the receiver's record was already started: nothing done";
    case KVAPI_ERR_NO_DEVICES:
      return "no receiver on the USB bus: check the cable, that the udev rule is installed (see "
             "README.md) and that you are in the plugdev group, or set KV_USB=sim for the "
             "virtual receiver";
    case KVAPI_ERR_PACKET_INCOMPLETE:
      return "a stream packet did not arrive complete: the receiver stalled, or another program "
             "reads it";
    case KVAPI_ERR_LINK:
      return "the link to the receiver is not open (helper process not started, its pipe not "
             "opened, or no receiver behind it): check that the receiver is attached and not "
             "held by another program (KV_USB=sim for the virtual one)";
    case KVAPI_ERR_NO_DATA: return "a data block did not arrive from the receiver";
    case KVAPI_ERR_PACKET_LOST:
      return "stream data were lost before this packet: the host did not take packets as fast "
             "as they came (about 119 a second at decimation 1)";
    case KVAPI_ERR_NO_TG: return "no tracking generator is attached";
    case KVAPI_ERR_ILLEGAL_MODE:
      return "a setting the receiver does not have (attenuation 0 to 15 dB, decimation 1 to 16, "
             "clock family 0 or 1, IF path 0 or 1)";
    case KVAPI_ERR_NO_EXT_REF: return "no external 10 MHz reference is connected";
    case KVAPI_ERR_REJECTED: return "a refused argument or a missing packet (baseband sweep, loops)";
    case KVAPI_ERR_DEVICE_INDEX: return "a receiver index outside 0 to 7";
    case KVAPI_ERR_FREQUENCY:
      return "a frequency the receiver's LO cannot reach in the mixer band chosen";
    case KVAPI_ERR_ARGUMENT: return "a size, count, flag or pointer outside what the library takes";
    // This constant and the next, 5 and 6, must differ from the KVAPI_ codes listed above: an
    // equal value would be a duplicate case label and stop the build.
    case kCaptureIncomplete:
      return "a capture did not arrive whole (the receiver stalled, or was unplugged)";
    case kCaptureWithoutHeader: return "a capture did not begin with its header";
    default: return "result not one the library documents";
  }
}

// Only fills in the outcome. The caller must return it before it touches the receiver, as
// PlanSweep and TgSweep do with their checks.
Outcome Refused(const std::string& why) { return {KVHOST_ARGUMENT, why}; }

Outcome FromLibrary(int result, const std::string& what) {
  // KVAPI_OK alone counts as success. KVAPI_ALREADY_OPEN, though its text says "nothing done",
  // would come out as KVHOST_FAILED, so a caller that accepts it has to test for it before calling
  // here.
  if (result == KVAPI_OK) return {};
  // Codes without a case below, such as KVAPI_ERR_PACKET_LOST or KVAPI_ERR_NO_EXT_REF, keep this
  // value; the library's number in the message then tells them apart.
  int host = KVHOST_FAILED;
  switch (result) {
    case KVAPI_ERR_LINK: host = KVHOST_GONE; break;
    case KVAPI_ERR_NO_DATA:
    case KVAPI_ERR_PACKET_INCOMPLETE:
    case kCaptureIncomplete:
    case kCaptureWithoutHeader: host = KVHOST_NO_DATA; break;
    case KVAPI_ERR_NO_TG: host = KVHOST_NO_GENERATOR; break;
    case KVAPI_ERR_DEVICE_INDEX:
    case KVAPI_ERR_FREQUENCY:
    case KVAPI_ERR_ARGUMENT:
    case KVAPI_ERR_ILLEGAL_MODE: host = KVHOST_ARGUMENT; break;
    default: break;
  }
  // For result 5 and "the capture at 100.3 MHz" this gives KVHOST_NO_DATA with "the capture at
  // 100.3 MHz: a capture did not arrive whole (the receiver stalled, or was unplugged) (library
  // result 5)".
  return {host, what + ": " + LibraryResultText(result) + " (library result " +
                    std::to_string(result) + ")"};
}

}  // namespace kv::host
