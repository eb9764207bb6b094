/*
 * Emulates hidraw devices on a umockdev testbed, so that code under test can find them in sysfs
 * and open, poll, read and write their nodes. Adding a device builds a text record of its sysfs
 * tree, loads it into the testbed and then attaches a handler to each node; that order is
 * required. From then on a client's reads, writes and ioctls arrive in the static handlers, which
 * find their node through the signal's user pointer. Input reports wait in a queue, with one byte
 * in the node's PTY for each. The queue, the write log and the failure state are shared between
 * the test and the handlers under the node's mutex.
 */
#include "emulated_hid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace kez::test {
namespace {

// Two uppercase digits per byte without separators: 06 00 FF becomes "0600FF". The third char of
// pair holds the terminator.
std::string Hex(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// A format may use fewer than three values, since snprintf ignores surplus arguments. Text beyond
// 127 characters would be cut.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Written without the leading /sys, as the testbed record wants it; the syspath members add that
// prefix.
constexpr char kUsbHost[] = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr unsigned kHidrawMajor = 240;
constexpr std::uint16_t kBusUsb = 0x0003;
constexpr std::uint16_t kBusBluetooth = 0x0005;

}  // namespace

// ---- device side of one node ----

void EmulatedNode::Deliver(const Bytes& report) {
  // The lock spans both the push and the doorbell, so a read cannot take the report before its
  // byte is there to be drained.
  std::lock_guard lock(mutex_);
  if (gone_) return;
  queue_.push_back(report);
  // One doorbell byte per report: poll() on the node sees it as input.
  const std::uint8_t doorbell = 1;
  if (::write(masterFd_, &doorbell, 1) != 1) std::perror("emulated node doorbell");
}

// The next count writes fail with error and are not logged; after FailWrites(EIO, 2) the third
// write succeeds. A new call replaces whatever count was left.
void EmulatedNode::FailWrites(int error, int count) {
  std::lock_guard lock(mutex_);
  failWritesError_ = error;
  failWritesLeft_ = count;
}

// Final for the node: nothing here clears gone_ again. Reports not yet read are dropped, and a
// second call does nothing.
void EmulatedNode::Vanish() {
  std::lock_guard lock(mutex_);
  if (gone_) return;
  gone_ = true;
  queue_.clear();
  HangUp();
}

// Runs with mutex_ held by Vanish, so no Deliver can write to the descriptor while it is being
// replaced.
void EmulatedNode::HangUp() {
  // Closing the PTY's only master hangs up the node. umockdev still owns the
  // descriptor number and closes it with the testbed, so /dev/null takes its
  // place instead of leaving a number that something else could reuse.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The PTY then stays connected, but gone_ is already set, so reads, writes and ioctls still
  // fail.
  if (devNull < 0) return;
  ::dup2(devNull, masterFd_);
  ::close(devNull);
}

bool EmulatedNode::Vanished() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

// Returns a copy, so the caller can go through it while further writes are being logged. Writes
// that were made to fail are not in it.
std::vector<Bytes> EmulatedNode::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

// Counts connections since the node was created; a close does not lower it.
int EmulatedNode::OpenCount() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

// The node pointer was given to g_signal_connect in Attach. It stays valid because nodes_ holds
// the nodes by unique_ptr, so growth of the vector does not move them.
void EmulatedNode::Connected(UMockdevIoctlBase*, UMockdevIoctlClient*, void* self) {
  auto& node = *static_cast<EmulatedNode*>(self);
  std::lock_guard lock(node.mutex_);
  ++node.opens_;
}

// Hands out one report per read, oldest first. Each path completes the client exactly once and
// returns TRUE, which tells umockdev that the request was handled.
int EmulatedNode::HandleRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto& node = *static_cast<EmulatedNode*>(self);
  Bytes report;
  {
    std::lock_guard lock(node.mutex_);
    if (node.gone_) {
      umockdev_ioctl_client_complete(client, -1, EIO);
      return TRUE;
    }
    // Answered at once with EAGAIN; the read is not held back until a report arrives.
    if (node.queue_.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    report = std::move(node.queue_.front());
    node.queue_.pop_front();
  }
  // Take the report's doorbell byte out of the PTY, so that poll() counts
  // the reports still queued.
  std::uint8_t doorbell = 0;
  if (::read(node.drainFd_, &doorbell, 1) != 1) std::perror("emulated node drain");
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // A buffer shorter than the report gets its front part and the rest is lost, since the report
  // has left the queue: 65 bytes read into a buffer of 9 return 9.
  const std::size_t n =
      std::min<std::size_t>(report.size(), static_cast<std::size_t>(arg->data_len));
  umockdev_ioctl_data_update(arg, 0, report.data(), static_cast<int>(n));
  umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
  return TRUE;
}

int EmulatedNode::HandleWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto& node = *static_cast<EmulatedNode*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Copied because the report is still needed after the client has been completed.
  const Bytes report(arg->data, arg->data + arg->data_len);
  {
    std::lock_guard lock(node.mutex_);
    if (node.gone_) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    // Checked after gone_, so a vanished node answers ENODEV and uses up none of the planned
    // failures.
    if (node.failWritesLeft_ > 0) {
      --node.failWritesLeft_;
      umockdev_ioctl_client_complete(client, -1, node.failWritesError_);
      return TRUE;
    }
    node.written_.push_back(report);
  }
  // Complete first: a real device's reply comes after the write is done.
  umockdev_ioctl_client_complete(client, static_cast<long>(report.size()), 0);
  // Called with mutex_ released, so that the callback can answer through Deliver, which takes it.
  if (node.onReport) node.onReport(node, report);
  return TRUE;
}

// Answers the three hidraw queries for raw info, descriptor size and descriptor from the node's
// public fields. The successful branches share the completion at the end; the failing ones
// complete and return by themselves.
int EmulatedNode::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto& node = *static_cast<EmulatedNode*>(self);
  if (node.Vanished()) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == HIDIOCGRAWINFO) {
    // The ioctl's argument is a pointer, and resolving it gives access to the client's own
    // structure behind it.
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
    hidraw_devinfo info{};
    info.bustype = node.bus;
    // The kernel's fields are signed, so an id from 0x8000 up turns negative with its bits
    // unchanged: 0x8001 becomes -32767, and a cast back to 16 unsigned bits restores it.
    info.vendor = static_cast<__s16>(node.vid);
    info.product = static_cast<__s16>(node.pid);
    std::memcpy(data->data, &info, sizeof info);
  } else if (request == HIDIOCGRDESCSIZE) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
    const int size = static_cast<int>(node.descriptor.size());
    std::memcpy(data->data, &size, sizeof size);
  } else if (request == HIDIOCGRDESC) {
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
    hidraw_report_descriptor descriptor{};
    // The client sets size before the call to say how many descriptor bytes it wants.
    std::memcpy(&descriptor.size, data->data, sizeof descriptor.size);
    // A larger size would make the copy below read past the descriptor. For the 25 bytes of
    // IapDescriptor(), 25 passes and 26 gives EINVAL; a smaller size returns just the front.
    if (descriptor.size > node.descriptor.size() || descriptor.size > HID_MAX_DESCRIPTOR_SIZE) {
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    std::memcpy(descriptor.value, node.descriptor.data(), descriptor.size);
    std::memcpy(data->data, &descriptor, sizeof descriptor);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

// ---- the bus ----

EmulatedHidBus::EmulatedHidBus() : testbed_(umockdev_testbed_new()) {}

// AddNode stores a node before Attach has run, so after an exception a node may lack its handler
// or drain descriptor. masterFd_ is left alone because the testbed closes it.
EmulatedHidBus::~EmulatedHidBus() {
  for (auto& node : nodes_) {
    if (node->handler_ != nullptr) g_object_unref(node->handler_);
    if (node->drainFd_ >= 0) ::close(node->drainFd_);
  }
  g_object_unref(testbed_);
}

// False when the process was started without umockdev's preload, in which case the emulated paths
// are not redirected to the testbed.
bool EmulatedHidBus::InMockEnvironment() const { return umockdev_in_mock_environment(); }

// Creates the node object and appends its HID and hidraw entries to record. Nothing reaches the
// testbed here: the caller loads the record and then calls Attach. The returned pointer is owned
// by nodes_.
EmulatedNode* EmulatedHidBus::AddNode(const std::string& parentSyspath, std::uint16_t bus,
                                      std::uint16_t vid, std::uint16_t pid, const Bytes& descriptor,
                                      std::string& record) {
  auto node = std::make_unique<EmulatedNode>();
  const unsigned number = static_cast<unsigned>(nextHidraw_++);
  // Bus 3, vendor 0x1234, product 0x5678 and sequence 1 give "0003:1234:5678.0001". The sequence
  // number keeps two identical devices apart.
  const std::string hidName = Format("%04X:%04X:%04X", bus, vid, pid) +
                              Format(".%04X", static_cast<unsigned>(nextHidSequence_++));
  const std::string hidPath = parentSyspath + "/" + hidName;
  node->syspath = "/sys" + hidPath + "/hidraw/hidraw" + std::to_string(number);
  node->hidSyspath_ = "/sys" + hidPath;
  node->devnode = "/dev/hidraw" + std::to_string(number);
  node->bus = bus;
  node->vid = vid;
  node->pid = pid;
  node->descriptor = descriptor;

  // In a record P starts a device, N names its node, E sets a property, A an attribute, H an
  // attribute in hex and L a link. A blank line ends the device, hence the double newlines.
  record += "P: " + hidPath + "\nE: SUBSYSTEM=hid\n";
  record += "E: HID_ID=" + Format("%04X:%08X:%08X", bus, vid, pid) + "\n";
  record += "H: report_descriptor=" + Hex(descriptor) + "\n\n";
  record += "P: " + hidPath + "/hidraw/hidraw" + std::to_string(number) + "\n";
  record += "N: hidraw" + std::to_string(number) + "\n";
  record += "E: SUBSYSTEM=hidraw\nE: DEVNAME=" + node->devnode + "\n";
  record += "A: dev=" + Format("%u:%u", kHidrawMajor, number) + "\n";
  // Three levels up from hidrawN lies the parent of the HID device, so the link has to name the
  // HID device again.
  record += "L: device=../../../" + hidName + "\n\n";
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

// Needs the node's record loaded in the testbed, since both the attach and the descriptor lookup
// go by its devnode.
void EmulatedHidBus::Attach(EmulatedNode& node) {
  node.handler_ = umockdev_ioctl_base_new();
  // The signals are connected before the handler is attached, so no request can arrive without a
  // receiver.
  g_signal_connect(node.handler_, "handle-read", G_CALLBACK(EmulatedNode::HandleRead), &node);
  g_signal_connect(node.handler_, "handle-write", G_CALLBACK(EmulatedNode::HandleWrite), &node);
  g_signal_connect(node.handler_, "handle-ioctl", G_CALLBACK(EmulatedNode::HandleIoctl), &node);
  g_signal_connect(node.handler_, "client-connected", G_CALLBACK(EmulatedNode::Connected), &node);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, node.devnode.c_str(), node.handler_, &error)) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("attach_ioctl " + node.devnode + ": " + message);
  }
  node.masterFd_ = umockdev_testbed_get_dev_fd(testbed_, node.devnode.c_str());
  // A descriptor of our own on the PTY's node side, to drain doorbells.
  node.drainFd_ = ::ioctl(node.masterFd_, TIOCGPTPEER, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (node.drainFd_ < 0) throw std::runtime_error("TIOCGPTPEER " + node.devnode);
}

// Writes the USB device first and each interface with its HID and hidraw entries below it, parents
// before children, and loads them as one record. On port 1, interface 4 gets the path ending in
// "/1-1/1-1:1.4".
std::vector<EmulatedNode*> EmulatedHidBus::AddUsbDevice(const UsbDeviceSpec& spec) {
  const unsigned port = static_cast<unsigned>(nextUsbDevice_++);
  const std::string usbPath = std::string(kUsbHost) + "/1-" + std::to_string(port);
  std::string record = "P: " + usbPath + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  record += "A: idVendor=" + Format("%04x", spec.vid) +
            "\nA: idProduct=" + Format("%04x", spec.pid) + "\n";
  // Without a product string the attribute is missing altogether, not empty.
  if (spec.product) record += "A: product=" + *spec.product + "\n";
  record += "\n";
  std::vector<EmulatedNode*> added;
  for (const auto& interface : spec.interfaces) {
    const std::string interfacePath =
        usbPath + "/1-" + std::to_string(port) + ":1." + std::to_string(interface.number);
    record += "P: " + interfacePath + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    record +=
        "A: bInterfaceNumber=" + Format("%02x", interface.number) + "\nA: bInterfaceClass=03\n\n";
    EmulatedNode* node =
        AddNode(interfacePath, kBusUsb, spec.vid, spec.pid, interface.descriptor, record);
    // Kept for Unplug, which has to remove these parents as well.
    node->interfaceSyspath_ = "/sys" + interfacePath;
    node->usbSyspath_ = "/sys" + usbPath;
    added.push_back(node);
  }
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("add_from_string: " + message);
  }
  for (EmulatedNode* node : added) Attach(*node);
  return added;
}

// The HID device sits directly under uhid, with no USB device or interface above it. Its two USB
// paths stay unset, and Unplug skips them.
EmulatedNode* EmulatedHidBus::AddBluetoothDevice(std::uint16_t vid, std::uint16_t pid,
                                                 const Bytes& descriptor) {
  std::string record;
  EmulatedNode* node =
      AddNode("/devices/virtual/misc/uhid", kBusBluetooth, vid, pid, descriptor, record);
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("add_from_string: " + message);
  }
  Attach(*node);
  return node;
}

// Expects all nodes of a device together, because the USB parent is removed even if only some of
// its interfaces are listed.
void EmulatedHidBus::Unplug(const std::vector<EmulatedNode*>& nodes) {
  // Children before parents, so that nothing of the device is left to read.
  std::set<std::string> usbDevices;
  for (EmulatedNode* node : nodes) {
    // Open descriptors fail first; the remove event then goes out while the sysfs entry still
    // exists.
    node->Vanish();
    umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, node->syspath.c_str());
    umockdev_testbed_remove_device(testbed_, node->hidSyspath_.c_str());
    if (!node->interfaceSyspath_.empty())
      umockdev_testbed_remove_device(testbed_, node->interfaceSyspath_.c_str());
    // Interfaces of one device share this path, so the set makes sure it is removed once, after
    // the last of them.
    if (!node->usbSyspath_.empty()) usbDevices.insert(node->usbSyspath_);
  }
  for (const auto& usb : usbDevices) umockdev_testbed_remove_device(testbed_, usb.c_str());
}

// ---- descriptors ----

Bytes IapDescriptor() {
  // The size reply and the sysfs attribute are both computed from the returned bytes, so a change
  // here needs no length adjusted elsewhere in this code.
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
          0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};
}

Bytes KeyboardDescriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
          0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
          0x81, 0x03, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
          0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
          0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
}

}  // namespace kez::test
