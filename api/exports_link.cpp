// Exports of the device link: records, start-up, identity, calibration,
// temperature corrections and streaming.
#include <cstring>

#include "api/guarded.h"
#include "api/link/calibration.h"
#include "api/link/device_table.h"
#include "api/link/startup.h"
#include "api/link/streaming.h"
#include "api/link/transport.h"
#include "kv_api.h"
#include "api/library_state.h"

extern "C" {

// Moves only the pointer to the current record; the link is neither opened nor tested. Later calls
// without an index act on this record.
int KVAPI_SelectDevice(int index) {
  return kv::GuardedStatus([&]() -> int {
    if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
    kv::library.currentDevice = &kv::library.deviceTable[index];
    return KVAPI_OK;
  });
}

int KVAPI_Initialize(void) {
  return kv::GuardedStatus([] { return kv::Initialize(); });
}

int KVAPI_InitializeNext(void) {
  return kv::GuardedStatus([] { return kv::InitializeNext(); });
}

int KVAPI_InitializeEx(const unsigned char* calTable, int index) {
  // Only the table pointer is tested here; the index goes on to InitializeEx as given.
  return kv::GuardedStatus([&]() -> int {
    if (calTable == nullptr) return KVAPI_ERR_ARGUMENT;
    return kv::InitializeEx(calTable, index);
  });
}

int KVAPI_CyclePort(void) {
  return kv::GuardedStatus([] { return kv::CyclePort(); });
}

int KVAPI_CyclePowerOnExit(void) {
  return kv::GuardedZero([] { return kv::CyclePowerOnExit(); });
}

int KVAPI_GetSerNum(void) {
  return kv::GuardedStatus([]() -> int {
    // Until a device has been opened the number comes from enumeration; after that it is parsed
    // from the serial text of the current record. A result of 0 is also what an opened library
    // without a current record gives.
    if (kv::library.devicesOpened <= 0) return kv::SerialFromEnumeration();
    if (kv::library.currentDevice == nullptr) return 0;
    return kv::ParseSerialNumber(kv::library.currentDevice->serialText);
  });
}

int KVAPI_CopyCalTable(unsigned char* dest, int index) {
  return kv::GuardedStatus([&]() -> int {
    if (dest == nullptr) return KVAPI_ERR_ARGUMENT;
    if (!kv::IsDeviceIndex(index)) return KVAPI_ERR_DEVICE_INDEX;
    // A side effect to keep in mind: copying a table also makes `index` the current record, so
    // following calls without an index go to that device.
    kv::library.currentDevice = &kv::library.deviceTable[index];
    // Copies the whole table without a size from the caller, so dest must have room for
    // kCalTableBytes bytes. The source is the copy held in the record; the device is not read
    // here.
    std::memcpy(dest, kv::library.currentDevice->calTable, kv::kCalTableBytes);
    return KVAPI_OK;
  });
}

void KVAPI_WriteCalTable(const unsigned char* table) {
  kv::platform::GuardedVoid([&] {
    if (table == nullptr) return;
    // A missing record or unusable link ends the call with nothing written, and the void return
    // cannot tell the caller.
    if (kv::library.currentDevice == nullptr || !kv::LinkUsable(*kv::library.currentDevice)) return;
    kv::WriteCalibration(*kv::library.currentDevice, table);
  });
}

float KVAPI_GetTemperature(void) {
  return kv::GuardedValue(0.0f, [] {
    kv::DeviceContext* record = kv::library.currentDevice;
    // 0.0 stands for "no reading" here and cannot be told from a measured 0 degrees. The null test
    // comes first because the other two use the record.
    if (record == nullptr || !record->initialized || !kv::LinkUsable(*record)) return 0.0f;
    return kv::ReadTemperature(*record);
  });
}

int KVAPI_LoadTemperatureCorrections(const char* path) {
  return kv::GuardedZero([&] {
    kv::DeviceContext* record = kv::library.currentDevice;
    // The corrections object may be absent from a record, so it is tested before use. The result
    // is 1 for a successful load and 0 for everything else.
    if (record == nullptr || !record->temperatureCorrections) return 0;
    return record->temperatureCorrections->Load(path) ? 1 : 0;
  });
}

int KVAPI_StartStreamingData(int index) {
  return kv::GuardedStatus([&] { return kv::StartStreaming(index); });
}

int KVAPI_GetStreamingPacket(int* I, int* Q, int index) {
  // The streaming calls name their record by index and leave the current record alone. Both
  // buffers are tested before the packet is requested, so a null one costs no packet.
  return kv::GuardedStatus([&]() -> int {
    if (I == nullptr || Q == nullptr) return KVAPI_ERR_ARGUMENT;
    return kv::GetStreamingPacket(I, Q, index);
  });
}

int KVAPI_StopStreamingData(int index) {
  return kv::GuardedStatus([&] { return kv::StopStreaming(index); });
}

}  // extern "C"
