#include "vhid_backend.h"

#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "posix/flock_claim.h"
#include "posix/port_hold.h"
#include "posix/poll_until.h"
#include "posix/unique_fd.h"
#if defined(__linux__)
#include "procfs/openers.h"
#endif
#include "vhid_attributes.h"
#include "vhid_scan.h"

namespace iap {

namespace {

using Clock = PollClock;

class VhidDevice final : public HidDevice {
 public:
  VhidDevice(UniqueFd fd, VhidInterface attrs, UniqueFd attributeFile)
      : fd_(std::move(fd)), attrs_(std::move(attrs)), attributeFile_(std::move(attributeFile)) {}

  // The connection's claim is a flock on the descriptor of NAME.json that it
  // read its attributes from, held as long as the connection is open. The
  // socket file itself cannot be opened, and a device writes NAME.json once
  // per plug-in, so every claimant of one plug-in locks the same file.
  Claim ClaimExclusive(long& holderPid) override {
    holderPid = 0;
    switch (iap::ClaimExclusive(attributeFile_.get())) {
      case ClaimOutcome::Claimed: return Claim::Taken;
      case ClaimOutcome::Held: holderPid = FlockHolderPid(attributeFile_.get()); return Claim::Held;
      case ClaimOutcome::Failed: break;
    }
    return Claim::Unavailable;
  }

  // /proc/locks names a holder without the claim being taken.
  Claim ProbeClaim(long& holderPid) override {
    const std::optional<bool> listed = FlockListed(attributeFile_.get(), holderPid);
    if (!listed) return ClaimExclusive(holderPid);
    return *listed ? Claim::Held : Claim::Taken;
  }

  bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) override {
    vid = attrs_.vid;
    pid = attrs_.pid;
    return true;
  }

  bool GetCaps(std::uint32_t& inputLength, std::uint32_t& outputLength) override {
    if (!attrs_.capsReadable) return false;
    inputLength = attrs_.inputLength;
    outputLength = attrs_.outputLength;
    return true;
  }

  // One output report is one message. A device that went away makes send
  // fail with EPIPE (MSG_NOSIGNAL keeps the process alive): a refused transfer.
  IoStatus Write(const std::uint8_t* data, std::size_t length, int timeoutMs) override {
    int fd = fd_.get();
    // A socket with room takes the report at once; waiting is only needed
    // when it has none.
    ssize_t first = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (first >= 0) return IoStatus::Ok;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IoStatus::Failed;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int revents = PollUntil(fd, POLLOUT, deadline);
      if (revents == 0) return IoStatus::Timeout;
      if (revents < 0 || (revents & POLLNVAL)) return IoStatus::WaitFailed;
      if (revents & (POLLERR | POLLHUP)) return IoStatus::Failed;
      ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return IoStatus::Ok;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IoStatus::Failed;
    }
  }

  // Receives at most one queued message. A poll that times out has taken
  // nothing from the socket, so a later reply is still there for the next read.
  IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs,
                std::size_t& received) override {
    received = 0;
    int fd = fd_.get();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int revents = PollUntil(fd, POLLIN, deadline);
      if (revents == 0) return IoStatus::Timeout;
      if (revents < 0 || (revents & POLLNVAL)) return IoStatus::WaitFailed;
      // Queued replies are read before a hang-up is reported.
      if (!(revents & POLLIN)) return IoStatus::Failed;
      ssize_t got = ::recv(fd, data, length, MSG_DONTWAIT);
      if (got > 0) {
        received = static_cast<std::size_t>(got);
        return IoStatus::Ok;
      }
      if (got == 0) return IoStatus::Failed;  // end of file: the device closed its end
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IoStatus::Failed;
    }
  }

 private:
  UniqueFd fd_;
  VhidInterface attrs_;
  UniqueFd attributeFile_;
};

class VhidBackend final : public HidBackend {
 public:
  explicit VhidBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}

  bool EnumerationShortOfDescriptors() const override { return descriptorsShort_; }

  std::unique_ptr<HidInterfaceSet> Enumerate() override {
    auto entries = Scan(dir_, ".sock", &descriptorsShort_);
    if (!entries) return nullptr;
    return std::make_unique<VhidInterfaceSet>(std::move(*entries));
  }

  // Interface paths are expected to be unique on one bus; should two
  // interfaces carry the same explicit path, the first listed is opened.
  // Both open modes give the same socket: the transport's budgets make the
  // difference.
  std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override {
    OpenFailure why = OpenFailure::None;
    return OpenExplained(path, mode, why);
  }

  std::unique_ptr<HidDevice> OpenExplained(const std::string& path, OpenMode,
                                           OpenFailure& why) override {
    why = OpenFailure::Other;
    // Out of descriptors: the scan, the attribute file or the socket fails
    // with EMFILE (ENFILE system-wide), which a higher limit fixes.
    const auto noted = [&why] {
      if (errno == EMFILE || errno == ENFILE) why = OpenFailure::TooManyFiles;
      return nullptr;
    };
    errno = 0;
    auto entries = Scan(dir_, ".sock");
    if (!entries) return noted();
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const VhidInterface& e) { return e.path == path; });
    if (it == entries->end()) return nullptr;

    // Read again, keeping the descriptor the claim will lock.
    UniqueFd attributeFile;
    std::optional<VhidInterface> attrs =
        ReadVhidAttributes(dir_.string(), it->name, &attributeFile);
    if (!attrs) return noted();
    if (attrs->path != path) return nullptr;

    std::string socketPath = (dir_ / (it->name + ".sock")).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return noted();
    // A refused, missing or overloaded socket means the interface cannot be opened.
    // Connecting needs write permission on the socket file.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EACCES || errno == EPERM) why = OpenFailure::NoPermission;
      return nullptr;
    }
    why = OpenFailure::None;
    return std::make_unique<VhidDevice>(std::move(fd), std::move(*attrs), std::move(attributeFile));
  }

  // The lock files live in the bus directory, beside the interfaces.
  std::unique_ptr<PortHold> HoldPort(const std::string& port, HidDevice::Claim& outcome,
                                     long& holderPid) override {
    return HoldPortIn(dir_.string(), port, outcome, holderPid);
  }
  HidDevice::Claim ProbePort(const std::string& port, long& holderPid) override {
    return ProbePortIn(dir_.string(), port, holderPid);
  }
  // The processes connected to the interface's socket; the device's own
  // process, which listens there, is not one of them.
  Openers OtherOpeners(const std::string& path, std::vector<std::int64_t>& pids) override {
    pids.clear();
    auto entries = Scan(dir_, ".sock");
    if (!entries) return Openers::CannotTell;
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const VhidInterface& e) { return e.path == path; });
    if (it == entries->end()) return Openers::NotFound;
#if defined(__linux__)
    auto connected = ProcessesConnectedTo((dir_ / (it->name + ".sock")).string());
    if (!connected) return Openers::CannotTell;
    pids = std::move(*connected);
    return Openers::Known;
#else
    return Openers::CannotTell;
#endif
  }

 private:
  std::filesystem::path dir_;
  bool descriptorsShort_ = false;
};

}  // namespace

std::unique_ptr<HidBackend> CreateVhidBackend(const std::string& directory) {
  return std::make_unique<VhidBackend>(directory);
}

}  // namespace iap
