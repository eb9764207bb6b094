// The native Linux backend: HID interfaces are hidraw nodes, listed through
// libudev and opened directly. Interface paths follow linux_hid_path.h.
//
// Transfers: every node is opened non-blocking and each transfer waits with
// poll() for at most the budget the transport gives it, so a silent device
// never holds the caller longer than that, in either open mode (the blocking
// mode's budget is simply longer); only the kernel's own write time-out can
// hold a write longer (see Write). A vanished device shows as POLLERR/POLLHUP
// or as EIO/ENODEV from read or write and fails the transfer at once.
#include "linux_backend.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/hid_descriptor.h"
#include "linux_hid_path.h"
#include "linux_udev.h"
#include "native.h"
#include "posix/flock_claim.h"
#include "posix/poll_until.h"
#include "posix/port_hold.h"
#include "posix/unique_fd.h"
#include "procfs/openers.h"

namespace iap {
namespace {

using Clock = PollClock;

// The descriptor as the open node reports it (the same bytes sysfs holds).
std::optional<HidDescriptorInfo> ReadDescriptor(int fd) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return std::nullopt;
  if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return std::nullopt;
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<__u32>(size);
  if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) return std::nullopt;
  return ParseHidReportDescriptor(
      std::span<const std::uint8_t>(descriptor.value, static_cast<std::size_t>(size)));
}

class LinuxHidDevice final : public HidDevice {
 public:
  LinuxHidDevice(UniqueFd fd, std::uint32_t collection)
      : fd_(std::move(fd)), collection_(collection), descriptor_(ReadDescriptor(fd_.get())) {}

  bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) override {
    hidraw_devinfo info{};
    if (::ioctl(fd_.get(), HIDIOCGRAWINFO, &info) < 0) return false;
    vid = static_cast<std::uint16_t>(info.vendor);
    pid = static_cast<std::uint16_t>(info.product);
    return true;
  }

  bool GetCaps(std::uint32_t& inputLength, std::uint32_t& outputLength) override {
    if (!descriptor_ || collection_ >= descriptor_->collections.size()) return false;
    inputLength = descriptor_->collections[collection_].inputLength;
    outputLength = descriptor_->collections[collection_].outputLength;
    return true;
  }

  // The claim is a flock on the node's own descriptor: the link holds it
  // until the node is closed, and other programs' plain opens are untouched.
  Claim ClaimExclusive(long& holderPid) override {
    holderPid = 0;
    switch (iap::ClaimExclusive(fd_.get())) {
      case ClaimOutcome::Claimed: return Claim::Taken;
      case ClaimOutcome::Held: holderPid = FlockHolderPid(fd_.get()); return Claim::Held;
      case ClaimOutcome::Failed: break;
    }
    return Claim::Unavailable;
  }

  // /proc/locks names a holder without the claim being taken.
  Claim ProbeClaim(long& holderPid) override {
    const std::optional<bool> listed = FlockListed(fd_.get(), holderPid);
    if (!listed) return ClaimExclusive(holderPid);
    return *listed ? Claim::Held : Claim::Taken;
  }

  // The write is tried first and poll() waited on only after EAGAIN: hidraw
  // only reports a node writable on kernels that have its EPOLLOUT fix, and on
  // the others a poll for POLLOUT would time out before every write.
  // O_NONBLOCK does not apply to hidraw writes: the kernel hands the report
  // to the USB HID driver, which sends it as an interrupt OUT transfer or a
  // SET_REPORT control request and waits for it with its own time-out,
  // USB_CTRL_SET_TIMEOUT (5,000 ms). So one write may hold the caller up to
  // about 5 s past our budget; when that time-out ends it the write fails
  // with ETIMEDOUT, which is a time-out, not a refusal.
  // Byte 0 is the report id; for a device without numbered reports the
  // kernel sends the bytes after a leading 0.
  IoStatus Write(const std::uint8_t* data, std::size_t length, int timeoutMs) override {
    const int fd = fd_.get();
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
      const ssize_t sent = ::write(fd, data, length);
      if (sent >= 0) return IoStatus::Ok;
      if (errno == ETIMEDOUT) return IoStatus::Timeout;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return IoStatus::Failed;
      if (Clock::now() >= deadline) return IoStatus::Timeout;
      const int revents = PollUntil(fd, POLLOUT, deadline);
      if (revents == 0) return IoStatus::Timeout;
      if (revents < 0 || (revents & POLLNVAL)) return IoStatus::WaitFailed;
      if (revents & (POLLERR | POLLHUP)) return IoStatus::Failed;
    }
  }

  // One read returns one report. Without numbered reports the kernel hands
  // over the data alone, so a 0 report id is put in front to keep byte 0 the
  // report id on every platform.
  IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs,
                std::size_t& received) override {
    received = 0;
    if (length == 0) return IoStatus::Failed;
    const int fd = fd_.get();
    const bool numbered = descriptor_ && descriptor_->usesReportIds;
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
      const int revents = PollUntil(fd, POLLIN, deadline);
      if (revents == 0) return IoStatus::Timeout;
      if (revents < 0 || (revents & POLLNVAL)) return IoStatus::WaitFailed;
      // The node reports a disconnect as POLLERR | POLLHUP; the device is gone.
      if (revents & (POLLERR | POLLHUP)) return IoStatus::Failed;
      ssize_t got;
      if (numbered) {
        got = ::read(fd, data, length);
      } else {
        data[0] = 0;
        got = length > 1 ? ::read(fd, data + 1, length - 1) : 0;
      }
      if (got > 0) {
        received = static_cast<std::size_t>(got) + (numbered ? 0 : 1);
        return IoStatus::Ok;
      }
      if (got == 0) return IoStatus::Failed;
      if (errno != EAGAIN && errno != EINTR) return IoStatus::Failed;
      // Woken without a report (another reader took it): wait on.
      if (Clock::now() >= deadline) return IoStatus::Timeout;
    }
  }

 private:
  UniqueFd fd_;
  std::uint32_t collection_;  // 0-based
  std::optional<HidDescriptorInfo> descriptor_;
};

struct ListedInterface {
  std::string path;
  std::string syspath;  // the hidraw node, for the product string
  std::optional<std::string> port;
  std::optional<HidIds> ids;  // as udev lists them
};

// The USB device's sysfs name ("1-2.3": bus, then the hub ports down to it)
// names the socket it is plugged into, so it survives a re-enumeration with
// other identifiers. A node off USB has no such place.
std::optional<std::string> UsbPortOf(udev_device* hidraw) {
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
  if (usb == nullptr) return std::nullopt;
  const char* name = udev_device_get_sysname(usb);
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

class LinuxInterfaceSet final : public HidInterfaceSet {
 public:
  LinuxInterfaceSet(UniqueUdev context, std::vector<ListedInterface> entries)
      : context_(std::move(context)), entries_(std::move(entries)) {}

  Step Interface(std::uint32_t index) override {
    return index < entries_.size() ? Step::Ok : Step::NoMore;
  }

  std::optional<std::string> Path(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].path;
  }

  // The kernel reads the product string when the device is configured, in the
  // first language of the device's list, and keeps it (UTF-8) as the USB
  // device's "product" attribute; a device without one has no attribute.
  std::optional<std::string> ProductString(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    UniqueUdevDevice hidraw(
        udev_device_new_from_syspath(context_.get(), entries_[index].syspath.c_str()));
    if (!hidraw) return std::nullopt;
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(hidraw.get(), "usb", "usb_device");
    if (usb == nullptr) return std::nullopt;
    const char* product = udev_device_get_sysattr_value(usb, "product");
    if (product == nullptr) return std::nullopt;
    std::string text(product);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::optional<std::string> Port(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].port;
  }

  std::optional<HidIds> ListedIds(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].ids;
  }

 private:
  UniqueUdev context_;
  std::vector<ListedInterface> entries_;
};

class LinuxBackend final : public HidBackend {
 public:
  explicit LinuxBackend(UniqueUdev context) : context_(std::move(context)) {}

  std::unique_ptr<HidInterfaceSet> Enumerate() override {
    auto devices = ListHidrawDevices(context_.get());
    if (!devices) return nullptr;
    std::vector<ListedInterface> entries;
    for (const auto& device : *devices) {
      const auto identity = IdentifyHidraw(device.get());
      if (!identity) continue;
      const char* syspath = udev_device_get_syspath(device.get());
      ListedInterface entry{FormatHidrawPath(identity->path), syspath ? syspath : "",
                            UsbPortOf(device.get()), std::nullopt};
      if (identity->path.vid && identity->path.pid)
        entry.ids = HidIds{*identity->path.vid, *identity->path.pid};
      // A node with several top-level collections is listed once per
      // collection; one whose descriptor cannot be read is listed once and
      // fails its capability read when examined.
      std::size_t collections = 1;
      if (const auto bytes = ReadSysfsReportDescriptor(identity->hidSyspath)) {
        if (const auto info = ParseHidReportDescriptor(*bytes)) {
          collections = std::min<std::size_t>(info->collections.size(), kMaxListedCollections);
        }
      }
      if (collections <= 1) {
        entries.push_back(std::move(entry));
        continue;
      }
      for (std::uint32_t c = 1; c <= collections; ++c) {
        HidrawPath path = identity->path;
        path.collection = c;
        entries.push_back({FormatHidrawPath(path), entry.syspath, entry.port, entry.ids});
      }
    }
    return std::make_unique<LinuxInterfaceSet>(UniqueUdev(udev_ref(context_.get())),
                                               std::move(entries));
  }

  // Both open modes give the same non-blocking descriptor; the transport's
  // budgets make the difference.
  std::unique_ptr<HidDevice> Open(const std::string& text, OpenMode mode) override {
    OpenFailure why = OpenFailure::None;
    return OpenExplained(text, mode, why);
  }

  // A node that udev has not handed to this user refuses the open with
  // EACCES (EPERM under some security modules).
  std::unique_ptr<HidDevice> OpenExplained(const std::string& text, OpenMode,
                                           OpenFailure& why) override {
    why = OpenFailure::Other;
    const auto path = ParseHidrawPath(text);
    if (!path) return nullptr;
    UniqueFd fd(::open(path->devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      if (errno == EACCES || errno == EPERM) why = OpenFailure::NoPermission;
      if (errno == EMFILE || errno == ENFILE) why = OpenFailure::TooManyFiles;
      return nullptr;
    }
    if (!StillNamedBy(*path)) return nullptr;
    why = OpenFailure::None;
    return std::make_unique<LinuxHidDevice>(std::move(fd), path->collection.value_or(1) - 1);
  }

  // Every program of every user on this system must see the same lock file,
  // so it lives in the system's shared lock folder (sticky, writable by all).
  std::unique_ptr<PortHold> HoldPort(const std::string& port, HidDevice::Claim& outcome,
                                     long& holderPid) override {
    const char* folder = LockFolder();
    if (folder == nullptr) {
      outcome = HidDevice::Claim::Unavailable;
      holderPid = 0;
      return nullptr;
    }
    return HoldPortIn(folder, port, outcome, holderPid);
  }
  HidDevice::Claim ProbePort(const std::string& port, long& holderPid) override {
    const char* folder = LockFolder();
    if (folder == nullptr) {
      holderPid = 0;
      return HidDevice::Claim::Taken;
    }
    return ProbePortIn(folder, port, holderPid);
  }
  // Whoever has the node open, however it is listed: every collection of a
  // node shares its input reports and its writes.
  Openers OtherOpeners(const std::string& text, std::vector<std::int64_t>& pids) override {
    pids.clear();
    const auto path = ParseHidrawPath(text);
    if (!path) return Openers::NotFound;
    struct stat st {};
    if (::stat(path->devnode.c_str(), &st) != 0) return Openers::NotFound;
    auto holders = ProcessesHoldingFile(path->devnode);
    if (!holders) return Openers::CannotTell;
    pids = std::move(*holders);
    return Openers::Known;
  }

 private:
  static const char* LockFolder() {
    for (const char* folder : {"/run/lock", "/var/lock"}) {
      if (::access(folder, W_OK | X_OK) == 0) return folder;
    }
    return nullptr;
  }

  // Node numbers are reused: after an unplug and replug the node a path
  // names may belong to another interface or device. The markers a path
  // carries must still describe the node that was opened.
  bool StillNamedBy(const HidrawPath& path) {
    if (!path.vid && !path.pid && !path.usbInterface) return true;
    const std::string sysname = path.devnode.substr(path.devnode.rfind('/') + 1);
    UniqueUdevDevice device(
        udev_device_new_from_subsystem_sysname(context_.get(), "hidraw", sysname.c_str()));
    const auto identity = IdentifyHidraw(device.get());
    if (!identity) return false;
    return (!path.vid || path.vid == identity->path.vid) &&
           (!path.pid || path.pid == identity->path.pid) &&
           (!path.usbInterface || path.usbInterface == identity->path.usbInterface);
  }

  UniqueUdev context_;
};

}  // namespace

std::unique_ptr<HidBackend> CreateLinuxBackend() {
  UniqueUdev context(udev_new());
  if (!context) return nullptr;
  return std::make_unique<LinuxBackend>(std::move(context));
}

std::unique_ptr<HidBackend> CreateNativeBackend() { return CreateLinuxBackend(); }

}  // namespace iap
