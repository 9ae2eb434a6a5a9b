// Drives virtual receivers through the USB interface alone, as a pump would:
// scene files in the test's runtime folder, SLIP-framed commands to the command
// interface, bounded reads of the data interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/usb.h"
#include "protocol/receiver_commands.h"

namespace kv::simtest {

// Sets KV_USB=sim, KV_SIM_SCENE (to a file holding `json`, written into the
// runtime folder under `name`) and KV_SIM_TRACE (to a fresh trace file) for
// its lifetime.
class SceneFile {
 public:
  SceneFile(const std::string& name, const std::string& json);
  ~SceneFile();
  const std::string& path() const { return path_; }
  const std::string& tracePath() const { return tracePath_; }
  // The trace lines written so far.
  std::vector<std::string> TraceLines() const;

 private:
  std::string path_;
  std::string tracePath_;
};

// Frames `plain` command bytes (SLIP) as the pump sends them.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& plain);

// One receiver opened on a fresh bus of the current scene.
class Rig {
 public:
  // Opens the data and command interfaces of receiver `serial` (8 digits),
  // and its generator when `withGenerator`. Check ok() afterwards.
  explicit Rig(const std::string& serial, bool withGenerator = false);

  bool ok() const { return data != nullptr && command != nullptr; }
  const std::string& error() const { return error_; }

  // Sends one command to the command interface, or to the generator's.
  void Send(const protocol::Command& command);
  void SendGenerator(const protocol::Command& command);
  // Sends bytes that no encoder makes (a malformed or unknown command) the same way.
  void SendRaw(const std::vector<std::uint8_t>& plain);
  void SendGeneratorRaw(const std::vector<std::uint8_t>& plain);
  // Reads up to `count` bytes from the data interface, waiting at most `timeoutMs`.
  std::vector<std::uint8_t> ReadData(std::size_t count, int timeoutMs);
  // Reads up to `count` reply bytes from the command interface.
  std::vector<std::uint8_t> ReadReply(std::size_t count, int timeoutMs);
  std::uint32_t DataQueued();

  std::unique_ptr<usb::Bus> bus;
  std::unique_ptr<usb::Device> data;
  std::unique_ptr<usb::Device> command;
  std::unique_ptr<usb::Device> generator;

 private:
  std::string error_;
};

// Pairs of a sample byte stream (I then Q, 16-bit little-endian).
struct Pairs {
  std::vector<double> i;
  std::vector<double> q;
};
Pairs Unpack(const std::uint8_t* bytes, std::size_t pairs);

// Synthesizer commands ('L' output divider, 'D' chain, 'L' modulus, 'L'
// integer/fraction) that put the LO near `loHz`, in the direct band or the
// divided one, and the LO they really give at a nominal reference: the
// receiver's arithmetic done again here.
struct LoSetting {
  std::vector<protocol::Command> commands;
  double nominalLoHz = 0;
};
LoSetting TuneLo(double loHz, bool divided);

}  // namespace kv::simtest
