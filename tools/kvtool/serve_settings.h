// `kvtool serve`: what a viewer may set and what the server lets in. Nothing
// here touches the library, so that it is unit-tested on its own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/kvtool/sweep.h"

namespace kvtool {

// The sweep every viewer of the page sees. One of rbwHz and fftSize chooses
// the point spacing: a wanted spacing (rbwHz > 0) becomes the nearest FFT size
// of the sweep mode, otherwise fftSize is used as it is.
struct ServeSettings {
  double startHz = 88e6;
  double stopHz = 108e6;
  double rbwHz = 10e3;
  int fftSize = 0;
  enum class Mode { Auto, Fast, Slow } mode = Mode::Auto;
  bool imageRejection = true;
  FrontEnd frontEnd;
  bool hold = false;  // the measurement pauses; the last trace stays
};

// The most points a served sweep may have: every viewer receives each sweep
// whole, and a page draws it several times a second.
constexpr long kMaxServePoints = 1L << 18;

// Wider spans than this go to the fast sweep when the mode is automatic and
// the wanted spacing is one the fast sweep has.
constexpr double kAutoFastSpanHz = 50e6;

// `current` changed by the JSON object `body` (any of start_hz, stop_hz,
// rbw_hz or fft, mode, image, atten_db, preamp, sensitivity, hold) into
// `next`, and the sweep it asks for into `request`. Returns empty on success,
// otherwise the reason in words; `next` and `request` are then left as they were.
std::string ChangeSettings(const std::string& body, const ServeSettings& current,
                           ServeSettings* next, SweepRequest* request);

// The sweep `settings` ask for, or the reason it cannot be run.
std::string ResolveSweep(const ServeSettings& settings, SweepRequest* request);

// The settings as the API reports them, with the resolved sweep's spacing,
// FFT size, mode and points.
nlohmann::json SettingsJson(const ServeSettings& settings, const SweepRequest& request);

// The settings as a change that ChangeSettings reads back into these very
// settings, whatever they change: how the server hands them to its
// measurement process.
nlohmann::json SettingsChange(const ServeSettings& settings);

// Whether a request's Host header names this server without a name that a
// stranger's DNS could point here: "localhost", an IP address, or the name the
// user gave --listen (`listenName`, empty for none), on `port`.
bool HostAllowed(const std::string& host, int port, const std::string& listenName = "");

// Whether a request that changes something comes from the page itself: no
// Origin (a script, not a browser) or the origin http://HOST of the same Host.
bool OriginAllowed(const std::string& origin, const std::string& host);

// Levels as a JSON array with `decimals` places; non-finite levels as null.
void AppendNumbers(std::string* out, const double* values, std::size_t count, int decimals);

}  // namespace kvtool
