// The platform operations the device library needs, and nothing more. The
// searches, the transport and the commands are written against this seam; one
// implementation per platform folder (vhid/, and the native one of native.h:
// linux/ hidraw, windows/ HID class).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace iap {

enum class OpenMode { Blocking, Async };

// Outcome of one platform transfer with a time budget.
enum class IoStatus {
  Ok,          // the whole report moved
  Timeout,     // nothing happened within the budget
  WaitFailed,  // waiting itself failed (poll error other than a timeout)
  Failed,      // the system refused the transfer (device gone, link broken)
};

// One open HID interface.
class HidDevice {
 public:
  enum class Claim {
    Taken,        // this link now has the interface to itself among claimants
    Held,         // another program's link holds it
    Unavailable,  // the claim cannot be taken for another reason
  };

  virtual ~HidDevice() = default;
  // Makes this open interface the one link to its device across processes,
  // without waiting; released when the device is closed. Programs that open
  // the interface without claiming it are not affected. On Held, holderPid is
  // the holder's process id where the system tells, otherwise 0.
  virtual Claim ClaimExclusive(long& holderPid) {
    holderPid = 0;
    return Claim::Taken;
  }
  // Whether ClaimExclusive could take the claim now, for a look at the bus
  // that must not disturb another program's search: Held (with holderPid as
  // above) or Taken. Where the system can only tell by taking it, it is
  // taken; it ends when the device is closed, which the caller does at once.
  virtual Claim ProbeClaim(long& holderPid) { return ClaimExclusive(holderPid); }
  // Vendor and product identifiers; false when they cannot be read.
  virtual bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) = 0;
  // Input and output report lengths as the platform reports them (report id
  // byte included); false when the capabilities cannot be read.
  virtual bool GetCaps(std::uint32_t& inputLength, std::uint32_t& outputLength) = 0;
  // Sends one output report, waiting at most timeoutMs for the system to take it.
  virtual IoStatus Write(const std::uint8_t* data, std::size_t length, int timeoutMs) = 0;
  // Receives the oldest queued input report, waiting at most timeoutMs. Nothing
  // is left outstanding when it returns: a report that arrives later stays
  // queued for the next call. On Ok, `received` is how many bytes of `data`
  // the report filled (report id included): a device may send fewer than
  // asked, and the bytes after them are not its.
  virtual IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs,
                        std::size_t& received) = 0;
};

struct HidIds {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};

// A snapshot of the present HID interfaces that the search walks by index.
class HidInterfaceSet {
 public:
  enum class Step { Ok, NoMore, Error };
  virtual ~HidInterfaceSet() = default;
  // Whether an interface exists at this index (Error: the enumerator failed
  // for another reason than having no more).
  virtual Step Interface(std::uint32_t index) = 0;
  // Its interface path; nullopt when the system cannot deliver it.
  virtual std::optional<std::string> Path(std::uint32_t index) = 0;
  // The USB product string (UTF-8) of the device behind this interface, in
  // the first language of its list; nullopt when it cannot be read.
  virtual std::optional<std::string> ProductString(std::uint32_t index) = 0;
  // Where the device sits (USB port path such as "1-2.3", or the virtual
  // bus's port attribute): stays the same while the device re-enumerates
  // with other identifiers. nullopt when the backend cannot tell.
  virtual std::optional<std::string> Port(std::uint32_t /*index*/) { return std::nullopt; }
  // Vendor and product identifiers as the system lists them, without opening
  // the interface (for one that cannot be opened); nullopt when not listed.
  virtual std::optional<HidIds> ListedIds(std::uint32_t /*index*/) { return std::nullopt; }
};

// This process's hold on the device at one port: it outlasts link closes and
// the device re-enumerating with other identifiers there, and ends when
// destroyed (or when the process ends).
class PortHold {
 public:
  virtual ~PortHold() = default;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Takes the hold on the device at `port` without waiting. Taken with the
  // hold; Held (holderPid as for ClaimExclusive) when another program has it;
  // Unavailable when the system cannot take it, or the backend holds no
  // ports (its devices keep only the per-link claim).
  virtual std::unique_ptr<PortHold> HoldPort(const std::string& /*port*/, HidDevice::Claim& outcome,
                                             long& holderPid) {
    outcome = HidDevice::Claim::Unavailable;
    holderPid = 0;
    return nullptr;
  }
  // Whether another program holds the port, without taking anything: Held
  // (holderPid as above) or Taken (free, or it cannot be told).
  virtual HidDevice::Claim ProbePort(const std::string& /*port*/, long& holderPid) {
    holderPid = 0;
    return HidDevice::Claim::Taken;
  }
  // nullptr when no set of interfaces can be obtained.
  virtual std::unique_ptr<HidInterfaceSet> Enumerate() = 0;
  // Whether the last Enumerate ran out of file descriptors, so that the set
  // (or its absence) may hide interfaces that are there.
  virtual bool EnumerationShortOfDescriptors() const { return false; }
  // nullptr when the path cannot be opened.
  virtual std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) = 0;

  // Other processes that have the interface at `path` open: an advisory
  // claim does not keep them from writing, and every one of them reads every
  // input report. Known (with `pids`, ascending, this process left out, as
  // far as this user may see), NotFound when no interface has that path, or
  // CannotTell where the system does not say.
  enum class Openers { Known, NotFound, CannotTell };
  virtual Openers OtherOpeners(const std::string& /*path*/, std::vector<std::int64_t>& pids) {
    pids.clear();
    return Openers::CannotTell;
  }

  enum class OpenFailure { None, NoPermission, InUse, Other, TooManyFiles };
  // Open, also saying why it failed: NoPermission when the system refuses
  // this user (what a udev rule or a group fixes), InUse when another
  // program has it open and the system lets no second one in, TooManyFiles
  // when the process or the system has no file descriptor left (what a
  // higher limit fixes), Other for anything else or where the backend
  // cannot tell.
  virtual std::unique_ptr<HidDevice> OpenExplained(const std::string& path, OpenMode mode,
                                                   OpenFailure& why) {
    std::unique_ptr<HidDevice> device = Open(path, mode);
    why = device ? OpenFailure::None : OpenFailure::Other;
    return device;
  }
};

struct BusChoice;

// The backend of the bus chosen (bus_choice.h): the virtual bus of its
// directory, or the native one; nullptr when the directory is not usable or
// the native backend cannot be had.
std::unique_ptr<HidBackend> CreateBackend(const BusChoice& bus);

}  // namespace iap
