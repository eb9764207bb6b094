// USB HID devices emulated under umockdev: a fake sysfs (usb_device ->
// usb_interface -> hid -> hidraw), device nodes and uevents, so that the
// native backend runs unchanged against them. The test process must run
// under umockdev-wrapper (the preload library redirects /sys and /dev).
//
// An emulated node is a PTY underneath, which does not keep report
// boundaries, so a handler takes over read, write and ioctl: each written
// report goes to the test's device logic, each queued input report is handed
// out whole by one read. poll() is not intercepted: every queued report also
// puts one byte into the PTY so that poll() wakes, and the read that hands
// out the report drains that byte through a descriptor of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace kez::test {

using Bytes = std::vector<std::uint8_t>;

// One hidraw node as the device side sees it.
class EmulatedNode {
 public:
  // Called on umockdev's handler thread with each report the host writes
  // (report id first, as written).
  std::function<void(EmulatedNode&, std::span<const std::uint8_t>)> onReport;

  // Queues one input report (as the kernel hands it over: without a report
  // id byte when the device numbers no reports). Thread-safe.
  void Deliver(const Bytes& report);
  // The device goes away: reads fail with EIO, writes and ioctls with ENODEV,
  // and the node hangs up (POLLHUP), as a hidraw node of an unplugged device does.
  void Vanish();
  bool Vanished() const;
  // The next `count` writes fail with `error` (as the kernel's write path
  // can: ETIMEDOUT when the USB HID driver's own time-out ends it, EAGAIN).
  void FailWrites(int error, int count);
  // Every report written so far.
  std::vector<Bytes> Written() const;
  int OpenCount() const;

  std::string devnode;  // /dev/hidrawN
  std::string syspath;
  std::uint16_t bus = 0;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  Bytes descriptor;

 private:
  friend class EmulatedHidBus;
  static int HandleRead(UMockdevIoctlBase*, UMockdevIoctlClient*, void*);
  static int HandleWrite(UMockdevIoctlBase*, UMockdevIoctlClient*, void*);
  static int HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient*, void*);
  static void Connected(UMockdevIoctlBase*, UMockdevIoctlClient*, void*);
  void HangUp();

  mutable std::mutex mutex_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> written_;
  bool gone_ = false;
  int failWritesError_ = 0;
  int failWritesLeft_ = 0;
  int opens_ = 0;
  int masterFd_ = -1;
  int drainFd_ = -1;
  std::string hidSyspath_;
  std::string interfaceSyspath_;  // empty off USB
  std::string usbSyspath_;        // empty off USB
  UMockdevIoctlBase* handler_ = nullptr;
};

struct InterfaceSpec {
  std::uint8_t number = 4;
  Bytes descriptor;
};

struct UsbDeviceSpec {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product;
  std::vector<InterfaceSpec> interfaces;
};

class EmulatedHidBus {
 public:
  EmulatedHidBus();
  ~EmulatedHidBus();
  EmulatedHidBus(const EmulatedHidBus&) = delete;
  EmulatedHidBus& operator=(const EmulatedHidBus&) = delete;

  // Whether the preload library is active (checked with a testbed in place).
  bool InMockEnvironment() const;

  // Adds a USB device with one hidraw node per interface, in the order
  // given; the nodes get the next free hidraw numbers.
  std::vector<EmulatedNode*> AddUsbDevice(const UsbDeviceSpec& spec);
  // A HID device on another bus (Bluetooth): no USB parents.
  EmulatedNode* AddBluetoothDevice(std::uint16_t vid, std::uint16_t pid, const Bytes& descriptor);
  // Sends the removal uevents and takes the nodes out of sysfs.
  void Unplug(const std::vector<EmulatedNode*>& nodes);

 private:
  EmulatedNode* AddNode(const std::string& parentSyspath, std::uint16_t bus, std::uint16_t vid,
                        std::uint16_t pid, const Bytes& descriptor, std::string& record);
  void Attach(EmulatedNode& node);

  UMockdevTestbed* testbed_ = nullptr;
  std::vector<std::unique_ptr<EmulatedNode>> nodes_;
  int nextUsbDevice_ = 1;
  int nextHidraw_ = 0;
  int nextHidSequence_ = 1;
};

// Report descriptor of the IAP interface: one vendor collection with 64-byte
// input and output reports and no report ids (65/65 with the id byte).
Bytes IapDescriptor();
// A boot keyboard (interface 0): 8-byte input, 1-byte output, no report ids.
Bytes KeyboardDescriptor();

}  // namespace kez::test
