// The virtual bus's notices through inotify (Linux): a directory watch, so
// arrivals are told at once.
#include "vhid_notice_source.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <set>

#include "posix/unique_fd.h"
#include "vhid_attributes.h"

namespace iap {

namespace {

constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kSockSuffix = ".sock";

std::optional<std::string> Stem(std::string_view file, std::string_view suffix) {
  if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return std::string(file.substr(0, file.size() - suffix.size()));
}

// The interface path a device's attributes give, read as the backend reads
// them; nullopt when the attributes do not make an interface (yet).
std::optional<std::string> ReadInterfacePath(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (::stat((dir + "/" + name + std::string(kSockSuffix)).c_str(), &st) != 0 ||
      !S_ISSOCK(st.st_mode)) {
    return std::nullopt;
  }
  const std::optional<VhidInterface> attrs = ReadVhidAttributes(dir, name);
  if (!attrs) return std::nullopt;
  return attrs->path;
}

class VhidNoticeSource final : public DeviceNoticeSource {
 public:
  VhidNoticeSource(std::string dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {
    std::vector<DeviceNotice> ignored;
    Rescan(ignored);
    // Present at start: the window's start-up check covers them.
  }

  int Fd() const override { return fd_.get(); }

  std::vector<DeviceNotice> ReadNotices() override {
    std::vector<DeviceNotice> notices;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // EAGAIN: drained
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        Handle(*ev, notices);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return notices;
  }

 private:
  void Handle(const inotify_event& ev, std::vector<DeviceNotice>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      Rescan(out);
      return;
    }
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The directory itself went away: so did every interface in it.
      for (const auto& [name, path] : known_) out.push_back({DeviceNotice::Kind::Removal, path});
      known_.clear();
      waiting_.clear();
      return;
    }
    if (ev.len == 0) return;
    const std::string file(ev.name);
    if (auto name = Stem(file, kJsonSuffix)) {
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        Remove(*name, out);
      } else if (ev.mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) {
        // Written in place rather than renamed, a file may still be empty at
        // IN_CREATE; IN_CLOSE_WRITE tries again.
        TryArrive(*name, out);
      }
    } else if (auto sockName = Stem(file, kSockSuffix)) {
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && waiting_.count(*sockName) != 0) {
        TryArrive(*sockName, out);
      }
    }
  }

  void TryArrive(const std::string& name, std::vector<DeviceNotice>& out) {
    const auto path = ReadInterfacePath(dir_, name);
    if (!path) {
      waiting_.insert(name);
      return;
    }
    waiting_.erase(name);
    const auto it = known_.find(name);
    if (it != known_.end()) {
      if (it->second == *path) return;  // rewritten with the same identity
      out.push_back({DeviceNotice::Kind::Removal, it->second});
    }
    known_[name] = *path;
    out.push_back({DeviceNotice::Kind::Arrival, *path});
  }

  void Remove(const std::string& name, std::vector<DeviceNotice>& out) {
    waiting_.erase(name);
    const auto it = known_.find(name);
    if (it == known_.end()) return;
    out.push_back({DeviceNotice::Kind::Removal, it->second});
    known_.erase(it);
  }

  // Brings the known set in line with the directory (start, lost events).
  void Rescan(std::vector<DeviceNotice>& out) {
    std::set<std::string> present;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (auto name = Stem(e->d_name, kJsonSuffix)) present.insert(*name);
      }
      ::closedir(d);
    }
    for (auto it = known_.begin(); it != known_.end();) {
      if (present.count(it->first) == 0) {
        out.push_back({DeviceNotice::Kind::Removal, it->second});
        it = known_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& name : present) TryArrive(name, out);
  }

  std::string dir_;
  UniqueFd fd_;
  std::map<std::string, std::string> known_;  // NAME -> interface path
  std::set<std::string> waiting_;             // NAME.json seen, not yet an interface
};

}  // namespace

std::unique_ptr<DeviceNoticeSource> CreateVhidNoticeSource(const std::string& dir) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return nullptr;
  const std::uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), dir.c_str(), mask) < 0) return nullptr;
  return std::make_unique<VhidNoticeSource>(dir, std::move(fd));
}

}  // namespace iap
