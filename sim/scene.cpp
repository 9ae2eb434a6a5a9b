/*
 * Turns scene text in JSON into a checked Scene, or into a one-line message that names the
 * offending key, and computes the loss of the scene's network. Text from a file or the built-in
 * default goes through ParseScene to ParseSceneText, which parses it and then reads the tree
 * section by section. A SceneReader is passed along and holds the first problem found, while
 * KeyTracker supplies the key when the parser itself gives up. The caller's Scene is replaced only
 * when the whole text has passed.
 */
#include "sim/scene.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace kv::sim {
namespace {

using Json = nlohmann::json;

// Order of the network skirts (see Network::LossDb).
constexpr double kNetworkOrder = 3.0;
// A frequency at or below zero sees this much loss through a bandpass or highpass.
constexpr double kNetworkStopLossDb = 300.0;

// Follows the parser through the text, so that what the parser itself refuses
// (a syntax error, a number beyond a double's range) can be named by its key.
class KeyTracker {
 public:
  // The callback captures this, so the tracker has to outlive the parse. It keeps one frame per
  // open object or array.
  Json::parser_callback_t Callback() {
    return [this](int /*depth*/, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          frames_.push_back({false, 0, {}});
          break;
        case Json::parse_event_t::array_start:
          frames_.push_back({true, 0, {}});
          break;
        case Json::parse_event_t::key:
          if (!frames_.empty() && parsed.is_string()) frames_.back().key = parsed.get<std::string>();
          break;
        // The closed container is popped first, so that Completed counts it as an element of the
        // array around it.
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
          if (!frames_.empty()) frames_.pop_back();
          Completed();
          break;
        case Json::parse_event_t::value:
          Completed();
          break;
      }
      // Returning true keeps the value in the tree; false would make the parser discard it.
      return true;
    };
  }

  // The key whose value was being read, as the scene's messages write keys.
  std::string Path() const {
    // An array frame prints the number of elements already finished, which is the index of the one
    // being read. If the second signal has a level_dbm of 1e400, the frames hold the key signals,
    // one finished element and the key level_dbm, giving "signals[1].level_dbm".
    std::string path;
    for (const Frame& f : frames_) {
      if (f.array) {
        path += "[" + std::to_string(f.elements) + "]";
      } else if (!f.key.empty()) {
        path += (path.empty() ? "" : ".") + f.key;
      }
    }
    return path.empty() ? "(top level)" : path;
  }

 private:
  struct Frame {
    bool array;
    std::size_t elements;  // of an array: those read whole so far
    std::string key;       // of an object: the key being read
  };
  void Completed() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().elements;
  }
  std::vector<Frame> frames_;
};

// The JSON library's message without its "[json.exception...] " tag.
std::string JsonProblem(const char* what) {
  std::string text = what;
  if (!text.empty() && text[0] == '[') {
    // Cuts through the first "] ", so "[json.exception.parse_error.101] parse error" becomes
    // "parse error". Text without such a tag is returned as it is.
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Walks the JSON tree and keeps the first problem, phrased with the key path.
class SceneReader {
 public:
  explicit SceneReader(std::string source) : source_(std::move(source)) {}

  // Returns false so that a check can report and leave in one statement. Later problems do not
  // replace the first, which lets callers pass a failure up without care for what else they
  // report.
  bool Fail(const std::string& key, const std::string& problem) {
    if (error_.empty()) error_ = "scene " + source_ + ": " + key + ": " + problem;
    return false;
  }
  const std::string& error() const { return error_; }

  // Every key of `object` must be one of `allowed`.
  bool OnlyKeys(const Json& object, const std::string& path,
                std::initializer_list<const char*> allowed) {
    // Expects an object, so callers check the type first. The library keeps keys sorted, so with
    // several unknown keys the first in sort order is reported, not the first in the file.
    for (auto it = object.begin(); it != object.end(); ++it) {
      bool known = false;
      for (const char* name : allowed) known = known || it.key() == name;
      if (!known) {
        std::string list;
        for (const char* name : allowed) list += (list.empty() ? "" : ", ") + std::string(name);
        return Fail(Join(path, it.key()), "unknown key (known here: " + list + ")");
      }
    }
    return true;
  }

  // Reads object[name] as a number in [min, max] when present (or null and
  // `nullable`); `out` keeps its default otherwise. `required` makes absence an error.
  bool Number(const Json& object, const std::string& path, const char* name, double min,
              double max, double* out, bool required = false) {
    const std::string key = Join(path, name);
    if (!object.contains(name)) return required ? Fail(key, "missing (required)") : true;
    const Json& v = object[name];
    // A null counts as present and is refused here like any other non-number. Callers that accept
    // null, such as ReadFaults, test for it before calling.
    if (!v.is_number()) {
      return Fail(key, std::string("must be a number from ") + Text(min) + " to " + Text(max) +
                           ", not " + v.type_name());
    }
    const double value = v.get<double>();
    // Both limits are included: for temperature_c 85 passes and 85.5 is refused. Written as a
    // negated test so that a NaN would fail as well. On failure `out` is left untouched.
    if (!(value >= min && value <= max)) {
      return Fail(key, Text(value) + " is out of range " + Text(min) + " to " + Text(max));
    }
    *out = value;
    return true;
  }

  // A missing serial is no error and leaves the caller's default in `out`. A serial is taken as a
  // string, not a number, which keeps its leading zeros.
  bool Serial(const Json& object, const std::string& path, const char* name, std::string* out) {
    const std::string key = Join(path, name);
    if (!object.contains(name)) return true;
    const Json& v = object[name];
    if (!v.is_string()) {
      return Fail(key, std::string("must be a string of 8 decimal digits, not ") + v.type_name());
    }
    const std::string s = v.get<std::string>();
    // Starts from the length test and then requires each character to be a digit, so 8 characters
    // with a letter among them fail just as 7 digits do.
    bool digits = s.size() == 8;
    for (char c : s) digits = digits && c >= '0' && c <= '9';
    if (!digits) return Fail(key, "\"" + s + "\" is not 8 decimal digits");
    *out = s;
    return true;
  }

  bool Object(const Json& v, const std::string& key) {
    return v.is_object() ? true : Fail(key, std::string("must be an object, not ") + v.type_name());
  }

  static std::string Join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
  }
  static std::string Index(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
  }
  // Uses the stream's default of six significant digits, so 6000000000 appears as "6e+09" in
  // messages. Not meant for values that must be read back exactly.
  static std::string Text(double value) {
    std::ostringstream s;
    s << value;
    return s.str();
  }

 private:
  std::string source_;
  std::string error_;
};

// Expects rx to arrive with its defaults, the serial included, and overwrites only what the object
// gives. On failure rx may be half filled, and the caller must drop it.
bool ReadReceiver(SceneReader& r, const Json& v, const std::string& key, ReceiverSpec* rx) {
  if (!r.Object(v, key)) return false;
  if (!r.OnlyKeys(v, key, {"serial", "temperature_c", "reference_error_ppm", "external_reference",
                           "tracking_generator"})) {
    return false;
  }
  if (!r.Serial(v, key, "serial", &rx->serial)) return false;
  if (!r.Number(v, key, "temperature_c", -40, 85, &rx->temperatureC)) return false;
  if (!r.Number(v, key, "reference_error_ppm", -30, 30, &rx->referenceErrorPpm)) return false;
  if (v.contains("external_reference")) {
    const Json& e = v["external_reference"];
    if (!e.is_boolean()) {
      return r.Fail(SceneReader::Join(key, "external_reference"),
                    std::string("must be true or false, not ") + e.type_name());
    }
    rx->externalReference = e.get<bool>();
  }
  // Missing and null both leave generatorSerial as it was.
  if (v.contains("tracking_generator") && !v["tracking_generator"].is_null()) {
    const Json& g = v["tracking_generator"];
    const std::string gkey = SceneReader::Join(key, "tracking_generator");
    if (!g.is_object()) {
      return r.Fail(gkey, std::string("must be null or an object, not ") + g.type_name());
    }
    if (!r.OnlyKeys(g, gkey, {"serial"})) return false;
    std::string serial = rx->generatorSerial.value_or("");
    if (!r.Serial(g, gkey, "serial", &serial)) return false;
    // Set even when the object names no serial, because having a value here is what gives the
    // receiver a generator. ParseSceneText fills in the number later.
    rx->generatorSerial = serial;
  }
  return true;
}

bool ReadSignal(SceneReader& r, const Json& v, const std::string& key, Signal* s) {
  if (!r.Object(v, key)) return false;
  if (!r.OnlyKeys(v, key, {"freq_hz", "level_dbm", "fm", "am"})) return false;
  // Frequency and level have no default: a signal without either is refused.
  if (!r.Number(v, key, "freq_hz", 0, kMaxSignalFreqHz, &s->freqHz, true)) return false;
  if (!r.Number(v, key, "level_dbm", -200, 30, &s->levelDbm, true)) return false;
  if (v.contains("fm") && !v["fm"].is_null()) {
    const std::string k = SceneReader::Join(key, "fm");
    if (!r.Object(v["fm"], k) || !r.OnlyKeys(v["fm"], k, {"rate_hz", "deviation_hz"})) return false;
    // Filled in a local and stored at the end, so the signal gets its modulation only when both
    // required keys were good.
    FmModulation fm;
    if (!r.Number(v["fm"], k, "rate_hz", kMinModulationRateHz, kMaxModulationRateHz, &fm.rateHz,
                  true)) {
      return false;
    }
    if (!r.Number(v["fm"], k, "deviation_hz", 0, kMaxDeviationHz, &fm.deviationHz, true)) {
      return false;
    }
    s->fm = fm;
  }
  if (v.contains("am") && !v["am"].is_null()) {
    const std::string k = SceneReader::Join(key, "am");
    if (!r.Object(v["am"], k) || !r.OnlyKeys(v["am"], k, {"rate_hz", "depth"})) return false;
    AmModulation am;
    if (!r.Number(v["am"], k, "rate_hz", kMinModulationRateHz, kMaxModulationRateHz, &am.rateHz,
                  true)) {
      return false;
    }
    // Depth is a fraction from 0 to 1, not a percentage: 50 % is written 0.5.
    if (!r.Number(v["am"], k, "depth", 0, 1, &am.depth, true)) return false;
    s->am = am;
  }
  return true;
}

// Expects a value that is not null; the caller skips null, which leaves the network at its
// defaults.
bool ReadNetwork(SceneReader& r, const Json& v, Network* n) {
  const std::string key = "network";
  if (!v.is_object()) return r.Fail(key, std::string("must be null or an object, not ") + v.type_name());
  if (!r.OnlyKeys(v, key, {"type", "center_hz", "corner_hz", "bandwidth_hz", "loss_db"})) return false;
  const std::string tkey = "network.type";
  if (!v.contains("type")) return r.Fail(tkey, "missing (bandpass, lowpass, highpass or through)");
  if (!v["type"].is_string()) {
    return r.Fail(tkey, std::string("must be a string (bandpass, lowpass, highpass or through), not ") +
                            v["type"].type_name());
  }
  const std::string type = v["type"].get<std::string>();
  // Which frequency keys each type takes; any other is refused rather than ignored.
  std::vector<const char*> wanted;
  if (type == "bandpass") {
    n->type = Network::Type::Bandpass;
    wanted = {"center_hz", "bandwidth_hz"};
  } else if (type == "lowpass") {
    n->type = Network::Type::Lowpass;
    wanted = {"corner_hz"};
  } else if (type == "highpass") {
    n->type = Network::Type::Highpass;
    wanted = {"corner_hz"};
  } else if (type == "through") {
    n->type = Network::Type::Through;
  } else {
    return r.Fail(tkey, "\"" + type + "\" is not bandpass, lowpass, highpass or through");
  }
  // Goes through all the frequency keys, so each is either required or forbidden by the type. A
  // lowpass needs corner_hz, and a center_hz beside it fails with "not used by a lowpass network";
  // a through network accepts none of the three.
  for (const char* name : {"center_hz", "corner_hz", "bandwidth_hz"}) {
    bool used = false;
    for (const char* w : wanted) used = used || std::strcmp(w, name) == 0;
    if (used) {
      double* out = std::strcmp(name, "center_hz") == 0   ? &n->centerHz
                    : std::strcmp(name, "corner_hz") == 0 ? &n->cornerHz
                                                          : &n->bandwidthHz;
      if (!r.Number(v, key, name, kMinNetworkHz, kMaxNetworkHz, out, true)) return false;
    } else if (v.contains(name)) {
      return r.Fail(SceneReader::Join(key, name), "not used by a " + type + " network");
    }
  }
  // The loss is optional for every type, a through network included.
  return r.Number(v, key, "loss_db", 0, kMaxNetworkLossDb, &n->lossDb);
}

bool ReadFaults(SceneReader& r, const Json& v, Faults* f) {
  const std::string key = "faults";
  if (!r.Object(v, key) ||
      !r.OnlyKeys(v, key, {"unplug_after_ms", "stall_after_ms", "stall_for_ms"})) {
    return false;
  }
  // Pairs each key with the field it fills, so a new fault time needs a line here and its name in
  // the list of known keys above.
  const std::pair<const char*, std::optional<double>*> times[] = {
      {"unplug_after_ms", &f->unplugAfterMs},
      {"stall_after_ms", &f->stallAfterMs},
      {"stall_for_ms", &f->stallForMs}};
  for (const auto& [name, out] : times) {
    // A null time is the same as a missing one: the fault does not happen. A time of 0 is
    // different, as it makes the fault due at once when the fault clock starts.
    if (!v.contains(name) || v[name].is_null()) continue;
    double ms = 0;
    if (!r.Number(v, key, name, 0, kMaxFaultMs, &ms)) return false;
    *out = ms;
  }
  // An end without a beginning has no meaning. Checked after the loop, when both times have been
  // read.
  if (f->stallForMs && !f->stallAfterMs) {
    return r.Fail(SceneReader::Join(key, "stall_for_ms"), "needs stall_after_ms");
  }
  return true;
}

// Counts up from `first`: index 2 with 10000001 gives "10000003". With at most 8 receivers the
// result keeps the 8 digits that Serial demands of a given one.
std::string DefaultSerial(int first, std::size_t index) {
  return std::to_string(first + static_cast<int>(index));
}

}  // namespace

// Returns the loss in dB as a positive number, to be subtracted from a level. The skirts have the
// Butterworth shape 10 log10(1 + x^6), with x = 1 at the band edge, where the skirt is about 3 dB.
double Network::LossDb(double freqHz) const {
  double skirtDb = 0;
  switch (type) {
    case Type::Through:
      break;
    case Type::Lowpass:
      // Frequencies below zero are treated as zero and pass without a skirt. At twice the corner
      // the sum is 1 + 64, which gives about 18.1 dB.
      skirtDb = 10.0 * std::log10(1.0 + std::pow(std::max(freqHz, 0.0) / cornerHz,
                                                 2.0 * kNetworkOrder));
      break;
    case Type::Highpass:
      // Zero and below are set apart because the ratio divides by the frequency.
      skirtDb = freqHz <= 0 ? kNetworkStopLossDb
                            : 10.0 * std::log10(1.0 + std::pow(cornerHz / freqHz,
                                                               2.0 * kNetworkOrder));
      break;
    case Type::Bandpass: {
      if (freqHz <= 0) {
        skirtDb = kNetworkStopLossDb;
        break;
      }
      // Low-pass prototype mapped onto the band: x = (f^2 - fc^2) / (f bw).
      const double x = (freqHz * freqHz - centerHz * centerHz) / (freqHz * bandwidthHz);
      // x is negative below the center, and squaring it first makes both sides count alike. With a
      // center of 100 MHz and a bandwidth of 10 MHz, 105 MHz gives x = 0.976 and a skirt of about
      // 2.7 dB.
      skirtDb = 10.0 * std::log10(1.0 + std::pow(x * x, kNetworkOrder));
      break;
    }
  }
  // Far skirts overflow to infinity (or 0/0 at the extremes of the keys'
  // ranges); the stop band holds them to a finite level.
  if (!(skirtDb < kNetworkStopLossDb)) skirtDb = kNetworkStopLossDb;
  // The limit holds for the skirt alone: with a loss of 2 dB the deep stop band comes to 302 dB.
  // The negated comparison above also catches NaN, which a plain "greater than" would let through.
  return lossDb + skirtDb;
}

namespace {

bool ParseSceneText(const std::string& text, const std::string& sourceName, Scene* scene,
                    std::string* error) {
  SceneReader r(sourceName);
  Json root;
  KeyTracker where;
  try {
    // A failed parse throws out of this call, and the tracker's frames stay as they were at that
    // moment, which is what Path reads in the handlers. The handler for out_of_range must come
    // first, because its type derives from Json::exception.
    root = Json::parse(text, where.Callback());
  } catch (const Json::out_of_range& e) {
    // A number JSON allows and a double cannot hold (1e400).
    *error = "scene " + sourceName + ": " + where.Path() + ": " + JsonProblem(e.what()) +
             " (beyond the range of a number)";
    return false;
  } catch (const Json::exception& e) {
    *error = "scene " + sourceName + ": " + where.Path() + ": not valid JSON: " +
             JsonProblem(e.what());
    return false;
  }
  Scene s;
  s.source = sourceName;
  // The single way out once the text has parsed: success moves the finished scene to the caller,
  // failure hands over the reader's message and leaves *scene untouched.
  auto done = [&](bool ok) {
    if (!ok) {
      *error = r.error();
      return false;
    }
    *scene = std::move(s);
    return true;
  };
  if (!root.is_object()) return done(r.Fail("(top level)", "must be an object"));
  // Checked before any section is read, so a misspelled section name is reported rather than
  // silently ignored.
  if (!r.OnlyKeys(root, "", {"receivers", "noise_dbm_hz", "image_rejection_db", "pace", "seed",
                             "signals", "network", "faults"})) {
    return done(false);
  }

  if (root.contains("receivers")) {
    const Json& list = root["receivers"];
    // An empty list is refused, while leaving the key out gives one default receiver.
    if (!list.is_array() || list.empty() || list.size() > kMaxReceivers) {
      return done(r.Fail("receivers", "must be a list of 1 to 8 receiver objects"));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      ReceiverSpec rx;
      // Set before reading, so a serial in the file replaces it.
      rx.serial = DefaultSerial(10000001, i);
      if (!ReadReceiver(r, list[i], SceneReader::Index("receivers", i), &rx)) return done(false);
      s.receivers.push_back(rx);
    }
  } else {
    ReceiverSpec rx;
    rx.serial = DefaultSerial(10000001, 0);
    s.receivers.push_back(rx);
  }
  // A generator given without a serial gets one of its own.
  for (std::size_t i = 0; i < s.receivers.size(); ++i) {
    auto& g = s.receivers[i].generatorSerial;
    // The number follows the receiver's position, not a count of generators: if only the second
    // receiver has one, it becomes 20000002.
    if (g && g->empty()) *g = DefaultSerial(20000001, i);
  }
  // Receivers and generators share one set, so a generator may not reuse a receiver's serial
  // either. Defaults take part too: if the first receiver is given 10000002 and the second has
  // none, the second's default collides and is reported as used twice.
  std::set<std::string> serials;
  for (std::size_t i = 0; i < s.receivers.size(); ++i) {
    const std::string key = SceneReader::Index("receivers", i);
    if (!serials.insert(s.receivers[i].serial).second) {
      return done(r.Fail(key + ".serial", "\"" + s.receivers[i].serial + "\" is used twice"));
    }
    const auto& g = s.receivers[i].generatorSerial;
    if (g && !serials.insert(*g).second) {
      return done(r.Fail(key + ".tracking_generator.serial", "\"" + *g + "\" is used twice"));
    }
  }

  if (!r.Number(root, "", "noise_dbm_hz", -200, -100, &s.noiseDbmHz)) return done(false);
  if (!r.Number(root, "", "image_rejection_db", 0, 100, &s.imageRejectionDb)) return done(false);
  if (root.contains("pace")) {
    const Json& p = root["pace"];
    // A value that is not a string matches neither name and ends in the same message as an unknown
    // one.
    const std::string value = p.is_string() ? p.get<std::string>() : "";
    if (value == "realtime") {
      s.pace = Pace::Realtime;
    } else if (value == "unpaced") {
      s.pace = Pace::Unpaced;
    } else {
      return done(r.Fail("pace", "must be \"realtime\" or \"unpaced\""));
    }
  }
  if (root.contains("seed")) {
    const Json& v = root["seed"];
    // Covers the full unsigned 64-bit range. Negative integers go to the next branch and wrap, so
    // -1 becomes 18446744073709551615. A number such as 1.0 is a float to the library and is
    // refused.
    if (v.is_number_unsigned()) {
      s.seed = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      s.seed = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
      return done(r.Fail("seed", std::string("must be an integer, not ") + v.type_name()));
    }
  }
  if (root.contains("signals")) {
    const Json& list = root["signals"];
    // Unlike receivers, this list may be empty.
    if (!list.is_array() || list.size() > kMaxSignals) {
      return done(r.Fail("signals", "must be a list of at most " + std::to_string(kMaxSignals) +
                                        " signal objects"));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      Signal sig;
      if (!ReadSignal(r, list[i], SceneReader::Index("signals", i), &sig)) return done(false);
      s.signals.push_back(sig);
    }
  }
  if (root.contains("network") && !root["network"].is_null()) {
    if (!ReadNetwork(r, root["network"], &s.network)) return done(false);
  }
  if (root.contains("faults") && !root["faults"].is_null()) {
    if (!ReadFaults(r, root["faults"], &s.faults)) return done(false);
  }
  return done(true);
}

// The message as one line: keys and values quoted from the file (and the
// file's name) may hold control characters, a JSON "\n" among them; each is
// written as its escape.
std::string OneLine(const std::string& text) {
  std::string line;
  for (const char c : text) {
    // Compared as unsigned, so that bytes of 0x80 and above, as in UTF-8 text, are copied and not
    // taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      // Room for the backslash, the x, two hex digits and the closing null: byte 0x1B becomes
      // \x1B.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      line += escape;
    }
  }
  return line;
}

bool ParseOrExplain(const std::string& text, const std::string& sourceName, Scene* scene,
                    std::string* error) {
  try {
    return ParseSceneText(text, sourceName, scene, error);
  } catch (const std::exception& e) {
    // Whatever the JSON library or the allocator throws is one more bad scene:
    // nothing may leave here as an exception and end the host.
    *error = "scene " + sourceName + ": (top level): cannot be read: " + e.what();
    return false;
  }
}

}  // namespace

bool ParseScene(const std::string& text, const std::string& sourceName, Scene* scene,
                std::string* error) {
  // On failure the message is made one line here, after all the ways it can arise, so the code
  // that builds messages need not escape what it quotes.
  if (ParseOrExplain(text, sourceName, scene, error)) return true;
  *error = OneLine(*error);
  return false;
}

bool LoadSceneFile(const std::string& path, Scene* scene, std::string* error) {
  // Binary mode hands the bytes over unchanged on platforms that would translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = OneLine("scene " + path + ": cannot read file: " + std::strerror(errno));
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error stops here. An empty file goes on to the parser, which refuses it as invalid
  // JSON.
  if (in.bad()) {
    *error = OneLine("scene " + path + ": cannot read file");
    return false;
  }
  return ParseScene(text.str(), path, scene, error);
}

bool LoadSceneFromEnvironment(Scene* scene, std::string* error) {
  const char* path = std::getenv("KV_SIM_SCENE");
  // An empty variable counts as unset. A path that cannot be loaded is an error and does not fall
  // back to the default scene, so a mistyped path does not go unnoticed.
  if (path != nullptr && *path != '\0') return LoadSceneFile(path, scene, error);
  return ParseScene(DefaultSceneText(), kDefaultSceneName, scene, error);
}

}  // namespace kv::sim
