/*
 * Renders the root hub and one chip as text blocks of P, N, E, A and H lines, each block closed by
 * an empty line. The hub's block is fixed text; a chip's is assembled from its place, model and
 * strings. The path and node helpers feed the lines that name the device, and the descriptor bytes
 * are hex-encoded into the H line. The chip's path is built on the hub's path, so the chip appears
 * as its child. Nothing is kept between calls.
 */
#include "sim/usb_emu/usb_records.h"

#include <cstdio>

namespace kv::usbemu {
namespace {

constexpr char kHubPath[] = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr std::uint16_t kUsb2 = 0x0200;
constexpr std::uint8_t kDeviceDescriptor = 1;
constexpr std::uint8_t kConfigDescriptor = 2;
constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kEndpointDescriptor = 5;
constexpr std::uint8_t kVendorClass = 0xff;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kBusPowered = 0x80;
constexpr std::uint8_t kMaxPower2mA = 0xfa;  // 500 mA
constexpr std::uint8_t kControlPacketHigh = 64;
constexpr std::uint8_t kControlPacketFull = 8;
// String indexes: manufacturer, product, serial.
constexpr std::uint8_t kManufacturerIndex = 1, kProductIndex = 2, kSerialIndex = 3;

// USB descriptors carry 16-bit fields low byte first: 0x0200 goes out as 00 02.
void Put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Two digits and the terminating zero for each byte.
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

std::string Hex4(unsigned value) {
  // Padding keeps leading zeros, which identifiers need to be compared as text: 2 becomes "0002".
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

std::string Three(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", value);
  return text;
}

}  // namespace

std::string RootHubRecord() {
  // The A lines end in a backslash and an n written out, which umockdev turns into the newline a
  // sysfs attribute ends with; the real newline after it ends the record line. The bus number is
  // spelled out here and has to agree with kBusNumber.
  return std::string("P: ") + kHubPath +
         "\n"
         "N: bus/usb/001/001\n"
         "E: SUBSYSTEM=usb\n"
         "E: DEVTYPE=usb_device\n"
         "E: DRIVER=usb\n"
         "E: BUSNUM=001\n"
         "E: DEVNUM=001\n"
         "E: DEVNAME=/dev/bus/usb/001/001\n"
         "A: busnum=1\\n\n"
         "A: devnum=1\\n\n"
         "A: bConfigurationValue=1\\n\n"
         "A: speed=480\\n\n"
         "A: idVendor=1d6b\\n\n"
         "A: idProduct=0002\\n\n"
         "A: product=Host Controller\\n\n"
         "H: descriptors=12010002090001406b1d020006050302010109021900010100e0000904000001090000"
         "000705810304000c\n\n";
}

std::string DeviceSysPath(const DevicePlace& place) {
  // For port 1 on bus 1 this ends in "/usb1/1-1", the kernel's bus-port naming.
  return std::string(kHubPath) + "/" + std::to_string(kBusNumber) + "-" + std::to_string(place.port);
}

std::string DeviceNode(const DevicePlace& place) {
  return "/dev/bus/usb/" + Three(kBusNumber) + "/" + Three(place.address);
}

std::vector<std::uint8_t> Descriptors(const ChipModel& model) {
  std::vector<std::uint8_t> d;
  d.push_back(18);
  d.push_back(kDeviceDescriptor);
  Put16(d, kUsb2);
  d.push_back(0);  // class per interface
  d.push_back(0);
  d.push_back(0);
  // Packet size of endpoint 0, chosen by the bulk packet size: a model with 512-byte packets gets
  // 64, one with 64-byte packets gets 8.
  d.push_back(model.packetBytes >= 512 ? kControlPacketHigh : kControlPacketFull);
  Put16(d, kChipVendorId);
  Put16(d, model.productId);
  Put16(d, model.bcdDevice);
  d.push_back(kManufacturerIndex);
  d.push_back(kProductIndex);
  d.push_back(kSerialIndex);
  d.push_back(1);  // one configuration

  // The total counts the configuration header itself plus, per interface, 9 bytes and two
  // endpoints of 7. Two interfaces give 9 + 2 * 23 = 55. It must match what the loop below
  // appends, since a reader uses it to find the end.
  const unsigned total = 9 + static_cast<unsigned>(model.interfaces) * (9 + 2 * 7);
  d.push_back(9);
  d.push_back(kConfigDescriptor);
  Put16(d, total);
  d.push_back(static_cast<std::uint8_t>(model.interfaces));
  d.push_back(1);  // configuration value
  d.push_back(0);
  d.push_back(kBusPowered);
  d.push_back(kMaxPower2mA);
  for (int i = 0; i < model.interfaces; ++i) {
    d.push_back(9);
    d.push_back(kInterfaceDescriptor);
    d.push_back(static_cast<std::uint8_t>(i));
    d.push_back(0);
    d.push_back(2);  // two endpoints
    d.push_back(kVendorClass);
    d.push_back(kVendorClass);
    d.push_back(kVendorClass);
    d.push_back(kProductIndex);
    // The IN endpoint comes before the OUT endpoint within each interface.
    for (std::uint8_t endpoint : {InEndpoint(i), OutEndpoint(i)}) {
      d.push_back(7);
      d.push_back(kEndpointDescriptor);
      d.push_back(endpoint);
      d.push_back(kBulk);
      Put16(d, static_cast<unsigned>(model.packetBytes));
      // The polling interval, 0 for these bulk endpoints.
      d.push_back(0);
    }
  }
  return d;
}

std::string DeviceRecord(const DevicePlace& place, const ChipModel& model,
                         const ChipStrings& strings) {
  const std::string node = DeviceNode(place);
  std::string r;
  r += "P: " + DeviceSysPath(place) + "\n";
  r += "N: " + node.substr(5) + "\n";  // without "/dev/"
  r += "E: SUBSYSTEM=usb\n";
  r += "E: DEVTYPE=usb_device\n";
  r += "E: DRIVER=usb\n";
  r += "E: BUSNUM=" + Three(kBusNumber) + "\n";
  r += "E: DEVNUM=" + Three(place.address) + "\n";
  r += "E: DEVNAME=" + node + "\n";
  r += "E: ID_VENDOR_ID=" + Hex4(kChipVendorId) + "\n";
  r += "E: ID_MODEL_ID=" + Hex4(model.productId) + "\n";
  r += "E: ID_SERIAL_SHORT=" + strings.serial + "\n";
  // Attributes hold plain decimals where the properties above are padded: busnum=1 beside
  // BUSNUM=001.
  r += "A: busnum=" + std::to_string(kBusNumber) + "\\n\n";
  r += "A: devnum=" + std::to_string(place.address) + "\\n\n";
  r += "A: bConfigurationValue=1\\n\n";
  r += "A: bNumInterfaces=" + std::to_string(model.interfaces) + "\\n\n";
  r += "A: speed=" + std::to_string(model.speedMbps) + "\\n\n";
  r += "A: idVendor=" + Hex4(kChipVendorId) + "\\n\n";
  r += "A: idProduct=" + Hex4(model.productId) + "\\n\n";
  r += "A: bcdDevice=" + Hex4(model.bcdDevice) + "\\n\n";
  r += "A: manufacturer=" + strings.manufacturer + "\\n\n";
  r += "A: product=" + strings.product + "\\n\n";
  r += "A: serial=" + strings.serial + "\\n\n";
  // The second newline is the empty line that ends the record.
  r += "H: descriptors=" + Hex(Descriptors(model)) + "\n\n";
  return r;
}

}  // namespace kv::usbemu
