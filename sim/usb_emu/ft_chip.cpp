/*
 * Serves the usbdevfs ioctls of an emulated USB-serial chip. Each call enters through OnIoctl into
 * Handle, which holds mutex_ throughout and completes the call before it returns. Submit queues
 * URBs per client: control and bulk-out transfers finish at submission, while a bulk-in URB waits
 * in the queue. No timer runs here: Reap drives the bulk-in side, calling Advance to pull bytes
 * from the firmware and to compare the clock with the latency timer. Claims, driver bindings and
 * latencies are kept per interface and shared by all clients, and once the device is marked gone
 * it stays gone.
 */
#include "sim/usb_emu/ft_chip.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kv::usbemu {

// The two status bytes come out of the packet size, so a 512-byte packet carries up to 510 payload
// bytes and a 64-byte one up to 62.
const ChipModel kDualHighSpeed{"dual-channel high-speed", 0x6010, 0x0700, 2, 512, 480};
const ChipModel kSingleFullSpeed{"single-channel full-speed", 0x6001, 0x0600, 1, 64, 12};

// Channel 0 gets 0x81 and 0x02, channel 1 gets 0x83 and 0x04. Bit 0x80 marks the direction to the
// host, and Submit relies on it.
std::uint8_t InEndpoint(int iface) { return static_cast<std::uint8_t>(0x81 + 2 * iface); }
std::uint8_t OutEndpoint(int iface) { return static_cast<std::uint8_t>(0x02 + 2 * iface); }

namespace {

// The chip's latency timer after power-on or a reset.
constexpr int kDefaultLatencyMs = 16;
// Vendor requests of the chip (bRequest).
constexpr unsigned kRequestReset = 0x00;
constexpr unsigned kRequestModemControl = 0x01;
constexpr unsigned kRequestFlowControl = 0x02;
constexpr unsigned kRequestBaudRate = 0x03;
constexpr unsigned kRequestDataCharacteristics = 0x04;
constexpr unsigned kRequestPollModemStatus = 0x05;
constexpr unsigned kRequestSetLatency = 0x09;
constexpr unsigned kRequestGetLatency = 0x0a;
constexpr unsigned kRequestSetBitmode = 0x0b;
constexpr unsigned kRequestReadEeprom = 0x90;
// wValue of the reset request: the whole channel, or one direction's buffer.
// "Purge to host" empties what the chip holds for the host.
constexpr unsigned kResetChannel = 0;
constexpr unsigned kPurgeFromHost = 1;
constexpr unsigned kPurgeToHost = 2;
// Standard request and descriptor types.
constexpr unsigned kGetDescriptor = 0x06;
constexpr unsigned kStringDescriptor = 3;
// First setup byte: bit 7 set means data flows to the host, bits 5 and 6 hold the type (0x40 is
// vendor), and the low bits, 0 here, address the device as a whole.
constexpr unsigned kVendorOut = 0x40;
constexpr unsigned kVendorIn = 0xc0;
constexpr unsigned kStandardIn = 0x80;
constexpr std::size_t kSetupBytes = 8;
// English (United States), the only language the chip offers.
constexpr std::uint16_t kLanguageId = 0x0409;

// Monotonic microseconds, the same clock that stamps goneAtUs_.
std::int64_t NowUs() { return g_get_monotonic_time(); }

// A view into the resolved data, not a copy: writes through it change the URB that the client gets
// back.
usbdevfs_urb* UrbOf(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

// The chip keeps a reference to the model and a plain pointer to the firmware and frees neither,
// so both must outlive it. The per-interface vectors get their size here and never grow, so an
// interface number needs a range check before it indexes them.
Chip::Chip(UMockdevTestbed* testbed, const std::string& devnode, const ChipModel& model,
           ChipStrings strings, ChipFirmware* firmware, bool driverBound)
    : testbed_(testbed),
      devnode_(devnode),
      handler_(umockdev_ioctl_base_new()),
      model_(model),
      strings_(std::move(strings)),
      firmware_(firmware),
      latencyMs_(static_cast<std::size_t>(model.interfaces), kDefaultLatencyMs),
      driverBound_(static_cast<std::size_t>(model.interfaces), driverBound),
      claimedBy_(static_cast<std::size_t>(model.interfaces), nullptr) {
  // Both signals are connected before the attach, because a client's call may arrive as soon as
  // the node is served.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Chip::OnIoctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Chip::OnVanished), this);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error)) {
    std::string text = "emulated USB: cannot serve " + devnode_ + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
}

Chip::~Chip() {
  // The node is detached before the state its handlers use is torn down.
  umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [client, state] : clients_) {
    // Urb holds a bare pointer with no destructor, so whoever drops an entry must also drop its
    // reference, as OnVanished and Reap do.
    for (Urb& urb : state.urbs) g_object_unref(urb.data);
  }
  clients_.clear();
  g_object_unref(handler_);
}

// Takes no lock, so it also works from within a firmware call. Queued URBs learn of it at their
// client's next reap.
void Chip::Unplug() { MarkGone(); }

void Chip::MarkGone() {
  std::int64_t never = 0;
  // The exchange succeeds only while the time is still 0, so repeated calls keep the first moment.
  // The time is stored before the flag, so whoever sees gone() true also finds a time.
  goneAtUs_.compare_exchange_strong(never, g_get_monotonic_time());
  gone_.store(true);
}

void Chip::RefuseDetach(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseDetach_ = refuse;
}

gboolean Chip::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<Chip*>(self)->Handle(client);
}

void Chip::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* chip = static_cast<Chip*>(self);
  std::lock_guard<std::mutex> lock(chip->mutex_);
  auto it = chip->clients_.find(client);
  if (it != chip->clients_.end()) {
    for (Urb& urb : it->second.urbs) g_object_unref(urb.data);
    chip->clients_.erase(it);
  }
  // Closing the descriptor releases what it had claimed.
  for (auto& holder : chip->claimedBy_) {
    // driverBound_ stays as it is: a driver that this client detached remains off until a client
    // sends USBDEVFS_CONNECT.
    if (holder == client) holder = nullptr;
  }
}

// Gives -1 for an endpoint the model lacks, such as 0x83 on a single-channel chip; Submit then
// refuses the URB.
int Chip::IfaceOfEndpoint(unsigned endpoint) const {
  for (int i = 0; i < model_.interfaces; ++i) {
    if (endpoint == InEndpoint(i) || endpoint == OutEndpoint(i)) return i;
  }
  return -1;
}

// Vendor requests name the channel in the low byte of wIndex, from 1; 0 also
// means the first.
int Chip::IfaceOfIndex(unsigned wIndex) const {
  const int channel = static_cast<int>(wIndex & 0xff);
  // With two channels, 0 and 1 give interface 0, while 2 and anything above give 1. The result is
  // thus a valid index for latencyMs_, whatever the client sent.
  return std::clamp(channel - 1, 0, model_.interfaces - 1);
}

// Writes at most 254 bytes to `out`; for an unknown index it returns false and writes nothing.
bool Chip::StringDescriptor(unsigned index, std::uint8_t* out, int* length) {
  std::string text;
  switch (index) {
    case 0:
      out[0] = 4;
      out[1] = kStringDescriptor;
      out[2] = kLanguageId & 0xff;
      out[3] = kLanguageId >> 8;
      *length = 4;
      return true;
    case 1: text = strings_.manufacturer; break;
    case 2: text = strings_.product; break;
    case 3: text = strings_.serial; break;
    default: return false;
  }
  // The descriptor's length must fit in one byte: 126 characters give 2 + 252 = 254, while 127
  // would give 256 and wrap to 0.
  const std::size_t chars = std::min<std::size_t>(text.size(), 126);
  out[0] = static_cast<std::uint8_t>(2 + 2 * chars);
  out[1] = kStringDescriptor;
  for (std::size_t k = 0; k < chars; ++k) {
    // Each byte of the text becomes one little-endian UTF-16 unit with a zero high byte, so "ABC"
    // makes a descriptor of 8 bytes.
    out[2 + 2 * k] = static_cast<std::uint8_t>(text[k]);
    out[3 + 2 * k] = 0;
  }
  *length = static_cast<int>(2 + 2 * chars);
  return true;
}

// One control transfer: the setup packet, then its data stage in place.
void Chip::Control(std::uint8_t* setup, int* actual, int* status) {
  const unsigned type = setup[0], request = setup[1];
  // The setup fields are little-endian. For a string request the bytes 03 03 give 0x0303:
  // descriptor type 3 in the high byte, index 3 (the serial) in the low one.
  const unsigned value = setup[2] | setup[3] << 8;
  const unsigned index = setup[4] | setup[5] << 8;
  const unsigned length = setup[6] | setup[7] << 8;
  std::uint8_t* data = setup + kSetupBytes;
  const int iface = IfaceOfIndex(index);
  const auto channel = static_cast<std::size_t>(iface);
  *actual = 0;
  *status = 0;
  if (type == kStandardIn && request == kGetDescriptor && (value >> 8) == kStringDescriptor) {
    std::uint8_t text[256];
    int size = 0;
    if (!StringDescriptor(value & 0xff, text, &size)) {
      *status = -EPIPE;
      return;
    }
    *actual = std::min(size, static_cast<int>(length));
    std::memcpy(data, text, static_cast<std::size_t>(*actual));
    return;
  }
  if (type == kVendorOut) {
    // A return keeps status 0 and so accepts the request; a break falls through to the stall at
    // the end.
    switch (request) {
      case kRequestReset:
        if (value == kResetChannel || value == kPurgeToHost) {
          firmware_->Purge(iface);
        }
        return;  // purging what the host sent: it has all gone on already
      case kRequestSetLatency:
        // Only the low byte counts, so the timer runs from 1 to 255 ms and fits the single byte
        // that kRequestGetLatency returns.
        if ((value & 0xff) == 0) {
          *status = -EPIPE;  // the chip refuses a timer of 0
          return;
        }
        latencyMs_[channel] = static_cast<int>(value & 0xff);
        return;
      case kRequestModemControl:
      case kRequestFlowControl:
      case kRequestBaudRate:
      case kRequestDataCharacteristics:
      case kRequestSetBitmode:
        return;  // line settings: the receiver's ports do not depend on them
      default: break;
    }
  }
  if (type == kVendorIn) {
    switch (request) {
      case kRequestGetLatency:
        if (length >= 1) {
          data[0] = static_cast<std::uint8_t>(latencyMs_[channel]);
          *actual = 1;
        }
        return;
      case kRequestPollModemStatus:
        if (length >= 1) data[0] = kModemStatus;
        if (length >= 2) data[1] = kLineStatus;
        *actual = static_cast<int>(std::min(2u, length));
        return;
      case kRequestReadEeprom:
        // A blank configuration memory.
        std::memset(data, 0xff, std::min(2u, length));
        *actual = static_cast<int>(std::min(2u, length));
        return;
      default: break;
    }
  }
  *status = -EPIPE;  // a stall, as the chip answers what it does not know
}

// On success the reference to the resolved URB passes to the client's queue; every failing path
// after the resolve must drop it. False means nothing was queued, and Handle answers EINVAL.
bool Chip::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urbData == nullptr) return false;
  usbdevfs_urb* urb = UrbOf(urbData);
  // Checked before the cast to gsize below, where a negative length would turn into a huge one.
  if (urb->buffer_length < 0) {
    g_object_unref(urbData);
    return false;
  }
  // Resolving the buffer redirects urb->buffer to a copy that goes back to the
  // client when the URB is reaped.
  g_autoptr(UMockdevIoctlData) buffer = umockdev_ioctl_data_resolve(
      urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length),
      nullptr);
  // A missing buffer is accepted only for an empty transfer; the bulk-out path then hands the
  // firmware a null pointer and a count of 0.
  if (buffer == nullptr && urb->buffer_length > 0) {
    g_object_unref(urbData);
    return false;
  }
  Urb pending{urbData};
  // The latency timer of a bulk-in URB starts when it is queued, not at its first packet.
  pending.lastPacketUs = NowUs();
  urb->actual_length = 0;
  urb->status = 0;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    // Control reads all eight setup bytes. This check also ensures that `buffer` is not null here,
    // since a missing one has passed only with length 0.
    if (urb->buffer_length < static_cast<int>(kSetupBytes)) {
      g_object_unref(urbData);
      return false;
    }
    int actual = 0, status = 0;
    // A stall does not fail the submission: the ioctl succeeds and the client finds -EPIPE in the
    // URB's status when it reaps it.
    Control(buffer->data, &actual, &status);
    urb->actual_length = actual + static_cast<int>(kSetupBytes);
    urb->status = status;
    pending.done = true;
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && IfaceOfEndpoint(urb->endpoint) >= 0) {
    const int iface = IfaceOfEndpoint(urb->endpoint);
    if ((urb->endpoint & 0x80) != 0) {
      pending.in = true;  // filled as the chip sends packets
    } else {
      const auto count = static_cast<std::size_t>(urb->buffer_length);
      if (!firmware_->Written(iface, count > 0 ? buffer->data : nullptr, count)) {
        // The loss shows in the URB, which is still queued as done; the ioctls after this one meet
        // gone_.
        MarkGone();
        urb->status = -ENODEV;
      } else {
        urb->actual_length = urb->buffer_length;
      }
      pending.done = true;
    }
  } else {
    g_object_unref(urbData);
    return false;
  }
  clients_[client].urbs.push_back(pending);
  return true;
}

// Moves the chip's packets into a bulk-in URB. True once it is complete: full,
// ended by a short packet, or ended by the latency timer.
bool Chip::Advance(Urb& pending, std::int64_t now) {
  usbdevfs_urb* urb = UrbOf(pending.data);
  const int iface = IfaceOfEndpoint(urb->endpoint);
  auto* buffer = static_cast<std::uint8_t*>(urb->buffer);
  const int packet = model_.packetBytes;
  for (;;) {
    // The end of the buffer may cut a packet: with 64-byte packets and a 100-byte buffer, the
    // second has room for 36 bytes, 34 of them payload.
    const int room = std::min(packet, urb->buffer_length - pending.filled);
    if (room <= 2) return true;  // no room for another packet
    const auto payloadRoom = static_cast<std::size_t>(room - 2);
    std::size_t waiting = 0;
    if (!firmware_->Waiting(iface, &waiting)) {
      MarkGone();
      return false;
    }
    const bool fullPacket = waiting >= payloadRoom;
    // Milliseconds become microseconds here. When the timer runs out with nothing waiting, the
    // packet holds just the two status bytes and still completes the URB.
    const bool timerRanOut =
        now - pending.lastPacketUs >= static_cast<std::int64_t>(latencyMs_[iface]) * 1000;
    if (!fullPacket && !timerRanOut) return false;
    std::uint8_t* at = buffer + pending.filled;
    at[0] = kModemStatus;
    at[1] = kLineStatus;
    std::size_t got = 0;
    if (!firmware_->Take(iface, at + 2, std::min(waiting, payloadRoom), &got)) {
      MarkGone();
      return false;
    }
    pending.filled += 2 + static_cast<int>(got);
    pending.lastPacketUs = now;
    urb->actual_length = pending.filled;
    // Compared with a whole packet's payload, not with payloadRoom, so a packet cut by the end of
    // the buffer also ends the URB.
    if (got < static_cast<std::size_t>(packet - 2)) return true;  // a short packet ends it
  }
}

// Answers a reap: the oldest URB that is complete, else EAGAIN. Called with
// mutex_ held.
void Chip::Reap(UMockdevIoctlClient* client) {
  Client& state = clients_[client];
  const std::int64_t now = NowUs();
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The URBs of one endpoint take packets in the order they were queued.
  std::vector<unsigned> waitingEndpoints;
  for (auto it = state.urbs.begin(); it != state.urbs.end(); ++it) {
    const unsigned endpoint = UrbOf(it->data)->endpoint;
    // If the first of two URBs on 0x81 is still waiting, the second must not be advanced, or it
    // would take bytes that belong in the first. URBs on other endpoints are not held up, and one
    // already done is delivered even from behind.
    const bool behind = std::find(waitingEndpoints.begin(), waitingEndpoints.end(), endpoint) !=
                        waitingEndpoints.end();
    if (!it->done && !behind) {
      if (gone_.load()) {
        usbdevfs_urb* urb = UrbOf(it->data);
        urb->status = -ENODEV;  // what the kernel gives URBs of a vanished device
        it->done = true;
      } else if (it->in) {
        it->done = Advance(*it, now);
        // Advance itself may have found the device gone; the URB then comes back in this same
        // reap.
        if (gone_.load() && !it->done) {
          UrbOf(it->data)->status = -ENODEV;
          it->done = true;
        }
      }
    }
    if (!it->done) {
      if (!behind) waitingEndpoints.push_back(endpoint);
      continue;
    }
    g_autoptr(UMockdevIoctlData) out = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    if (out == nullptr) {  // the client is going away mid-call
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    // The client receives the URB it submitted, with status, length and data filled in.
    umockdev_ioctl_data_set_ptr(out, 0, it->data);
    g_object_unref(it->data);
    // The erase invalidates the iterator, so the loop must end here. Each reap hands out one URB
    // at most.
    state.urbs.erase(it);
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  // Reached only when the queue is empty after the device has gone: the URBs come back first, one
  // per reap, and then the client sees ENODEV.
  if (gone_.load()) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  umockdev_ioctl_client_complete(client, -1, EAGAIN);
}

// The firmware is called with mutex_ held, so it must not call RefuseDetach, which takes the same
// lock. A case that breaks out of the switch, for instance because its argument cannot be
// resolved, ends in the ENOTTY at the bottom.
gboolean Chip::Handle(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Both reap requests are treated alike: neither waits for a URB.
  const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
  // Reaping and discarding stay open after the device has gone, so that clients can collect their
  // URBs, as USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises.
  if (gone_.load() && !reap && request != USBDEVFS_DISCARDURB) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      g_autoptr(UMockdevIoctlData) caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      if (caps == nullptr) break;
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
      g_autoptr(UMockdevIoctlData) query =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      if (query == nullptr) break;
      auto* get = reinterpret_cast<usbdevfs_getdriver*>(query->data);
      if (get->interface >= static_cast<unsigned>(model_.interfaces)) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      // A bound serial driver and a claim never hold the same interface together, so at most one
      // name applies; a free interface gives ENODATA.
      const char* name = driverBound_[get->interface] ? kSerialDriverName
                         : claimedBy_[get->interface] != nullptr ? "usbfs" : nullptr;
      if (name == nullptr) {
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      }
      std::snprintf(get->driver, sizeof get->driver, "%s", name);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_IOCTL: {
      g_autoptr(UMockdevIoctlData) call =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      if (call == nullptr) break;
      const auto* inner = reinterpret_cast<usbdevfs_ioctl*>(call->data);
      if (inner->ifno < 0 || inner->ifno >= model_.interfaces) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      const auto iface = static_cast<std::size_t>(inner->ifno);
      if (inner->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!driverBound_[iface]) {
          umockdev_ioctl_client_complete(client, -1, ENODATA);
        } else if (refuseDetach_) {
          umockdev_ioctl_client_complete(client, -1, EPERM);
        } else {
          driverBound_[iface] = false;
          umockdev_ioctl_client_complete(client, 0, 0);
        }
        return TRUE;
      }
      if (inner->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        // A claimed interface keeps its holder and the driver stays off, yet the call succeeds.
        // Binding here regardless would let driver and claim coexist, which the claim case below
        // rules out from its side.
        if (claimedBy_[iface] == nullptr) driverBound_[iface] = true;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      g_autoptr(UMockdevIoctlData) which = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      if (which == nullptr) break;
      const unsigned iface = *reinterpret_cast<unsigned*>(which->data);
      if (iface >= static_cast<unsigned>(model_.interfaces)) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      // A reference into claimedBy_, so the assignments below change the table itself.
      UMockdevIoctlClient*& holder = claimedBy_[iface];
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (holder != client) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        holder = nullptr;
      } else if (holder != client) {
        // A client that already holds the interface skips this branch: its repeated claim
        // succeeds, and the firmware is not told a second time.
        if (driverBound_[iface] || holder != nullptr) {
          umockdev_ioctl_client_complete(client, -1, EBUSY);
          return TRUE;
        }
        holder = client;
        firmware_->Claimed(static_cast<int>(iface));
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_RESET:
      // A port reset restores the timers but leaves claims, driver bindings and queued URBs as
      // they are.
      for (int& latency : latencyMs_) latency = kDefaultLatencyMs;
      firmware_->PortReset();
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    // Accepted without effect, since the chip keeps no state for them.
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB:
      if (!Submit(client, arg)) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
      } else {
        umockdev_ioctl_client_complete(client, 0, 0);
      }
      return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client);
      return TRUE;
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB's address in the client, not something to resolve, so it is
      // matched against the client_addr of the queued URBs.
      const gulong address = *reinterpret_cast<gulong*>(arg->data);
      for (Urb& pending : clients_[client].urbs) {
        // A URB that is already done cannot be discarded: the client gets EINVAL and reaps it as
        // usual. A discarded one stays queued too and comes back with -ENOENT, its length counting
        // the packets it had already taken.
        if (pending.data->client_addr == address && !pending.done) {
          usbdevfs_urb* urb = UrbOf(pending.data);
          urb->status = -ENOENT;
          pending.done = true;
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    default:
      break;
  }
  umockdev_ioctl_client_complete(client, -1, ENOTTY);
  return TRUE;
}

}  // namespace kv::usbemu
