#include "vhid_backend.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace iap {

namespace {

struct FdDeleter {
  struct pointer {
    int fd = -1;
    pointer() = default;
    pointer(std::nullptr_t) {}
    explicit pointer(int value) : fd(value) {}
    explicit operator bool() const { return fd >= 0; }
    friend bool operator==(pointer a, pointer b) { return a.fd == b.fd; }
  };
  void operator()(pointer p) const { ::close(p.fd); }
};
using UniqueFd = std::unique_ptr<int, FdDeleter>;

// An attribute file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxAttributeFileSize = 64 * 1024;
constexpr std::int64_t kDefaultReportLength = 65;

struct VhidInterface {
  std::string name;
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint32_t inputLength = kDefaultReportLength;
  std::uint32_t outputLength = kDefaultReportLength;
  bool capsReadable = true;
  std::optional<std::string> product;
  std::string port;
};

std::optional<std::int64_t> IntegerField(const nlohmann::json& object, const char* key,
                                         std::optional<std::int64_t> fallback, std::int64_t low,
                                         std::int64_t high) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) return std::nullopt;
  std::int64_t value = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                           : it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A device writes its attribute file atomically once its socket listens, so a
// file that cannot be read or parsed, or lacks the identifiers, is treated as
// an interface that is not (yet) present rather than one with unreadable
// identifiers.
std::optional<VhidInterface> ReadInterface(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path file = dir / (name + ".json");
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxAttributeFileSize) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  nlohmann::json attrs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (attrs.is_discarded() || !attrs.is_object()) return std::nullopt;

  auto vid = IntegerField(attrs, "vendor_id", std::nullopt, 0, 0xFFFF);
  auto pid = IntegerField(attrs, "product_id", std::nullopt, 0, 0xFFFF);
  auto interface = IntegerField(attrs, "interface", 0, 0, 255);
  auto inputLength = IntegerField(attrs, "input_report_length", kDefaultReportLength, 0, 0xFFFF);
  auto outputLength = IntegerField(attrs, "output_report_length", kDefaultReportLength, 0, 0xFFFF);
  if (!vid || !pid || !interface || !inputLength || !outputLength) return std::nullopt;

  VhidInterface entry;
  entry.name = name;
  entry.vid = static_cast<std::uint16_t>(*vid);
  entry.pid = static_cast<std::uint16_t>(*pid);
  entry.inputLength = static_cast<std::uint32_t>(*inputLength);
  entry.outputLength = static_cast<std::uint32_t>(*outputLength);

  if (auto it = attrs.find("caps_readable"); it != attrs.end()) {
    if (!it->is_boolean()) return std::nullopt;
    entry.capsReadable = it->get<bool>();
  }
  if (auto it = attrs.find("product"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.product = it->get<std::string>();
  }
  entry.port = name;
  if (auto it = attrs.find("port"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.port = it->get<std::string>();
  }
  if (auto it = attrs.find("path"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.path = it->get<std::string>();
  } else {
    char tail[64];
    std::snprintf(tail, sizeof tail, "&vid_%04x&pid_%04x&mi_%02d", entry.vid, entry.pid,
                  static_cast<int>(*interface));
    entry.path = "vhid:" + name + tail;
  }
  return entry;
}

// The interfaces present now, in ascending byte order of NAME; nullopt when
// the directory cannot be listed.
std::optional<std::vector<VhidInterface>> Scan(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::set<std::string> sockets;
  std::set<std::string> attributes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string file = it->path().filename().string();
    auto stem = [&](std::string_view suffix) { return file.substr(0, file.size() - suffix.size()); };
    if (file.size() > 5 && file.ends_with(".sock")) sockets.insert(stem(".sock"));
    if (file.size() > 5 && file.ends_with(".json")) attributes.insert(stem(".json"));
  }
  // std::set<std::string> orders by char_traits<char>::compare, which compares
  // as unsigned bytes.
  std::vector<VhidInterface> found;
  for (const std::string& name : attributes) {
    if (!sockets.contains(name)) continue;
    if (auto entry = ReadInterface(dir, name)) found.push_back(std::move(*entry));
  }
  return found;
}

using Clock = std::chrono::steady_clock;

// Waits for the events until the deadline, resuming after signals. Returns
// the revents, 0 on time-out, -1 when polling itself failed.
int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (rc > 0) return pfd.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

class VhidDevice final : public HidDevice {
 public:
  VhidDevice(UniqueFd fd, VhidInterface attrs) : fd_(std::move(fd)), attrs_(std::move(attrs)) {}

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
    int fd = fd_.get().fd;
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
  IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs) override {
    int fd = fd_.get().fd;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int revents = PollUntil(fd, POLLIN, deadline);
      if (revents == 0) return IoStatus::Timeout;
      if (revents < 0 || (revents & POLLNVAL)) return IoStatus::WaitFailed;
      // Queued replies are read before a hang-up is reported.
      if (!(revents & POLLIN)) return IoStatus::Failed;
      ssize_t got = ::recv(fd, data, length, MSG_DONTWAIT);
      if (got > 0) return IoStatus::Ok;
      if (got == 0) return IoStatus::Failed;  // end of file: the device closed its end
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return IoStatus::Failed;
    }
  }

 private:
  UniqueFd fd_;
  VhidInterface attrs_;
};

class VhidInterfaceSet final : public HidInterfaceSet {
 public:
  explicit VhidInterfaceSet(std::vector<VhidInterface> entries) : entries_(std::move(entries)) {}

  Step Interface(std::uint32_t index) override { return index < entries_.size() ? Step::Ok : Step::NoMore; }

  std::optional<std::string> Path(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].path;
  }

  std::optional<std::string> ProductString(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].product;
  }

  std::optional<std::string> Port(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].port;
  }

 private:
  std::vector<VhidInterface> entries_;
};

class VhidBackend final : public HidBackend {
 public:
  explicit VhidBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::unique_ptr<HidInterfaceSet> Enumerate() override {
    auto entries = Scan(dir_);
    if (!entries) return nullptr;
    return std::make_unique<VhidInterfaceSet>(std::move(*entries));
  }

  // Interface paths are expected to be unique on one bus; should two
  // interfaces carry the same explicit path, the first listed is opened.
  // Both open modes give the same socket: the transport's budgets make the
  // difference.
  std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode) override {
    auto entries = Scan(dir_);
    if (!entries) return nullptr;
    auto it = std::find_if(entries->begin(), entries->end(), [&](const VhidInterface& e) { return e.path == path; });
    if (it == entries->end()) return nullptr;

    std::string socketPath = (dir_ / (it->name + ".sock")).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    UniqueFd fd(FdDeleter::pointer(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!fd) return nullptr;
    // A refused, missing or overloaded socket means the interface cannot be opened.
    if (::connect(fd.get().fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    return std::make_unique<VhidDevice>(std::move(fd), std::move(*it));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<HidBackend> CreateVhidBackend(const std::string& directory) {
  return std::make_unique<VhidBackend>(directory);
}

}  // namespace iap
