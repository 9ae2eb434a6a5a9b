/*
 * Moves the calibration table between receiver and record one 4-byte word at a time, and turns raw
 * bytes and serial text into usable values. ReadCalibration fills calTable and then has
 * ApplyCalibration derive the IF responses and the oscillator ratio from it. Each read sends a
 * request and takes its reply before the next request goes out.
 */
#include "api/link/calibration.h"

#include <climits>
#include <cstring>
#include <string>

#include "api/link/transport.h"
#include "kv_api.h"
#include "platform/clock.h"
#include "platform/usb/usb.h"
#include "protocol/cal_table.h"

namespace kv {
namespace {

constexpr int kBeforeReadMs = 10;
constexpr int kWritePauseMs = 200;
constexpr std::uint8_t kUnreadByte = 0x80;
constexpr char kDataInterfaceDescription[] = "Kelvane Scan A";
constexpr std::size_t kDescriptionCut = 14;

}  // namespace

int ParseSerialNumber(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
         *text == '\f') {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Held at 2147483648, one above INT_MAX, so that a minus sign can still give INT_MIN; without
    // one the last check cuts it to 2147483647. Clamping at each digit also keeps a long text from
    // overflowing the sum.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

int SerialFromEnumeration() {
  std::string error;
  std::unique_ptr<usb::Bus> bus = usb::OpenBus(&error);
  std::vector<usb::DeviceInfo> list;
  if (!bus || bus->ListDevices(&list) != usb::Status::Ok || list.size() < 2) {
    return KVAPI_ERR_NO_DEVICES;
  }
  for (const usb::DeviceInfo& entry : list) {
    // Only the first 14 characters count, the constant's whole length, so text after them does not
    // prevent a match.
    if (entry.description.substr(0, kDescriptionCut) == kDataInterfaceDescription) {
      return ParseSerialNumber(entry.serial.c_str());
    }
  }
  return 0;
}

int ReadCalibration(DeviceContext& record) {
  std::memset(record.calTable, kUnreadByte, kCalTableBytes);
  platform::SleepMs(kBeforeReadMs);
  for (std::size_t address = 0; address < kCalTableBytes; address += 4) {
    // A reply the receiver did not give leaves 0x80 and reading goes on; a
    // pump that has gone answers nothing more, so reading stops there.
    if (!SendRequest(record, protocol::EepromRead(static_cast<std::uint16_t>(address)),
                     protocol::Opcode::SendReadCommand, 4)) {
      return KVAPI_ERR_LINK;
    }
    if (ReadReply(record, record.calTable + address, 4) == 0 && !LinkUsable(record)) {
      return KVAPI_ERR_LINK;
    }
  }
  // Reached only after the full pass: an early return leaves calTable partly overwritten, while
  // the derived values stay as they were.
  ApplyCalibration(record);
  return KVAPI_OK;
}

int ReadTableWords(DeviceContext& record, const unsigned short* addresses, int count,
                   unsigned char* words) {
  for (int k = 0; k < count; ++k) {
    // All addresses are checked before the first request: 4092 is the last one accepted, 4094 is
    // no multiple of 4.
    if (addresses[k] % 4 != 0 || addresses[k] >= kCalTableBytes) return KVAPI_ERR_ARGUMENT;
  }
  if (!LinkUsable(record)) return KVAPI_ERR_LINK;
  platform::SleepMs(kBeforeReadMs);
  for (int k = 0; k < count; ++k) {
    if (!SendRequest(record, protocol::EepromRead(addresses[k]), protocol::Opcode::SendReadCommand,
                     4)) {
      return KVAPI_ERR_LINK;
    }
    // Unlike ReadCalibration, one short reply ends the call here; words read before it stay in the
    // caller's buffer.
    if (ReadExactly(record, words + 4 * k, 4, kReplyTimeoutMs) != 4) {
      return LinkUsable(record) ? KVAPI_ERR_NO_DATA : KVAPI_ERR_LINK;
    }
  }
  return KVAPI_OK;
}

void ApplyCalibration(DeviceContext& record) {
  const protocol::CalTableView table(record.calTable);
  for (int i = 0; i < protocol::cal::kIfResponseCells; ++i) {
    record.ifResponse0[i] = table.IfResponse(0, i);
    record.ifResponse1[i] = table.IfResponse(1, i);
  }
  record.oscillatorRatio = table.OscillatorRatio();
}

void WriteCalibration(DeviceContext& record, const unsigned char* table) {
  SendRequest(record, protocol::EepromWriteEnable(), protocol::Opcode::SendOnly, 0);
  platform::SleepMs(kWritePauseMs);
  for (std::size_t address = 0; address < kCalTableBytes; address += 4) {
    // The command is given the word's bytes but no address, so the words go out in ascending order
    // from 0.
    SendRequest(record, protocol::EepromWord(table + address), protocol::Opcode::SendOnly, 0);
  }
  platform::SleepMs(kWritePauseMs);
}

float DecodeTemperature(std::uint8_t b0, std::uint8_t b1) {
  int r = (b0 & 0x1F) * 256 + b1;
  // Bit 12 is the sign: 0x01 0x90 gives 400, or 25.0 degrees; 0x1F 0xF0 gives 8176, which becomes
  // -16, or -1.0.
  if (r >= 4096) r -= 8192;
  return static_cast<float>(r) / 16.0f;
}

float ReadTemperature(DeviceContext& record) {
  SendRequest(record, protocol::Temperature(), protocol::Opcode::SendReadCommand, 2);
  // A reply that did not come is no temperature: the bytes in the buffer
  // belong to some earlier exchange.
  if (ReadExactly(record, record.ioBuffer, 2, kReplyTimeoutMs) != 2) return 0.0f;
  return DecodeTemperature(record.ioBuffer[0], record.ioBuffer[1]);
}

}  // namespace kv
