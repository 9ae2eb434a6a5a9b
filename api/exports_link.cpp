// Exports of the device link: records, start-up, identity, calibration,
// temperature corrections and streaming.
#include <cstring>

#include "api/link/calibration.h"
#include "api/link/device_table.h"
#include "api/link/startup.h"
#include "api/link/streaming.h"
#include "api/link/transport.h"
#include "kv_api.h"

extern "C" {

int KVAPI_SelectDevice(int index) {
  if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  // Only the pointer moves: a record that is not started can be selected too, so exports that need
  // a link test it themselves.
  kv::currentDevice = &kv::DeviceTable[index];
  return KVAPI_OK;
}

int KVAPI_Initialize(void) { return kv::Initialize(); }

int KVAPI_InitializeNext(void) { return kv::InitializeNext(); }

int KVAPI_InitializeEx(const unsigned char* calTable, int index) {
  // A null table is refused before the index is looked at, so with both wrong the caller sees
  // KVAPI_ERR_REJECTED.
  if (calTable == nullptr) return KVAPI_ERR_REJECTED;
  return kv::InitializeEx(calTable, index);
}

int KVAPI_CyclePort(void) { return kv::CyclePort(); }

int KVAPI_CyclePowerOnExit(void) { return kv::CyclePowerOnExit(); }

int KVAPI_GetSerNum(void) {
  // Until a device has been opened the number comes from enumeration; after that it is parsed from
  // the text held in the current record.
  if (kv::devicesOpened <= 0) return kv::SerialFromEnumeration();
  if (kv::currentDevice == nullptr) return 0;
  return kv::ParseSerialNumber(kv::currentDevice->serialText);
}

int KVAPI_CopyCalTable(unsigned char* dest, int index) {
  if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
  if (dest == nullptr) return KVAPI_ERR_REJECTED;
  // Copying also selects: later calls that work on the current record go to this one. Both
  // refusals come earlier, so a failed call leaves the selection alone.
  kv::currentDevice = &kv::DeviceTable[index];
  // Copies the table held in the record without touching the link; dest must have room for
  // kCalTableBytes.
  std::memcpy(dest, kv::currentDevice->calTable, kv::kCalTableBytes);
  return KVAPI_OK;
}

void KVAPI_WriteCalTable(const unsigned char* table) {
  if (table == nullptr || kv::currentDevice == nullptr || !kv::LinkUsable(*kv::currentDevice)) {
    return;
  }
  kv::WriteCalibration(*kv::currentDevice, table);
}

float KVAPI_GetTemperature(void) {
  kv::DeviceContext* record = kv::currentDevice;
  // 0.0f stands for no reading and looks the same as a true temperature of zero.
  if (record == nullptr || !record->initialized || !kv::LinkUsable(*record)) return 0.0f;
  return kv::ReadTemperature(*record);
}

int KVAPI_LoadTemperatureCorrections(const char* path) {
  kv::DeviceContext* record = kv::currentDevice;
  // No record, no corrections object and a failed load all return 0, so the caller cannot tell
  // them apart.
  if (record == nullptr || !record->temperatureCorrections) return 0;
  return record->temperatureCorrections->Load(path) ? 1 : 0;
}

int KVAPI_StartStreamingData(int index) { return kv::StartStreaming(index); }

int KVAPI_GetStreamingPacket(int* I, int* Q, int index) {
  // Null buffers are refused before the call, so no packet is fetched for them.
  if (I == nullptr || Q == nullptr) return KVAPI_ERR_REJECTED;
  return kv::GetStreamingPacket(I, Q, index);
}

int KVAPI_StopStreamingData(int index) { return kv::StopStreaming(index); }

}  // extern "C"
