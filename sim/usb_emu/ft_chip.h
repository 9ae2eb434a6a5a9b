// An emulated FTDI USB-serial chip on umockdev's emulated bus: it answers the
// usbdevfs ioctls of every program that opened its device node, as the kernel
// and the chip together would. The bytes behind its interfaces come from a
// ChipFirmware (the virtual receiver). What the chip adds is what a host meets
// on a real bus: two modem-status bytes at the start of every bulk-in packet,
// short packets only when the latency timer runs out, purges, one URB queue
// per open descriptor, claims that a bound kernel driver or another descriptor
// refuses, and ENODEV for everything once the device has left the bus.
//
// Every ioctl is answered at once in umockdev's worker thread. Holding back
// "nothing to reap" answers to spare the clients' busy polling was tried: the
// preload serialises every emulated ioctl of a process, so it slowed the
// clients' other calls and cost more processor time than it saved.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kv::usbemu {

// What sits behind the chip's interfaces. Calls come from the worker thread
// and never block. Interface 0 is the chip's first channel.
class ChipFirmware {
 public:
  virtual ~ChipFirmware() = default;
  // A program claimed the interface (opened it, in the host's terms).
  virtual void Claimed(int iface) = 0;
  // Bytes the host sent. False: the device has left the bus.
  virtual bool Written(int iface, const std::uint8_t* data, std::size_t count) = 0;
  // Moves up to `max` bytes due now into `out`. False: left the bus.
  virtual bool Take(int iface, std::uint8_t* out, std::size_t max, std::size_t* got) = 0;
  // Bytes due now. False: left the bus.
  virtual bool Waiting(int iface, std::size_t* bytes) = 0;
  // The chip's receive buffer of the interface was purged.
  virtual void Purge(int iface) = 0;
  // The host reset the port.
  virtual void PortReset() = 0;
};

// The chips this emulation knows.
struct ChipModel {
  const char* name;
  std::uint16_t productId;
  std::uint16_t bcdDevice;
  int interfaces;
  int packetBytes;  // bulk endpoint size
  int speedMbps;
};
// Two channels, high speed, 512-byte packets: the receiver.
extern const ChipModel kDualHighSpeed;
// One channel, full speed, 64-byte packets: the tracking generator.
extern const ChipModel kSingleFullSpeed;
constexpr std::uint16_t kChipVendorId = 0x0403;

// The chip's bulk endpoints: channel n sends on 0x81 + 2n and receives on 0x02 + 2n.
std::uint8_t InEndpoint(int iface);
std::uint8_t OutEndpoint(int iface);

// The first two bytes of every bulk-in packet: modem status, line status.
constexpr std::uint8_t kModemStatus = 0x31;
constexpr std::uint8_t kLineStatus = 0x60;

// The name the kernel's serial driver has while it owns an interface.
constexpr char kSerialDriverName[] = "ftdi_sio";

struct ChipStrings {
  std::string manufacturer;
  std::string product;
  std::string serial;
};

class Chip {
 public:
  // Answers the ioctls of `devnode` in `testbed`. `driverBound`: the kernel's
  // serial driver holds every interface until a program detaches it.
  Chip(UMockdevTestbed* testbed, const std::string& devnode, const ChipModel& model,
       ChipStrings strings, ChipFirmware* firmware, bool driverBound);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The device left the bus: every later call fails with ENODEV and URBs in
  // flight come back with -ENODEV.
  void Unplug();
  bool gone() const { return gone_.load(); }
  // When the chip first found the device gone (monotonic microseconds), 0 before.
  std::int64_t goneAtUs() const { return goneAtUs_.load(); }
  // A detach of the serial driver is refused (as for a driver that will not let go).
  void RefuseDetach(bool refuse);

 private:
  struct Urb {
    UMockdevIoctlData* data;  // owned reference
    bool in = false;
    bool done = false;
    int filled = 0;                  // bytes of the transfer filled so far
    std::int64_t lastPacketUs = 0;   // when the last packet went into it (or it was queued)
  };
  struct Client {
    std::deque<Urb> urbs;
  };

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  gboolean Handle(UMockdevIoctlClient* client);
  bool Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client);
  void Control(std::uint8_t* setup, int* actual, int* status);
  bool StringDescriptor(unsigned index, std::uint8_t* out, int* length);
  bool Advance(Urb& urb, std::int64_t now);
  int IfaceOfEndpoint(unsigned endpoint) const;
  int IfaceOfIndex(unsigned wIndex) const;

  UMockdevTestbed* testbed_;
  std::string devnode_;
  UMockdevIoctlBase* handler_;
  const ChipModel& model_;
  ChipStrings strings_;
  ChipFirmware* firmware_;

  std::mutex mutex_;
  std::map<UMockdevIoctlClient*, Client> clients_;  // keyed by the open descriptor
  std::vector<int> latencyMs_;
  std::vector<bool> driverBound_;
  std::vector<UMockdevIoctlClient*> claimedBy_;
  bool refuseDetach_ = false;
  void MarkGone();
  std::atomic<bool> gone_{false};
  std::atomic<std::int64_t> goneAtUs_{0};

};

}  // namespace kv::usbemu
