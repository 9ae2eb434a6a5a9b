/*
 * Puts a scene on disk, opens the simulated receiver it describes and carries bytes to and from it
 * for the tests. The tests build a SceneFile before the Rig, because the scene reaches the
 * simulator through process-wide environment variables. Commands pass through Frame to the command
 * device, captures come back over the data device, and Unpack turns them into numbers. TuneLo
 * stands apart: it computes synthesizer commands for the caller to send.
 */
#include "sim_rig.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "protocol/pipe_protocol.h"
#include "test_support.h"
#include "trace_reader.h"

namespace kv::simtest {
namespace {

constexpr std::uint32_t kReadSliceMs = 50;
constexpr double kReferenceHz = 10e6;
constexpr double kVcoMinHz = 2.2e9;
constexpr int kModulus = 4093;  // a prime below 4096: fine frequency steps

// Reads in short slices so that the deadline is checked again between them. The result is shorter
// than count after a timeout or a failed read, so callers must check its size.
std::vector<std::uint8_t> ReadFrom(usb::Device* device, std::size_t count, int timeoutMs) {
  std::vector<std::uint8_t> out(count);
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  device->SetTimeouts(kReadSliceMs, kReadSliceMs);
  while (total < count && std::chrono::steady_clock::now() < deadline) {
    std::uint32_t got = 0;
    if (device->Read(out.data() + total, static_cast<std::uint32_t>(count - total), &got) !=
        usb::Status::Ok) {
      break;
    }
    total += got;
  }
  out.resize(total);
  return out;
}

}  // namespace

SceneFile::SceneFile(const std::string& name, const std::string& json)
    : path_(test::RuntimeDir() + "/" + name + ".json"),
      tracePath_(test::RuntimeDir() + "/" + name + ".trace") {
  // The temporary stream closes at the end of this statement, so the scene is complete on disk
  // before the variables name it.
  std::ofstream(path_) << json;
  // A trace left by an earlier run under the same name would otherwise mix with this one.
  unlink(tracePath_.c_str());
  setenv("KV_USB", "sim", 1);
  setenv("KV_SIM_SCENE", path_.c_str(), 1);
  setenv("KV_SIM_TRACE", tracePath_.c_str(), 1);
}

// KV_USB stays set to sim; only the scene and trace are withdrawn.
SceneFile::~SceneFile() {
  unsetenv("KV_SIM_SCENE");
  unsetenv("KV_SIM_TRACE");
}

std::vector<std::string> SceneFile::TraceLines() const {
  return test::TraceReader(tracePath_).Lines();
}

std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size() * 2 + 1);
  const std::size_t n = protocol::FrameCommand(plain.data(), plain.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

Rig::Rig(const std::string& serial, bool withGenerator) {
  bus = usb::OpenBus(&error_);
  if (!bus) return;
  std::vector<usb::DeviceInfo> list;
  bus->ListDevices(&list);
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    std::unique_ptr<usb::Device>* slot = nullptr;
    if (list[i].serial == serial + "A") slot = &data;
    if (list[i].serial == serial + "B") slot = &command;
    // The length test must come first, as it makes index 11 valid.
    if (withGenerator && list[i].description.size() == 14 && list[i].description[11] == 'T') {
      slot = &generator;
    }
    // The first match keeps its slot; later ones are ignored.
    if (slot != nullptr && !*slot) {
      const usb::Status s = bus->Open(i, slot);
      if (s != usb::Status::Ok) error_ = "open " + list[i].serial + ": " + usb::StatusText(s);
    }
  }
  if (!ok() && error_.empty()) error_ = "receiver " + serial + " not on the bus";
}

void Rig::Send(const protocol::Command& c) { SendRaw({c.begin(), c.end()}); }

void Rig::SendGenerator(const protocol::Command& c) { SendGeneratorRaw({c.begin(), c.end()}); }

void Rig::SendRaw(const std::vector<std::uint8_t>& plain) {
  const std::vector<std::uint8_t> frame = Frame(plain);
  std::uint32_t written = 0;
  command->Write(frame.data(), static_cast<std::uint32_t>(frame.size()), &written);
}

void Rig::SendGeneratorRaw(const std::vector<std::uint8_t>& plain) {
  const std::vector<std::uint8_t> frame = Frame(plain);
  std::uint32_t written = 0;
  generator->Write(frame.data(), static_cast<std::uint32_t>(frame.size()), &written);
}

std::vector<std::uint8_t> Rig::ReadData(std::size_t count, int timeoutMs) {
  return ReadFrom(data.get(), count, timeoutMs);
}

std::vector<std::uint8_t> Rig::ReadReply(std::size_t count, int timeoutMs) {
  return ReadFrom(command.get(), count, timeoutMs);
}

std::uint32_t Rig::DataQueued() {
  std::uint32_t n = 0;
  data->GetQueueStatus(&n);
  return n;
}

// Bytes must hold 4 * pairs bytes, starting after the capture's four-byte header.
Pairs Unpack(const std::uint8_t* bytes, std::size_t pairs) {
  Pairs p;
  p.i.resize(pairs);
  p.q.resize(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::uint8_t* b = bytes + 4 * k;
    // Low byte first; the cast to int16_t restores the sign: FE FF gives 0xFFFE, then -2.
    p.i[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8));
    p.q[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2] | b[3] << 8));
  }
  return p;
}

// The loop needs a positive loHz, since doubling zero never reaches the minimum.
LoSetting TuneLo(double loHz, bool divided) {
  int k = 0;
  double vco = loHz;
  while (vco < kVcoMinHz) {
    vco *= 2;
    ++k;
  }
  int d = k;
  int q = 4;  // direct band
  // The exponent d + q + 3 must equal k, so this branch needs k of at least 4 (loHz below 275
  // MHz). With k = 7, q fills to 3 and d stays 1.
  if (divided) {
    d = 1;
    q = 0;
    while (d + q < k - 3) (q < 3 ? q : d)++;
  }
  int n = static_cast<int>(std::floor(vco / kReferenceHz));
  int f = static_cast<int>(std::lround((vco / kReferenceHz - n) * kModulus));
  // A fraction just under 1 can round up to the full modulus, which must carry into n.
  if (f == kModulus) {
    f = 0;
    ++n;
  }
  LoSetting s;
  s.commands.push_back(protocol::SynthWord(0x008641BCu | static_cast<std::uint32_t>(d) << 20));
  s.commands.push_back(protocol::DividerChain(static_cast<std::uint8_t>(q)));
  s.commands.push_back(protocol::SynthWord(0x08008001u | kModulus << 3));
  s.commands.push_back(protocol::SynthWord(static_cast<std::uint32_t>(n) << 15 |
                                           static_cast<std::uint32_t>(f) << 3));
  const int exponent = divided ? d + q + 3 : d;
  // Worked back from the rounded n and f, so callers predict from the real setting: 110.6875 MHz
  // undivided gives k = 5, n = 354, f = 819 and about 30.5 Hz above the aim.
  s.nominalLoHz = (n + static_cast<double>(f) / kModulus) * kReferenceHz / std::ldexp(1.0, exponent);
  return s;
}

}  // namespace kv::simtest
