#include "api/link/streaming.h"

#include "api/link/transport.h"
#include "api/sweep/fast_sweep.h"
#include "kv_api.h"
#include "platform/clock.h"

namespace kv {
namespace {

constexpr int kStopDrainPauseMs = 50;

// The record an indexed streaming export acts on, or the reason there is none.
int SelectUsable(int device, DeviceContext** record) {
  if (device >= kMaxDevices) return KVAPI_ERR_DEVICE_INDEX;
  *record = ResolveDevice(device);
  if (*record == nullptr || !LinkUsable(**record)) return KVAPI_ERR_LINK;
  return KVAPI_OK;
}

}  // namespace

int StartStreaming(int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectUsable(device, &record); status != KVAPI_OK) return status;
  if (!SendRequest(*record, protocol::Stream(), protocol::Opcode::SendStream, 0)) {
    return KVAPI_ERR_LINK;
  }
  if (ReadStreamHeader(*record)) return KVAPI_OK;
  if (!LinkUsable(*record)) return KVAPI_ERR_LINK;
  // No stream to hand out: stop what may have started, so the caller, who
  // will not stop it, finds the pipe empty.
  StopStreaming(device);
  return KVAPI_ERR_PACKET_INCOMPLETE;
}

int GetStreamingPacket(std::int32_t* i, std::int32_t* q, int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectUsable(device, &record); status != KVAPI_OK) return status;
  const int result = ReadStreamBlock(*record, i, q);
  // A pump that died mid-stream leaves the link unusable, not just a packet short.
  if (result != KVAPI_OK && !LinkUsable(*record)) return KVAPI_ERR_LINK;
  return result;
}

int StopStreaming(int device) {
  DeviceContext* record = nullptr;
  if (const int status = SelectUsable(device, &record); status != KVAPI_OK) return status;
  const bool sent = SendRequest(*record, protocol::Stop(), protocol::Opcode::SendOnly, 0);
  platform::SleepMs(kStopDrainPauseMs);
  // The pump hands over everything it relayed before it passes the '3' on:
  // take it all, however much the caller left unread.
  DrainPipeUntilQuiet(*record, kStopDrainPauseMs);
  record->loopRunning = 0;
  ReleaseSlotSpectra();
  return sent ? KVAPI_OK : KVAPI_ERR_LINK;
}

}  // namespace kv
