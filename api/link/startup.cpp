#include "api/link/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/control/configuration.h"
#include "api/link/calibration.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/claim_file.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/usb/device_choice.h"
#include "platform/usb/usb.h"
#include "api/library_state.h"

namespace kv {
namespace {

// The pump makes its pipe once it holds the receiver, within moments of its
// start: looked for every 2 ms, for 2 s in all.
constexpr int kPipeOpenPauseMs = 2;
constexpr int kPipeOpenAttempts = 1000;
constexpr int kAfterPipeOpenMs = 250;
constexpr int kBeforeFirstCommandMs = 50;
constexpr int kResetStepPauseMs = 150;
constexpr int kStalePumpPauseMs = 250;
// The pump answers "SER" and "TG?" itself, at once; a reply that has not come
// within this time will not come.
constexpr int kIdentityReplyTimeoutMs = 2500;
// How long the library waits for the pump to take "PRE" or "XIT".
constexpr int kPumpCommandFlushMs = 2000;
constexpr int kPortCycleWaitMs = 2500;
// After "XIT" the pump cycles the receiver's port, closes its interfaces and
// exits; one that has not gone by then is ended.
constexpr int kPumpExitWaitMs = 5000;
// A pump whose pipe the library closes ends by itself within moments; one
// that has not by then is ended.
constexpr int kAbandonGraceMs = 250;
constexpr char kErrorCaption[] = "ERROR";

struct RegisterWrite {
  std::uint8_t reg;
  std::uint8_t value;
};
constexpr RegisterWrite kResetSequence[] = {
    {0x00, 0x75}, {0x38, 0x03}, {0x00, 0x74}, {0x00, 0x70}, {0x38, 0x00}};

char PipeLetter(int index) { return static_cast<char>(protocol::kFirstPipeLetter + index); }

std::string PipePath(const std::string& runtimeDir, char letter) {
  return runtimeDir + "/" + protocol::PipeName(letter);
}

std::string ClaimPath(const std::string& runtimeDir, char letter) {
  return runtimeDir + "/" + protocol::PumpClaimName(letter);
}

// True when another open record of ours has its pump on `letter`.
bool LetterOfAnotherRecord(const DeviceContext& record, char letter) {
  for (const DeviceContext& other : library.deviceTable) {
    if (&other != &record && other.pipeHandle && other.pipeLetter == letter) return true;
  }
  return false;
}

// Another letter for a record whose own is held: the first after it that no
// live pump holds and no other record of ours uses. 0 when every one is held.
char NextFreeLetter(const DeviceContext& record, int index, const std::string& runtimeDir) {
  constexpr int kLetters = protocol::kLastPipeLetter - protocol::kFirstPipeLetter + 1;
  for (int step = 1; step < kLetters; ++step) {
    const char letter = static_cast<char>(protocol::kFirstPipeLetter + (index + step) % kLetters);
    platform::ClaimHolder holder;
    if (!LetterOfAnotherRecord(record, letter) &&
        !platform::ReadClaim(ClaimPath(runtimeDir, letter), &holder)) {
      return letter;
    }
  }
  return 0;
}

// The serial a pump started for `record` is to serve: the record's own, else
// the environment's; empty for the first free receiver.
std::string WantedSerialOf(const DeviceContext& record) {
  if (!record.wantedSerial.empty()) return record.wantedSerial;
  const char* wanted = std::getenv(protocol::kWantedSerialVariable);
  return wanted != nullptr ? wanted : "";
}

// True when the bus lists a receiver that a pump started now could take (the
// one `wanted` names, if it names one).
bool FreeReceiverListed(const std::string& wanted) {
  std::string error;
  std::unique_ptr<usb::Bus> bus = usb::OpenBus(&error);
  std::vector<usb::DeviceInfo> list;
  if (!bus || bus->ListDevices(&list) != usb::Status::Ok) return false;
  return usb::ChooseDevices(list, wanted).dataIndex >= 0;
}

// The runtime folder a process works in, from its environment, resolved the
// way that process resolves it: a relative name lies beside its working folder.
std::string RuntimeDirOf(pid_t pid) {
  const std::string named =
      platform::RuntimeDirPathFrom(platform::ProcessEnvironmentValue(pid, "KV_RUNTIME_DIR"),
                                   platform::ProcessEnvironmentValue(pid, "XDG_RUNTIME_DIR"));
  return platform::ResolvedFolder(named, platform::ProcessWorkingFolder(pid));
}

// True when `pid` is the pump of one of this library's open records.
bool ServesOneOfOurRecords(pid_t pid) {
  for (const DeviceContext& record : library.deviceTable) {
    if (record.linkOpen && record.pipeHandle && record.pumpProcess == pid) return true;
  }
  return false;
}

// Whether a pump of our folder still serves somebody. Its claim names the
// process it serves: its client once connected, before that the process that
// started it. A pump without a claim is either just starting (its starter
// runs) or about to give up; its parent tells which.
bool PumpInUse(pid_t pump, const std::string& runtimeDir) {
  platform::ClaimHolder holder;
  bool claimed = false;
  for (char letter = protocol::kFirstPipeLetter; letter <= protocol::kLastPipeLetter; ++letter) {
    if (platform::ReadClaim(ClaimPath(runtimeDir, letter), &holder) && holder.pid == pump) {
      claimed = true;
      break;
    }
  }
  if (claimed) {
    if (!platform::ServedProcessRunning(holder)) return false;
    // Our own process: only the pumps of our open records serve us. One we
    // started and lost track of (or that a test started by hand) serves nobody.
    if (holder.served == getpid()) return ServesOneOfOurRecords(pump);
    return true;
  }
  const pid_t parent = platform::ProcessParent(pump);
  if (parent == getpid()) return ServesOneOfOurRecords(pump);
  return parent > 1 && platform::ProcessRunning(parent);
}

// Pumps that were told to end but had not gone when their record let go of
// them (a loaded machine can take longer than the wait): collected later, so
// that none stays a zombie for the life of the host.
std::vector<pid_t>& EndingPumps() {
  static std::vector<pid_t> pumps;
  return pumps;
}

void EndPump(pid_t pid) {
  if (!platform::EndProcess(pid)) EndingPumps().push_back(pid);
}

// Gives up a record's pump: closes the pipe and ends the pump (if it has not
// ended already), collecting it either way, so that no ended pump lingers.
void AbandonLink(DeviceContext& record) {
  record.pipeHandle.reset();
  if (record.pumpProcess > 0 &&
      !platform::WaitForProcessEnd(record.pumpProcess, kAbandonGraceMs)) {
    EndPump(record.pumpProcess);
  }
  record.pumpProcess = 0;
}

// Collects the pumps of our records that have ended on their own since, and
// forgets them: their ids may come to name other processes of the host.
void CollectEndedPumps() {
  for (DeviceContext& record : library.deviceTable) {
    if (record.pumpProcess > 0 && !platform::ProcessRunning(record.pumpProcess)) {
      record.pumpProcess = 0;
    }
  }
  auto& ending = EndingPumps();
  ending.erase(std::remove_if(ending.begin(), ending.end(),
                              [](pid_t pid) { return !platform::ProcessRunning(pid); }),
               ending.end());
}

bool WritePumpCommand(DeviceContext& record, const char (&command)[protocol::kPumpCommandSize]) {
  return record.pipeHandle &&
         record.pipeHandle->Write(reinterpret_cast<const std::uint8_t*>(command),
                                  protocol::kPumpCommandSize) == platform::PipeStatus::Ok;
}

// Asks the pump one of its own questions and reads the 8-byte answer.
bool AskPump(DeviceContext& record, const char (&command)[protocol::kPumpCommandSize],
             std::uint8_t (&reply)[protocol::kSerialReplySize]) {
  DrainPipe(record);
  if (!WritePumpCommand(record, command)) return false;
  return ReadExactly(record, reply, sizeof reply, kIdentityReplyTimeoutMs) == sizeof reply;
}

}  // namespace

void KillStalePumps(const std::string& runtimeDir) {
  for (pid_t pid : platform::FindOwnProcesses(kPumpExecutable)) {
    if (RuntimeDirOf(pid) != runtimeDir) continue;  // another folder's receivers
    if (PumpInUse(pid, runtimeDir)) continue;       // a live program's receiver
    if (platform::EndProcess(pid)) platform::SleepMs(kStalePumpPauseMs);
  }
}

bool RunResetSequence(DeviceContext& record) {
  for (const RegisterWrite& w : kResetSequence) {
    const protocol::Command write = protocol::DigitizerRegister(w.reg, w.value);
    if (!SendRequest(record, write, protocol::Opcode::SendOnly, 0)) return false;
    platform::SleepMs(kResetStepPauseMs);
  }
  return true;
}

int StartLink(DeviceContext& record, int index) {
  if (record.linkOpen) return KVAPI_ALREADY_OPEN;
  if (!IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  std::string runtimeDir, error;
  if (!platform::EnsureRuntimeDir(&runtimeDir, &error)) {
    platform::ShowMessage("ERROR", error.c_str());
    return KVAPI_ERR_LINK;
  }
  CollectEndedPumps();
  if (index == 0) KillStalePumps(runtimeDir);

  // Every process numbers its records from 0, so a live pump on this record's
  // own letter serves another program (or another copy of this library).
  // Starting a second pump there would only take its pipe's name away: with a
  // free receiver on the bus the record takes a letter nobody holds; without
  // one, the holder is named.
  char letter = PipeLetter(index);
  platform::ClaimHolder holder;
  if (LetterOfAnotherRecord(record, letter) ||
      platform::ReadClaim(ClaimPath(runtimeDir, letter), &holder)) {
    const char other = FreeReceiverListed(WantedSerialOf(record)) ? NextFreeLetter(record, index, runtimeDir) : 0;
    if (other == 0) {
      const std::string user = platform::ServedProcessRunning(holder)
                                   ? "in use by process " + std::to_string(holder.served)
                                   : "held by a pump that serves no running program";
      const std::string text = "the receiver link " + protocol::PipeName(letter) + " in " +
                               runtimeDir + " is " + user + " (data pump " +
                               std::to_string(holder.pid) + ")";
      platform::ShowMessage(kErrorCaption, text.c_str());
      return KVAPI_ERR_LINK;
    }
    letter = other;
  }

  // The pump beside the library (build tree) or in its private folder (install).
  const std::string pump =
      platform::FindHelperProgram(platform::OwnCodeFolder(), kPumpExecutable);
  pid_t pid = 0;
  // The pump gets the folder as we resolved it, so that both ends agree on it
  // whatever the working folder.
  std::vector<std::string> variables = {"KV_RUNTIME_DIR=" + runtimeDir};
  if (!record.wantedSerial.empty()) {
    variables.push_back(std::string(protocol::kWantedSerialVariable) + "=" + record.wantedSerial);
  }
  if (pump.empty() ||
      !platform::StartProgram(pump, {std::string(1, letter)}, &pid, &error, variables)) {
    platform::ShowMessage(kErrorCaption, "Could not spawn data collection process");
    return KVAPI_ERR_LINK;
  }
  record.pumpProcess = pid;
  record.pipeLetter = letter;

  const std::string path = PipePath(runtimeDir, letter);
  for (int attempt = 0; attempt < kPipeOpenAttempts && !record.pipeHandle; ++attempt) {
    platform::SleepMs(kPipeOpenPauseMs);
    platform::PipeStatus status;
    record.pipeHandle = platform::PipeClient::Connect(path, &status);
    // A pump that has ended will serve no pipe: stop waiting for it.
    if (!record.pipeHandle && !platform::ProcessRunning(pid)) break;
  }
  platform::SleepMs(kAfterPipeOpenMs);
  if (!record.pipeHandle) {
    AbandonLink(record);
    return KVAPI_ERR_LINK;
  }
  record.linkOpen = 1;
  platform::SleepMs(kBeforeFirstCommandMs);

  // Every exchange of the start-up needs the pump: the first that finds it
  // gone ends the start-up. The receiver gets a whole configuration, its
  // clock family with the start's reset sequence, so that a measurement needs
  // no KVAPI_Configure before it to match what the record holds.
  if (!SendRequest(record, protocol::StartUp(), protocol::Opcode::SendOnly, 0) ||
      !ApplyStartConfiguration(record)) {    AbandonLink(record);
    return KVAPI_ERR_LINK;
  }

  std::uint8_t reply[protocol::kSerialReplySize];
  if (!AskPump(record, protocol::pump_command::kSerial, reply)) {
    AbandonLink(record);
    return KVAPI_ERR_LINK;
  }
  std::memcpy(record.serialText, reply, sizeof reply);
  record.serialText[sizeof reply] = '\0';
  if (index == 0) {
    if (!AskPump(record, protocol::pump_command::kTrackingGenerator, reply)) {
      AbandonLink(record);
      return KVAPI_ERR_LINK;
    }
    record.tgPresent = reply[0] == protocol::kNoTrackingGenerator ? 0 : 1;
  }
  record.temperatureCorrections = std::make_unique<TemperatureCorrections>();
  record.initialized = 1;
  return KVAPI_OK;
}

int Initialize() {
  DeviceContext& record = library.deviceTable[0];
  library.currentDevice = &record;
  const int started = StartLink(record, 0);
  if (started != KVAPI_OK) return started;
  const int result = ReadCalibration(record);
  if (result != KVAPI_OK) AbandonLink(record);
  library.devicesOpened = 1;
  return result;
}

int InitializeNext() {
  const int index = library.devicesOpened;
  if (!IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;  // all eight started
  DeviceContext& record = library.deviceTable[index];
  library.currentDevice = &record;
  const int started = StartLink(record, index);
  if (started != KVAPI_OK) return started;
  const int result = ReadCalibration(record);
  if (result == KVAPI_OK) {
    ++library.devicesOpened;
  } else {
    AbandonLink(record);
  }
  return result;
}

int InitializeEx(const unsigned char* calTable, int index) {
  if (!IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  DeviceContext& record = library.deviceTable[index];
  library.currentDevice = &record;
  // An open record keeps its table: the caller's copy would never be applied.
  if (record.linkOpen) return KVAPI_ALREADY_OPEN;
  std::memcpy(record.calTable, calTable, kCalTableBytes);
  const int started = StartLink(record, index);
  if (started == KVAPI_OK) {
    ApplyCalibration(record);
    ++library.devicesOpened;
  }
  return started;
}

int CyclePort() {
  DeviceContext* record = library.currentDevice;
  CollectEndedPumps();
  if (record == nullptr || !LinkUsable(*record)) return KVAPI_ERR_LINK;
  record->loopRunning = 0;
  // Late bytes of an earlier reply would hold up the pump's flush, and with it
  // the "PRE": clear them first.
  DrainPipe(*record);
  if (!WritePumpCommand(*record, protocol::pump_command::kPortReset)) return KVAPI_ERR_LINK;
  record->pipeHandle->Flush(kPumpCommandFlushMs);
  platform::SleepMs(kPortCycleWaitMs);
  // A stream the cycle ended leaves blocks that the pump relayed meanwhile;
  // the next exchange must find the pipe empty.
  DrainPipeUntilQuiet(*record);
  return KVAPI_OK;
}

int CyclePowerOnExit() {
  DeviceContext* record = library.currentDevice;
  CollectEndedPumps();
  if (record == nullptr || !record->pipeHandle) return 0;  // nothing to close
  // A pump that has gone takes no "XIT": its pipe is closed all the same, so
  // the record holds nothing of it, but the receiver's port was not cycled.
  bool delivered = false;
  if (LinkUsable(*record) && platform::ProcessRunning(record->pumpProcess)) {
    DrainPipe(*record);
    delivered = WritePumpCommand(*record, protocol::pump_command::kExit);
    if (delivered) record->pipeHandle->Flush(kPumpCommandFlushMs);
  }
  record->pipeHandle.reset();
  if (record->pumpProcess > 0 &&
      !platform::WaitForProcessEnd(record->pumpProcess, delivered ? kPumpExitWaitMs : 0)) {
    EndPump(record->pumpProcess);
  }
  record->pumpProcess = 0;
  return delivered ? 1 : 0;
}

}  // namespace kv
