// The eight receiver records, the current record and the device-index rule.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "api/link/temperature_corrections.h"
#include "platform/pipe.h"

namespace kv {

constexpr int kMaxDevices = 8;
constexpr std::size_t kCalTableBytes = 4096;
constexpr std::size_t kIoBufferBytes = 262144;
constexpr std::size_t kIfResponseEntries = 52;  // 51 used

// Everything the library knows about one receiver. Settings of the signal path
// are kept as last sent; nothing is read back from the receiver.
class DeviceContext {
 public:
  DeviceContext();
  virtual ~DeviceContext();
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  std::uint8_t calTable[kCalTableBytes];     // the receiver's calibration table
  char serialText[9];                        // 8 characters and a NUL
  std::uint8_t ioBuffer[kIoBufferBytes];     // replies read from the pipe
  std::int32_t decimation = 1;               // divisor of the ADC sample clock
  double ifResponse0[kIfResponseEntries];    // IF response, IF path 0
  double ifResponse1[kIfResponseEntries];    // IF response, IF path 1
  std::unique_ptr<TemperatureCorrections> temperatureCorrections;
  double correctionTemperature = 30.0;       // degrees Celsius
  std::uint8_t linkOpen = 0;                 // pipe to the pump is open
  std::int32_t ifPath = 2;
  std::int32_t clockMode = -1;
  std::int32_t mixerBand = 0;
  std::int32_t preamp = 0;
  std::uint8_t initialized = 0;              // set last by the start-up
  std::uint8_t tgPresent = 0;                // a tracking generator is attached
  std::int32_t sensitivityMode = -1;
  std::int32_t attenuationDb = 10;
  double oscillatorRatio = 1.0;              // scales every planned frequency
  pid_t pumpProcess = 0;                     // the record's data pump
  char pipeLetter = 0;                       // its pipe's letter while linked ('A'..'I')
  std::string wantedSerial;                  // receiver its pump is to serve; empty: the environment's
  std::unique_ptr<platform::PipeClient> pipeHandle;  // client end of the pump's pipe
  std::uint8_t loopRunning = 0;              // a capture loop runs on the receiver
};

// True for 0..kMaxDevices-1.
bool IsDeviceIndex(int index);

// The record an export with a trailing device index acts on: `library.currentDevice`
// for a negative index, element `index` for 0..7, null for anything else (and
// for a negative index before any record was selected).
DeviceContext* ResolveDevice(int index);

// Index of `record` in library.deviceTable.
int DeviceIndexOf(const DeviceContext* record);

}  // namespace kv
