/*
 * Turns settings given as JSON into a sweep to run, and writes them back as JSON. A change is laid
 * over a copy of the current settings, ResolveSweep then chooses sweep kind, FFT size and blocks,
 * and the caller's objects are written only when everything has passed. These steps return an
 * empty string for success and otherwise the reason. An rbwHz above zero decides the FFT size; at
 * zero, fftSize does. Nothing is kept between calls. The host and origin checks and the number
 * writer are independent of the rest.
 */
#include "tools/kvtool/serve_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "tools/kvtool/values.h"

namespace kvtool {
namespace {

// A slow sweep's capture is a multiple of 512 pairs: small FFTs average blocks.
constexpr int kCapturePairs = KVHOST_CAPTURE_UNIT_PAIRS;

// These words must stay the ones ChangeSettings reads, since SettingsChange sends them back
// through it.
const char* ModeName(ServeSettings::Mode mode) {
  switch (mode) {
    case ServeSettings::Mode::Fast: return "fast";
    case ServeSettings::Mode::Slow: return "slow";
    default: return "auto";
  }
}

bool FastFftFits(int fft) { return fft >= kMinFastFft && fft <= kMaxFastFft; }

// For messages only: %g keeps six significant digits, so 1234567 reads 1.23457e+06.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A JSON value read as a number, a whole number or a switch, or a reason.
std::string ReadNumber(const nlohmann::json& value, const char* key, double* out) {
  // A value of the wrong type leaves *out as it was.
  if (!value.is_number()) return std::string(key) + " must be a number";
  *out = value.get<double>();
  if (!std::isfinite(*out)) return std::string(key) + " must be a finite number";
  return {};
}

// A whole number within least..most, checked before any conversion so that a
// value beyond 32 bits is refused rather than cut to its low bits.
std::string ReadWhole(const nlohmann::json& value, const char* key, long long least,
                      long long most, int* out) {
  const std::string range = " (" + std::to_string(least) + " to " + std::to_string(most) + ")";
  // The test is on the JSON type, not the value: 1024 passes, while 1024.0 and 1e3 are floating
  // point and are refused.
  if (!value.is_number_integer()) return std::string(key) + " must be a whole number" + range;
  bool inRange = false;
  // The JSON library stores a parsed number without a minus sign as unsigned, so it is compared as
  // such. With bounds 0 to 2, 4294967297 is refused here; cut to 32 bits it would have passed as
  // 1.
  if (value.is_number_unsigned()) {
    const unsigned long long whole = value.get<unsigned long long>();
    // The upper bound is tested first, so the cast to a signed type below it sees only values that
    // fit.
    inRange = most >= 0 && whole <= static_cast<unsigned long long>(most) &&
              static_cast<long long>(whole) >= least;
  } else {
    const long long whole = value.get<long long>();
    inRange = whole >= least && whole <= most;
  }
  if (!inRange) return std::string(key) + " is out of range" + range;
  *out = static_cast<int>(value.get<long long>());
  return {};
}

// Takes the words as well as true and false because the command line passes --image on as text.
// The words are matched exactly, so "ON" is refused, and a refused value leaves *out alone.
std::string ReadSwitch(const nlohmann::json& value, const char* key, bool* out) {
  if (value.is_boolean()) {
    *out = value.get<bool>();
    return {};
  }
  if (value.is_string() && (value == "on" || value == "off")) {
    *out = value == "on";
    return {};
  }
  return std::string(key) + " must be true or false (or \"on\", \"off\")";
}

}  // namespace

// Works on a local request and copies it out at the end, so *request is untouched when a reason is
// returned.
std::string ResolveSweep(const ServeSettings& settings, SweepRequest* request) {
  SweepRequest r;
  r.range = {settings.startHz, settings.stopHz};
  if (std::string problem = CheckRange("start_hz/stop_hz", r.range); !problem.empty()) {
    return problem;
  }
  r.frontEnd = settings.frontEnd;
  r.imageRejection = settings.imageRejection;
  r.repeat = 0;
  const double span = settings.stopHz - settings.startHz;
  if (settings.rbwHz > 0) {
    bool fast = settings.mode == ServeSettings::Mode::Fast;
    if (settings.mode == ServeSettings::Mode::Auto) {
      // Auto goes fast only when the span is wide and the fast FFT nearest to the wanted spacing
      // is within limits. A wide span with a spacing too fine for that falls back to slow, whereas
      // an explicit fast mode is refused below.
      fast = span > kAutoFastSpanHz && FastFftFits(NearestFftSize(settings.rbwHz, true));
    }
    r.fast = fast;
    // Looked up again for the kind chosen, since the same spacing can need a different size in a
    // fast and a slow sweep.
    r.fftSize = NearestFftSize(settings.rbwHz, fast);
    const bool fits = fast ? FastFftFits(r.fftSize)
                           : r.fftSize >= kMinSlowFft && r.fftSize <= kMaxSlowFft;
    if (!fits) {
      // The largest FFT gives the finest spacing and the smallest the coarsest, hence the maximum
      // first.
      const double finest = SweepBinHzAt(fast, fast ? kMaxFastFft : kMaxSlowFft);
      const double coarsest = SweepBinHzAt(fast, fast ? kMinFastFft : kMinSlowFft);
      return "rbw_hz: " + Number(settings.rbwHz) + " Hz is beyond the " +
             (fast ? "fast" : "slow") + " sweep's spacings (" + Number(finest) + " to " +
             Number(coarsest) + " Hz)";
    }
  } else {
    r.fast = settings.mode == ServeSettings::Mode::Fast ||
             (settings.mode == ServeSettings::Mode::Auto && span > kAutoFastSpanHz &&
              FastFftFits(settings.fftSize));
    r.fftSize = settings.fftSize;
  }
  // A slow sweep with 128 points averages 512 / 128 = 4 blocks; with 1024 the division gives 0,
  // which is raised to 1. The inner max prevents a division by zero, as the size has not been
  // through CheckSweepRequest yet.
  r.blocks = r.fast ? 1 : std::max(1, kCapturePairs / std::max(r.fftSize, 1));
  if (std::string problem = CheckSweepRequest(r); !problem.empty()) {
    // The command line's words, in the API's names.
    if (problem.rfind("--fft", 0) == 0) problem.replace(0, 5, "fft");
    return problem;
  }
  // Bounds what one sweep costs in memory and in JSON, for the page and the command line alike.
  if (const long points = SweepPoints(r); points > kMaxServePoints) {
    return "the sweep would have " + std::to_string(points) + " points; at most " +
           std::to_string(kMaxServePoints) + " are served (a narrower span or a wider rbw_hz)";
  }
  *request = r;
  return {};
}

// Settings the body does not name keep their current value, and an empty object just resolves the
// current ones again. `next` may be the same object as `current`, as on the command line, because
// the work is done on a copy.
std::string ChangeSettings(const std::string& body, const ServeSettings& current,
                           ServeSettings* next, SweepRequest* request) {
  // Parsing without exceptions: broken text comes back as a discarded value, tested next.
  const nlohmann::json change = nlohmann::json::parse(body, nullptr, false);
  if (change.is_discarded()) return "the body is not JSON";
  if (!change.is_object()) return "the body must be a JSON object of settings";
  ServeSettings s = current;
  std::string problem;
  for (const auto& [key, value] : change.items()) {
    double number = 0;
    if (key == "start_hz" || key == "stop_hz") {
      problem = ReadNumber(value, key.c_str(), &number);
      (key == "start_hz" ? s.startHz : s.stopHz) = number;
    } else if (key == "rbw_hz") {
      problem = ReadNumber(value, "rbw_hz", &number);
      // Zero must not get in as a spacing, because rbwHz at 0 means that the FFT size decides.
      if (problem.empty() && !(number >= 1)) problem = "rbw_hz must be 1 Hz or more";
      s.rbwHz = number;
    } else if (key == "fft") {
      // The bounds are those of the slow sweep; whether the size suits the sweep kind is settled
      // in ResolveSweep. The key text carries the hint so that it shows in the message.
      problem = ReadWhole(value, "fft (a power of two)", kMinSlowFft, kMaxSlowFft, &s.fftSize);
      // Drops an earlier spacing, which would otherwise still win over the size just given.
      s.rbwHz = 0;
    } else if (key == "mode") {
      if (value == "fast") {
        s.mode = ServeSettings::Mode::Fast;
      } else if (value == "slow") {
        s.mode = ServeSettings::Mode::Slow;
      } else if (value == "auto") {
        s.mode = ServeSettings::Mode::Auto;
      } else {
        problem = "mode must be \"fast\", \"slow\" or \"auto\"";
      }
    } else if (key == "image") {
      problem = ReadSwitch(value, "image", &s.imageRejection);
    } else if (key == "preamp") {
      problem = ReadSwitch(value, "preamp", &s.frontEnd.preamp);
    } else if (key == "hold") {
      problem = ReadSwitch(value, "hold", &s.hold);
    } else if (key == "atten_db") {
      problem = ReadNumber(value, "atten_db", &number);
      if (problem.empty() && !IsAttenuatorStep(number)) {
        problem = "atten_db: " + Number(number) + " is not a step of the attenuator (0, 5, 10 or 15 dB)";
      }
      s.frontEnd.attenuationDb = number;
    } else if (key == "sensitivity") {
      int level = -1;
      // A whole number from 0 to 2 becomes its digit as text, so names and numbers share one
      // parser. Anything else, such as 3 or true, becomes "?", and the message below replaces
      // ReadWhole's own.
      const std::string text = value.is_string() ? value.get<std::string>()
                               : ReadWhole(value, "sensitivity", 0, 2, &level).empty()
                                   ? std::to_string(level)
                                   : std::string("?");
      if (!ParseSensitivity(text, &s.frontEnd.sensitivity)) {
        problem = "sensitivity must be \"reduced\", \"nominal\" or \"raised\" (or 0, 1, 2)";
      }
    } else {
      problem = "unknown setting '" + key +
                "' (one of start_hz, stop_hz, rbw_hz, fft, mode, image, atten_db, preamp, "
                "sensitivity, hold)";
    }
    // Ends at the first bad setting; the half-changed copy is dropped with it.
    if (!problem.empty()) return problem;
  }
  // Without this the order in which the keys are visited would decide which of the two counts.
  if (change.contains("rbw_hz") && change.contains("fft")) return "give rbw_hz or fft, not both";
  SweepRequest r;
  if (problem = ResolveSweep(s, &r); !problem.empty()) return problem;
  *next = s;
  *request = r;
  return {};
}

// Describes the sweep as it runs: rbw_hz is the spacing really obtained, not the one wanted, and
// sweep_mode is what auto came to. ChangeSettings would refuse this object, as it has both rbw_hz
// and fft, and keys that are not settings.
nlohmann::json SettingsJson(const ServeSettings& settings, const SweepRequest& request) {
  static const char* const kSensitivity[] = {"reduced", "nominal", "raised"};
  return {{"start_hz", settings.startHz},
          {"stop_hz", settings.stopHz},
          {"rbw_hz", SweepBinHz(request)},
          {"fft", request.fftSize},
          {"mode", ModeName(settings.mode)},
          {"sweep_mode", request.fast ? "fast" : "slow"},
          {"points", SweepPoints(request)},
          {"image", settings.imageRejection},
          {"atten_db", settings.frontEnd.attenuationDb},
          {"preamp", settings.frontEnd.preamp},
          {"sensitivity", kSensitivity[std::clamp(settings.frontEnd.sensitivity, 0, 2)]},
          {"hold", settings.hold}};
}

// The counterpart of ChangeSettings: a body that names every setting, so the result does not
// depend on what it is laid over. It carries the spacing as wanted and the mode as chosen, so the
// receiving side resolves the sweep afresh.
nlohmann::json SettingsChange(const ServeSettings& settings) {
  nlohmann::json change = {{"start_hz", settings.startHz},
                           {"stop_hz", settings.stopHz},
                           {"mode", ModeName(settings.mode)},
                           {"image", settings.imageRejection},
                           {"atten_db", settings.frontEnd.attenuationDb},
                           {"preamp", settings.frontEnd.preamp},
                           {"sensitivity", settings.frontEnd.sensitivity},
                           {"hold", settings.hold}};
  // One key only, because ChangeSettings refuses a body with both.
  if (settings.rbwHz > 0) {
    change["rbw_hz"] = settings.rbwHz;
  } else {
    change["fft"] = settings.fftSize;
  }
  return change;
}

// Accepts localhost, the name listened on and any literal IP address, each with the right port.
// Other DNS names are refused even if they resolve to this machine, so a foreign site's name
// cannot be used to reach the page. Ports are compared as text, so 08090 does not match 8090.
bool HostAllowed(const std::string& host, int port, const std::string& listenName) {
  std::string name = host, portText;
  // An IPv6 address has colons of its own and comes in brackets: [::1]:8090 is split into ::1 and
  // 8090. After the bracket only a colon or the end may follow.
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    portText = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!portText.empty() && portText.front() != ':') return false;
    if (!portText.empty()) portText.erase(0, 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
    portText = name.substr(colon + 1);
    name.erase(colon);
  }
  // Browsers leave out the port only when it is the scheme's default.
  if (portText.empty() ? port != 80 : portText != std::to_string(port)) return false;
  // Host names do not depend on case. The unsigned char parameter keeps tolower defined for bytes
  // above 127.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "localhost") return true;
  std::string listening = listenName;
  std::transform(listening.begin(), listening.end(), listening.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!listening.empty() && name == listening) return true;
  // Sixteen bytes hold either address family; only whether the text parses matters, and the bytes
  // are not used.
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// An empty origin passes; otherwise it must be plain http with exactly the host text given, port
// included. That proves something only for a host that HostAllowed has accepted.
bool OriginAllowed(const std::string& origin, const std::string& host) {
  return origin.empty() || origin == "http://" + host;
}

// Appends a JSON array; no values give []. With two decimals, -93.456 and a NaN become
// [-93.46,null].
void AppendNumbers(std::string* out, const double* values, std::size_t count, int decimals) {
  out->push_back('[');
  char text[40];
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out->push_back(',');
    // JSON has no NaN or infinity. The null holds the place, so levels still line up with their
    // frequencies.
    if (!std::isfinite(values[k])) {
      out->append("null");
      continue;
    }
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, values[k]);
    out->append(text, static_cast<std::size_t>(std::max(n, 0)));
  }
  out->push_back(']');
}

}  // namespace kvtool
