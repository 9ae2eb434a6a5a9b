// kvtool: a command-line host program for the receiver, on the public library
// interface alone (plus the USB layer's listing for `list`).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kv_api.h"
#include "tools/kvtool/capture_commands.h"
#include "tools/kvtool/commands.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"
#include "tools/kvtool/serve.h"
#include "tools/kvtool/sweep.h"
#include "tools/kvtool/values.h"

#ifndef KVTOOL_VERSION
// The fallback must stay a string literal: main pastes it onto "kvtool " by literal concatenation
// for --version, which would not compile with a number.
#define KVTOOL_VERSION "0"
#endif

namespace {

using namespace kvtool;

// Returns the exit code as well as printing, so that a check in main can end with return
// Mistake(...). The text goes through %s, so a percent sign typed by the person is printed as it
// is.
int Mistake(const std::string& text) {
  std::fprintf(stderr, "kvtool: %s\n", text.c_str());
  return kExitUsage;
}

// The fewest pairs a slow sweep captures in a step (captures come in 512s).
constexpr int kSlowCapturePairs = 512;

// The main program's options, shown in each subcommand's help too.
constexpr const char* kNoFineTuneHelp =
    "Keep the LO's own centre, up to a few kHz off FREQ (by default the samples are shifted "
    "so that FREQ is their centre)";
// A handwritten copy of the options that main registers on the app, because a subcommand's help
// lists its own options. A change to one has to be made in the other too.
constexpr const char* kGlobalOptionsHelp =
    "Options before the subcommand (kvtool [OPTIONS] SUBCOMMAND ...):\n"
    "  --sim                 use the virtual receiver instead of USB\n"
    "  --scene FILE          scene file of the virtual receiver (implies --sim)\n"
    "  -d, --device N|SERIAL receiver: index 0 to 7 in bus order, or its serial number\n"
    "  -q, --quiet           no progress or notes on standard error\n"
    "  --reread-table        read the calibration table from the receiver instead of the cache\n";

// Options of the main program that take a value: they are skipped when looking
// for the subcommand's name.
const std::set<std::string> kGlobalValueOptions = {"--scene", "--device", "-d"};

// The first word that is neither an option nor an option's value: what the
// person meant as the subcommand.
std::string FirstWord(int argc, char** argv) {
  // For "kvtool --device 2 sweep 88M:108M" the loop meets --device, steps over 2 and returns
  // "sweep". It begins at 1 because argv[0] is the program.
  for (int k = 1; k < argc; ++k) {
    const std::string word = argv[k];
    // After "--" the next word is taken as it stands, even if it begins with a dash.
    if (word == "--") return k + 1 < argc ? argv[k + 1] : "";
    // This matches the spelling with a separate value. "--scene=FILE" or "-d2" is one word that is
    // not in the set, and the dash test below skips it whole.
    if (kGlobalValueOptions.count(word) != 0) {
      ++k;
      continue;
    }
    if (!word.empty() && word[0] == '-') continue;
    return word;
  }
  // Empty tells main that there is no name to judge, as with a bare "kvtool --help", and the
  // parser then deals with the command line.
  return {};
}

// Frequency arguments arrive as text and are read here, so that a mistake is
// named as what it is: not a frequency, or out of range.
bool ReadFrequency(const std::string& argument, const std::string& text, double* hz,
                   std::string* problem) {
  const std::optional<double> value = ParseFrequency(text);
  if (!value) {
    *problem = argument + ": '" + text + "' is not a frequency (for example 100.3M, 433.92e6, 7100k)";
    // *hz is left untouched here, unlike for a value that is out of range.
    return false;
  }
  *problem = CheckFrequency(argument, *value);
  *hz = *value;
  // CheckFrequency answers with an empty text for a good value. A value out of range has already
  // been stored in *hz by now, so callers must go by the result and not by *hz.
  return problem->empty();
}

// The front-end options as typed. Each subcommand that has them owns one of these, filled by the
// parser and turned into a FrontEnd by ReadFrontEnd afterwards, so that a bad value is reported in
// kvtool's own words.
struct FrontEndArgs {
  std::string atten = "10";
  std::string sensitivity = "nominal";
  bool preamp = false;
};

// The parser keeps pointers into *text and writes through them during app.parse, so *text must
// outlive the parse. The defaults must be in place before this call, because capture_default_str
// copies the current values into the help.
void AddFrontEnd(CLI::App* command, FrontEndArgs* text) {
  command->add_option("-a,--atten", text->atten, "Attenuation, dB: 0, 5, 10 or 15")
      ->capture_default_str();
  command->add_flag("--preamp", text->preamp, "Switch the preamplifier on");
  command->add_option("--sensitivity", text->sensitivity,
                      "reduced, nominal or raised (also low, normal, high or 0, 1, 2; any case)")
      ->capture_default_str();
}

// Turns the typed options into a FrontEnd and stops at the first mistake, with *problem naming it.
// On failure *frontEnd must not be used: the attenuation and preamplifier are stored only once
// both texts have been read.
bool ReadFrontEnd(const FrontEndArgs& text, FrontEnd* frontEnd, std::string* problem) {
  char* end = nullptr;
  const double atten = std::strtod(text.atten.c_str(), &end);
  // The three tests catch different mistakes: for "" end stays at the start, for "10dB" it stops
  // at the d, and "7" is read whole but left to IsAttenuatorStep. "1e1" reads as 10 and is judged
  // as that.
  if (end == text.atten.c_str() || *end != '\0' || !IsAttenuatorStep(atten)) {
    *problem = "--atten: '" + text.atten + "' is not a step of the attenuator (0, 5, 10 or 15 dB)";
    return false;
  }
  if (!ParseSensitivity(text.sensitivity, &frontEnd->sensitivity)) {
    *problem = "--sensitivity: '" + text.sensitivity +
               "' is not one of reduced, nominal, raised (or low, normal, high, or 0, 1, 2; any case)";
    return false;
  }
  frontEnd->attenuationDb = atten;
  frontEnd->preamp = text.preamp;
  return true;
}

}  // namespace

// Runs in a fixed order: declare the options, bound to locals of this function; check the
// subcommand's name; parse; check what is common to all subcommands; then enter the branch of the
// one given. A branch turns text into a request and returns the exit code of its Run function, so
// mistakes found here are reported before a receiver is started.
int main(int argc, char** argv) {
  CLI::App app{"kvtool: run a spectrum-analyser receiver from the command line.\n"
               "Frequencies take k, M or G (100.3M, 7100k, 1.2G); ranges are START:STOP (88M:108M)."};
  app.footer(kExitCodeHelp);
  // The parser's own mistakes read like kvtool's others.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    std::string text = error.what();
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold when the text is not ASCII.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "kvtool: " + text + " (see kvtool --help)\n";
  });
  app.set_version_flag("--version", "kvtool " KVTOOL_VERSION);
  // Exactly one subcommand is accepted, which is what lets the branches after the parse be tested
  // one by one and each return.
  app.require_subcommand(1);
  GlobalOptions options;
  app.add_flag("--sim", options.sim, "Use the virtual receiver instead of USB");
  // An option here that takes a value also belongs in kGlobalValueOptions. Otherwise FirstWord
  // would take its value for the subcommand and a correct command line would be refused.
  app.add_option("--scene", options.scene, "Scene file of the virtual receiver (implies --sim)");
  app.add_option("-d,--device", options.device,
                 "Receiver: index 0 to 7 in bus order, or its serial number")
      ->capture_default_str();
  app.add_flag("-q,--quiet", options.quiet, "No progress or notes on standard error");
  app.add_flag("--reread-table", options.rereadTable,
               "Read the calibration table from the receiver (about 8 s) instead of the cache");

  // Filled by add below and read by the check for unknown names, so a subcommand registered
  // through add is known there without a second list.
  std::vector<CLI::App*> commands;
  auto add = [&](const char* name, const char* what) {
    CLI::App* command = app.add_subcommand(name, what);
    // Hands options the subcommand does not know up to the main program, so that "kvtool sweep
    // 88M:108M --quiet" works as well as --quiet in front.
    command->fallthrough();
    command->footer(std::string(kGlobalOptionsHelp) + "\n" + kExitCodeHelp);
    commands.push_back(command);
    return command;
  };

  // The pointer is not kept, as list has no options of its own. Its branch at the end asks for it
  // by name instead.
  add("list", "List the receivers on the bus (serial, tracking generator, in use or free); starts nothing");
  CLI::App* info = add("info", "Start a receiver; show identity, temperature and calibration");

  CLI::App* stream = add("stream", "Stream I/Q at FREQ: to a SigMF recording (-o) or as packet powers");
  std::string streamFreq;
  StreamRequest streamRequest;
  FrontEndArgs streamFront;
  // The argument and --freq fill the same string and exclude each other. Neither can be marked
  // required, since the other may be given, so the branch for stream checks for an empty text
  // itself.
  auto* streamFreqOption = stream->add_option("freq", streamFreq, "Centre frequency (e.g. 100.3M)");
  stream->add_option("-f,--freq", streamFreq, "Same as the FREQ argument")->excludes(streamFreqOption);
  // The leading "!" makes this a negative flag: giving it stores false in fineTune, and leaving it
  // out keeps the request's default.
  stream->add_flag("!--no-fine-tune", streamRequest.fineTune, kNoFineTuneHelp);
  stream->add_option("-o,--output", streamRequest.output,
                     "Record to NAME.sigmf-data and NAME.sigmf-meta");
  stream->add_option("-s,--seconds", streamRequest.seconds, "Stop after this many seconds")
      ->check(CLI::Range(0.0, 1e7));
  stream->add_option("-n,--packets", streamRequest.packets,
                     "Stop after this many packets of 4096 pairs (default 10 without -o)")
      ->check(CLI::Range(1L, 100000000L));
  AddFrontEnd(stream, &streamFront);

  CLI::App* power = add("power", "Channel power at FREQ in dBm");
  std::string powerFreq;
  PowerRequest powerRequest;
  FrontEndArgs powerFront;
  power->add_option("freq", powerFreq, "Centre frequency (e.g. 100.3M)")->required();
  power->add_option("-n,--packets", powerRequest.packets, "Packets of 4096 pairs to average")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  AddFrontEnd(power, &powerFront);

  CLI::App* sweep = add("sweep", "Spectrum from START to STOP in dBm (e.g. 88M:108M) to csv, rtl_power or json, and a plot");
  // These stay text until after the parse, because their meaning is worked out there: the range is
  // split, the spacing becomes an FFT size, and image and format become request fields.
  std::string sweepRange, sweepImage = "on", sweepFormat = "csv", sweepRbw;
  SweepRequest sweepRequest;
  FrontEndArgs sweepFront;
  sweep->add_option("range", sweepRange, "START:STOP, e.g. 88M:108M")->required();
  sweep->add_flag("--fast", sweepRequest.fast, "Fast sweep: the receiver steps its own LO (coarser)");
  // No default is captured for the help because it depends on --fast. The value for a fast sweep
  // is put in after the parse, when both options are known.
  auto* fftOption = sweep->add_option("--fft", sweepRequest.fftSize,
                                      "FFT points per step, a power of two (default 1024; fast: 8 to 256, default 64)");
  sweep->add_option("--rbw", sweepRbw, "Point spacing wanted, Hz (chooses --fft)")->excludes(fftOption);
  sweep->add_option("--blocks", sweepRequest.blocks,
                    "FFT blocks averaged per step (default 1; an FFT under 512 points averages "
                    "512/FFT, one capture)");
  sweep->add_option("--image", sweepImage, "Image rejection: on (two captures per step) or off")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  AddFrontEnd(sweep, &sweepFront);
  sweep->add_option("--repeat", sweepRequest.repeat, "Sweeps to run; 0 runs until Ctrl-C")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  sweep->add_option("--interval", sweepRequest.intervalSeconds,
                    "Seconds from one sweep's start to the next")
      ->check(CLI::Range(0.0, 86400.0));
  sweep->add_option("--format", sweepFormat,
                    "csv (frequency_hz,dbm; sweep,frequency_hz,dbm when repeated), rtl_power or json")
      ->check(CLI::IsMember({"csv", "rtl_power", "json"}))
      ->capture_default_str();
  sweep->add_option("-o,--output", sweepRequest.output, "Output file (default: standard output)");
  sweep->add_option("--plot", sweepRequest.plot,
                    "Plot to FILE.png or FILE.svg: a spectrum, or a waterfall when repeated");
  sweep->add_option("--peaks", sweepRequest.peaks, "Print the N strongest carriers")
      ->check(CLI::Range(0, 100));

  CLI::App* iq = add("iq", "Capture I/Q pairs at FREQ into a SigMF recording NAME.sigmf-data/-meta");
  std::string iqFreq;
  IqRequest iqRequest;
  FrontEndArgs iqFront;
  iq->add_option("freq", iqFreq, "Centre frequency (e.g. 100.3M)")->required();
  iq->add_option("-o,--output", iqRequest.output, "Recording name (NAME.sigmf-data, NAME.sigmf-meta)")
      ->required();
  iq->add_flag("!--no-fine-tune", iqRequest.fineTune, kNoFineTuneHelp);
  // Only the conversion to a number is left to the parser. The limits and the multiple of 512 are
  // checked together in the branch for iq, with one message.
  iq->add_option("--count", iqRequest.count, "Pairs, a multiple of 512 from 512 to 130560")
      ->capture_default_str();
  AddFrontEnd(iq, &iqFront);

  CLI::App* measure = add("measure", "Modulation figures of the carrier at FREQ (FM deviation, AM depth, ...)");
  // The defaults are text like a typed value and go through the same ParseFrequency, which reads
  // "15k" as 15000.
  std::string measureFreq, measureLowpass = "15k", measureBandpass = "0";
  MeasureRequest measureRequest;
  FrontEndArgs measureFront;
  measure->add_option("freq", measureFreq, "Centre frequency (e.g. 433.92M)")->required();
  measure->add_option("--lowpass", measureLowpass, "Audio low-pass cut-off, Hz; 0 turns it off")
      ->capture_default_str();
  measure->add_option("--bandpass", measureBandpass, "Audio band-pass centre, Hz; 0 turns it off")
      ->capture_default_str();
  measure->add_flag("--json", measureRequest.json, "Print the figures as JSON");
  AddFrontEnd(measure, &measureFront);
  CLI::App* tg = add("tg-sweep", "Response of a network from START to STOP with the tracking generator, to CSV and a plot");
  std::string tgRange;
  TgSweepRequest tgRequest;
  FrontEndArgs tgFront;
  tg->add_option("range", tgRange, "START:STOP, e.g. 60M:80M")->required();
  tg->add_option("--points", tgRequest.points, "Points, 2 to 65535")
      ->check(CLI::Range(2, 65535))
      ->capture_default_str();
  tg->add_option("--tg-atten", tgRequest.generatorAttenuation, "The generator's output attenuation, dB (its code: one step per dB), 0 to 255")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  tg->add_option("--through", tgRequest.through,
                 "CSV of a through measurement (same range and points): results relative to it");
  tg->add_option("-o,--output", tgRequest.output, "CSV file (default: standard output)");
  tg->add_option("--plot", tgRequest.plot, "Plot to FILE.png or FILE.svg");
  AddFrontEnd(tg, &tgFront);

  CLI::App* serve = add("serve", "A live spectrum analyser page at http://127.0.0.1:PORT/ and a JSON API");
  std::string serveRange = "88M:108M", serveRbw = "10k", serveMode = "auto", serveImage = "on";
  int serveFft = 0;
  ServeRequest serveRequest;
  FrontEndArgs serveFront;
  serve->add_option("range", serveRange, "START:STOP to begin with")->capture_default_str();
  serve->add_option("--port", serveRequest.port, "TCP port; 0 takes a free one (printed)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve->add_option("--listen", serveRequest.listen,
                    "Address to listen on (other than 127.0.0.1 lets other machines in)")
      ->capture_default_str();
  // Only a flag here; serve's range and settings are still checked before the server runs.
  serve->add_flag("--open", serveRequest.open, "Open the page in a browser ($BROWSER, or else xdg-open)");
  // How the server starts its measurement process; not for people.
  serve->add_flag(kMeasurementOption, serveRequest.measurement)->group("");
  // Bound to a local rather than to the settings, because the branch for serve passes either this
  // or --rbw on through ChangeSettings.
  auto* serveFftOption = serve->add_option("--fft", serveFft, "FFT points per step (instead of --rbw)");
  serve->add_option("--rbw", serveRbw, "Point spacing wanted, Hz")->excludes(serveFftOption)
      ->capture_default_str();
  serve->add_option("--mode", serveMode, "fast, slow or auto (fast for wide spans)")
      ->check(CLI::IsMember({"fast", "slow", "auto"}))
      ->capture_default_str();
  serve->add_option("--image", serveImage, "Image rejection: on or off")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  AddFrontEnd(serve, &serveFront);
  // Replaces the footer that add has set, so the global options and exit codes have to be repeated
  // here.
  serve->footer(std::string(kServeHelp) + "\n" + kGlobalOptionsHelp + "\n" + kExitCodeHelp);

  // save-table and write-table can share this string because a command line holds one subcommand.
  std::string tablePath;
  CLI::App* save = add("save-table", "Save the receiver's calibration table to FILE");
  save->add_option("file", tablePath, "Output file (4096 bytes)")->required();
  CLI::App* write = add("write-table", "Write a calibration table from FILE to the receiver");
  write->add_option("file", tablePath, "A 4096-byte table")->required();

  // An unknown subcommand is named as such, not as a missing one.
  const std::string first = FirstWord(argc, argv);
  // This comes before app.parse, since the parser would otherwise report its own error first. An
  // empty word is left to the parser, which handles help, version and a missing subcommand.
  if (!first.empty()) {
    bool known = false;
    std::string names;
    for (CLI::App* command : commands) {
      known = known || command->get_name() == first;
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (!known) return Mistake("unknown subcommand '" + first + "' (one of: " + names + ")");
  }
  // CLI11 also leaves parse by an exception for --help and --version. app.exit prints the matching
  // text and returns 0 for those two, and another number for a mistake.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version are a success; every mistake on the command line is kExitUsage.
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }
  // Both calls come before any Run function, so Ctrl-C raises the flag even while a receiver is
  // still being opened.
  SetQuiet(options.quiet);
  CatchInterrupts();

  // A short number is a record index, anything longer a serial number; both
  // are digits only.
  if (options.device.empty() || options.device.find_first_not_of("0123456789") != std::string::npos) {
    return Mistake("--device '" + options.device + "': give an index 0 to " +
                   std::to_string(KVAPI_MAX_DEVICES - 1) + " or a serial number (digits)");
  }
  // stoi cannot throw here: the test above has left digits only, and two of them cannot overflow.
  // "07" counts as index 7, while "123" is long enough to be taken as a serial number.
  if (options.device.size() <= 2 && std::stoi(options.device) >= KVAPI_MAX_DEVICES) {
    return Mistake("--device " + options.device + ": an index is 0 to " +
                   std::to_string(KVAPI_MAX_DEVICES - 1) + " (or give a serial number)");
  }
  std::string problem;
  if (*stream) {
    if (streamFreq.empty()) return Mistake("stream: FREQ is required (e.g. kvtool stream 100.3M)");
    // Names the argument in messages the way it was given; count sees -f as --freq too.
    const std::string name = stream->count("--freq") > 0 ? "--freq" : "FREQ";
    // The second reader runs only if the first succeeded, so problem holds the first mistake and
    // is not overwritten. The other branches rely on the same order.
    if (!ReadFrequency(name, streamFreq, &streamRequest.frequencyHz, &problem) ||
        !ReadFrontEnd(streamFront, &streamRequest.frontEnd, &problem)) {
      return Mistake(problem);
    }
    return RunStream(options, streamRequest);
  }
  if (*power) {
    if (!ReadFrequency("FREQ", powerFreq, &powerRequest.frequencyHz, &problem) ||
        !ReadFrontEnd(powerFront, &powerRequest.frontEnd, &problem)) {
      return Mistake(problem);
    }
    return RunPower(options, powerRequest);
  }
  if (*sweep) {
    const std::optional<FrequencyRange> range = ParseRange(sweepRange);
    if (!range) {
      return Mistake("RANGE: '" + sweepRange + "' is not START:STOP (for example 88M:108M)");
    }
    if (problem = CheckRange("RANGE", *range); !problem.empty()) return Mistake(problem);
    sweepRequest.range = *range;
    if (!ReadFrontEnd(sweepFront, &sweepRequest.frontEnd, &problem)) return Mistake(problem);
    // A size given with --fft is kept. This has to come before the --rbw step, which replaces the
    // size with the one it works out.
    if (sweep->count("--fft") == 0 && sweepRequest.fast) sweepRequest.fftSize = 64;
    if (!sweepRbw.empty()) {
      const std::optional<double> rbw = ParseFrequency(sweepRbw);
      // Written as a negated >= so that a value that is not a number is refused as well. The lower
      // bound also keeps the division below away from zero.
      if (!rbw || !(*rbw >= 1.0)) return Mistake("--rbw: '" + sweepRbw + "' is not a frequency of 1 Hz or more");
      // The power of two whose point spacing comes nearest the one wanted.
      const double points = sweepRequest.fast ? 2 * 200e3 / *rbw : 486111.111 / *rbw;
      const int limit = sweepRequest.fast ? 256 : 65536;
      const double least = sweepRequest.fast ? 8.0 : 2.0;
      // Rounding the logarithm finds the nearest size by ratio, not by difference. A slow sweep
      // with --rbw 500 gives 972.2 points, log2 9.93, so 1024. A fast one with --rbw 10k gives 40
      // points, log2 5.32, so 32.
      const double nearest = std::exp2(std::round(std::log2(points)));
      sweepRequest.fftSize = static_cast<int>(std::clamp(nearest, least, static_cast<double>(limit)));
      // A spacing beyond the sizes the sweep has is refused, not quietly replaced.
      if (nearest != sweepRequest.fftSize) {
        // Copies of the request, so that SweepBinHz works out both limits for the same kind of
        // sweep. The largest FFT gives the finest spacing.
        SweepRequest finest = sweepRequest, coarsest = sweepRequest;
        finest.fftSize = limit;
        coarsest.fftSize = static_cast<int>(least);
        char text[200];
        std::snprintf(text, sizeof text,
                      "--rbw: %g Hz is outside the %s sweep's point spacings, %.1f Hz (--fft %d) "
                      "to %.0f Hz (--fft %d)",
                      *rbw, sweepRequest.fast ? "fast" : "slow", SweepBinHz(finest), limit,
                      SweepBinHz(coarsest), static_cast<int>(least));
        return Mistake(text);
      }
    }
    // A slow sweep captures at least 512 pairs a step: an FFT smaller than that
    // averages the blocks the capture holds unless --blocks says otherwise.
    if (sweep->count("--blocks") == 0 && !sweepRequest.fast && sweepRequest.fftSize > 0 &&
        sweepRequest.fftSize < kSlowCapturePairs) {
      // An FFT of 128 gives 4 blocks, one of 64 gives 8. The size may come from --fft or --rbw, so
      // this follows both. The test for a size above 0 prevents a division by zero and leaves such
      // a size to CheckSweepRequest.
      sweepRequest.blocks = kSlowCapturePairs / sweepRequest.fftSize;
    }
    if (sweep->count("--repeat") == 0 && sweepRequest.intervalSeconds > 0) {
      // In a request 0 means until Ctrl-C. An interval has no use in a single sweep, so it implies
      // repeating, but an explicit --repeat is kept.
      sweepRequest.repeat = 0;
      if (!options.quiet) {
        std::fprintf(stderr, "kvtool: --interval without --repeat: sweeping until Ctrl-C\n");
      }
    }
    sweepRequest.imageRejection = sweepImage == "on";
    // The result can be ignored: the parser has let through only the three names that ParseFormat
    // knows.
    ParseFormat(sweepFormat, &sweepRequest.format);
    // Last, because it must judge the request as it will run, with the size, blocks and repeat
    // count settled above.
    if (problem = CheckSweepRequest(sweepRequest); !problem.empty()) return Mistake(problem);
    return RunSweep(options, sweepRequest);
  }
  if (*iq) {
    if (!ReadFrequency("FREQ", iqFreq, &iqRequest.frequencyHz, &problem) ||
        !ReadFrontEnd(iqFront, &iqRequest.frontEnd, &problem)) {
      return Mistake(problem);
    }
    // RunIq sizes its buffers from this count with a cast to an unsigned type, so a negative one
    // must not get through. The top is 255 x 512; 1000 is refused because it leaves a remainder of
    // 488.
    if (iqRequest.count < 512 || iqRequest.count > 130560 || iqRequest.count % 512 != 0) {
      return Mistake("--count: " + std::to_string(iqRequest.count) +
                     " is not a multiple of 512 from 512 to 130560");
    }
    return RunIq(options, iqRequest);
  }
  if (*measure) {
    if (!ReadFrequency("FREQ", measureFreq, &measureRequest.frequencyHz, &problem) ||
        !ReadFrontEnd(measureFront, &measureRequest.frontEnd, &problem)) {
      return Mistake(problem);
    }
    // Filters within half the sample rate (486111.111 Hz at decimation 1).
    const std::optional<double> lowpass = ParseFrequency(measureLowpass);
    // Half the sample rate is 243055.6 Hz, so the limit lies just below it. 0 passes, and
    // RunMeasure takes it as the filter being off.
    if (!lowpass || *lowpass < 0 || *lowpass >= 243e3) {
      return Mistake("--lowpass: '" + measureLowpass + "' is not 0 (off) or a cut-off below 243 kHz");
    }
    const std::optional<double> bandpass = ParseFrequency(measureBandpass);
    if (!bandpass || *bandpass < 0 || *bandpass >= 243e3) {
      return Mistake("--bandpass: '" + measureBandpass + "' is not 0 (off) or a centre below 243 kHz");
    }
    measureRequest.lowpassHz = *lowpass;
    measureRequest.bandpassHz = *bandpass;
    return RunMeasure(options, measureRequest);
  }
  if (*tg) {
    const std::optional<FrequencyRange> range = ParseRange(tgRange);
    if (!range) return Mistake("RANGE: '" + tgRange + "' is not START:STOP (for example 60M:80M)");
    if (problem = CheckRange("RANGE", *range); !problem.empty()) return Mistake(problem);
    // Checked before the sweep starts, so that a wrong ending does not come to light only after
    // the measurement has been made.
    if (!tgRequest.plot.empty() && !IsPlotFile(tgRequest.plot)) {
      return Mistake("--plot: '" + tgRequest.plot + "' must end in .png or .svg");
    }
    tgRequest.range = *range;
    if (!ReadFrontEnd(tgFront, &tgRequest.frontEnd, &problem)) return Mistake(problem);
    return RunTgSweep(options, tgRequest);
  }
  if (*serve) {
    // The measurement process is given the global options alone, so this returns before the range
    // and the other settings are looked at.
    if (serveRequest.measurement) return RunServeMeasurement(options);
    // The command line's settings go through the same checks as the page's.
    const std::optional<FrequencyRange> range = ParseRange(serveRange);
    if (!range) return Mistake("RANGE: '" + serveRange + "' is not START:STOP (for example 88M:108M)");
    // The front end goes straight into the settings and not through the JSON below. It must be
    // there before ChangeSettings, which starts from these settings and writes its result back to
    // them.
    if (!ReadFrontEnd(serveFront, &serveRequest.settings.frontEnd, &problem)) return Mistake(problem);
    nlohmann::json settings = {{"start_hz", range->startHz}, {"stop_hz", range->stopHz},
                               {"mode", serveMode}, {"image", serveImage}};
    // Asks whether --fft was given, not whether it is nonzero, so an explicit "--fft 0" is passed
    // on to be judged. Otherwise the spacing is sent, which is 10k unless --rbw says otherwise;
    // the two are never sent together.
    if (serve->count("--fft") > 0) {
      settings["fft"] = serveFft;
    } else {
      const std::optional<double> rbw = ParseFrequency(serveRbw);
      if (!rbw) return Mistake("--rbw: '" + serveRbw + "' is not a frequency");
      settings["rbw_hz"] = *rbw;
    }
    SweepRequest resolved;
    if (problem = ChangeSettings(settings.dump(), serveRequest.settings, &serveRequest.settings,
                                 &resolved);
        !problem.empty()) {
      return Mistake(problem);
    }
    return RunServe(options, serveRequest);
  }
  if (app.got_subcommand("list")) return RunList(options);
  if (*info) return RunInfo(options);
  if (*save) return RunSaveTable(options, tablePath);
  if (*write) return RunWriteTable(options, tablePath);
  // Reached only if a subcommand is registered above without a branch of its own, since the parser
  // insists on one of the registered names.
  return kExitFailed;
}
