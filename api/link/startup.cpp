#include "api/link/startup.h"

#include <cstring>
#include <string>

#include "api/link/calibration.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"

namespace kv {
namespace {

constexpr int kPipeOpenAttempts = 10;
constexpr int kPipeOpenPauseMs = 200;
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

struct RegisterWrite {
  std::uint8_t reg;
  std::uint8_t value;
};
constexpr RegisterWrite kResetSequence[] = {
    {0x00, 0x75}, {0x38, 0x03}, {0x00, 0x74}, {0x00, 0x70}, {0x38, 0x00}};

std::string PipePath(const std::string& runtimeDir, int index) {
  return runtimeDir + "/" + protocol::PipeName(static_cast<char>(protocol::kFirstPipeLetter + index));
}

// The runtime folder a process works in, from its environment.
std::string RuntimeDirOf(pid_t pid) {
  return platform::RuntimeDirPathFrom(platform::ProcessEnvironmentValue(pid, "KV_RUNTIME_DIR"),
                                      platform::ProcessEnvironmentValue(pid, "XDG_RUNTIME_DIR"));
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

void KillStalePumps() {
  const std::string ours = platform::RuntimeDirPath();
  for (pid_t pid : platform::FindOwnProcesses(kPumpExecutable)) {
    if (RuntimeDirOf(pid) != ours) continue;  // another program's receivers
    if (platform::EndProcess(pid)) platform::SleepMs(kStalePumpPauseMs);
  }
}

void RunResetSequence(DeviceContext& record) {
  for (const RegisterWrite& w : kResetSequence) {
    record.commandBytes[0] = 'I';
    record.commandBytes[1] = w.reg;
    record.commandBytes[2] = w.value;
    SendRequest(record, 3, protocol::Opcode::SendOnly, 0);
    platform::SleepMs(kResetStepPauseMs);
  }
}

int StartLink(DeviceContext& record, int index) {
  if (record.linkOpen) return KVAPI_ALREADY_OPEN;
  if (!IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  std::string runtimeDir, error;
  if (!platform::EnsureRuntimeDir(&runtimeDir, &error)) {
    platform::ShowMessage("ERROR", error.c_str());
    return KVAPI_ERR_LINK;
  }
  if (index == 0) KillStalePumps();

  const std::string folder = platform::OwnCodeFolder();
  const std::string letter(1, static_cast<char>(protocol::kFirstPipeLetter + index));
  pid_t pid = 0;
  if (folder.empty() ||
      !platform::StartProgram(folder + "/" + kPumpExecutable, {letter}, &pid, &error)) {
    platform::ShowMessage("ERROR", "Could not spawn data collection process");
    return KVAPI_ERR_LINK;
  }
  record.pumpProcess = pid;

  const std::string path = PipePath(runtimeDir, index);
  for (int attempt = 0; attempt < kPipeOpenAttempts && !record.pipeHandle; ++attempt) {
    platform::SleepMs(kPipeOpenPauseMs);
    platform::PipeStatus status;
    record.pipeHandle = platform::PipeClient::Connect(path, &status);
  }
  platform::SleepMs(kAfterPipeOpenMs);
  if (!record.pipeHandle) return KVAPI_ERR_LINK;
  record.linkOpen = 1;
  platform::SleepMs(kBeforeFirstCommandMs);

  const std::uint8_t wake[] = {'L', 0x00, 0x00, 'L', 'B'};
  std::memcpy(record.commandBytes, wake, sizeof wake);
  SendRequest(record, sizeof wake, protocol::Opcode::SendOnly, 0);
  RunResetSequence(record);

  std::uint8_t reply[protocol::kSerialReplySize];
  if (!AskPump(record, protocol::pump_command::kSerial, reply)) return KVAPI_ERR_LINK;
  std::memcpy(record.serialText, reply, sizeof reply);
  record.serialText[sizeof reply] = '\0';
  if (index == 0) {
    if (!AskPump(record, protocol::pump_command::kTrackingGenerator, reply)) return KVAPI_ERR_LINK;
    record.tgPresent = reply[0] == protocol::kNoTrackingGenerator ? 0 : 1;
  }
  record.temperatureCorrections = std::make_unique<TemperatureCorrections>();
  record.initialized = 1;
  return KVAPI_OK;
}

int Initialize() {
  DeviceContext& record = DeviceTable[0];
  currentDevice = &record;
  const int started = StartLink(record, 0);
  if (started != KVAPI_OK) return started;
  const int result = ReadCalibration(record);
  devicesOpened = 1;
  return result;
}

int InitializeNext() {
  const int index = devicesOpened;
  if (!IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;  // all eight started
  DeviceContext& record = DeviceTable[index];
  currentDevice = &record;
  const int started = StartLink(record, index);
  if (started != KVAPI_OK) return started;
  const int result = ReadCalibration(record);
  if (result == KVAPI_OK) ++devicesOpened;
  return result;
}

int InitializeEx(const unsigned char* calTable, int index) {
  if (!IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  DeviceContext& record = DeviceTable[index];
  currentDevice = &record;
  // An open record keeps its table: the caller's copy would never be applied.
  if (record.linkOpen) return KVAPI_ALREADY_OPEN;
  std::memcpy(record.calTable, calTable, kCalTableBytes);
  const int started = StartLink(record, index);
  if (started == KVAPI_OK) {
    ApplyCalibration(record);
    ++devicesOpened;
  }
  return started;
}

int CyclePort() {
  DeviceContext* record = currentDevice;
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
  DeviceContext* record = currentDevice;
  if (record == nullptr || !LinkUsable(*record)) return 0;  // nothing to close
  DrainPipe(*record);
  WritePumpCommand(*record, protocol::pump_command::kExit);
  record->pipeHandle->Flush(kPumpCommandFlushMs);
  record->pipeHandle.reset();
  platform::ProcessRunning(record->pumpProcess);  // collects it if it has already gone
  return 1;
}

}  // namespace kv
