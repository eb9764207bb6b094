/*
 * Finds processes by comparing the link text of their descriptors in /proc. A device node is
 * matched by its path alone. For a unix socket, the kernel's socket diagnostics first give the
 * inode numbers of both ends, these become link texts, and two scans find the processes on each
 * side. Process ids travel in sets, which keeps them unique and ascending, and this process is
 * removed last. A failure is nullopt, kept apart from an empty list.
 */
#include "procfs/openers.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "posix/unique_fd.h"

namespace iap {

namespace {

constexpr int kTcpListen = 10;  // the kernel's TCP_LISTEN, which unix sockets share

// Besides processes, /proc lists names such as "self" and "meminfo". The first digit rules those
// out, and strtoll must then consume the whole name, so "12ab" is refused too.
std::optional<std::int64_t> PidOf(const char* name) {
  if (name[0] < '1' || name[0] > '9') return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(name, &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return value;
}

// Calls `holds` with each descriptor's link text of every process this user
// may look into; collects the processes for which it answers true.
std::optional<std::set<std::int64_t>> ScanDescriptors(
    const std::function<bool(const std::string&)>& holds) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  std::set<std::int64_t> pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = PidOf(entry->d_name);
    if (!pid) continue;
    const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
    // Another user's process, or one that just ended: not ours to see.
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdDir.c_str()), ::closedir);
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      std::array<char, 256> link{};
      const std::string fdPath = fdDir + "/" + fd->d_name;
      const ssize_t n = ::readlink(fdPath.c_str(), link.data(), link.size() - 1);
      if (n <= 0) continue;
      // readlink writes no terminator, so the returned length bounds the text.
      if (holds(std::string(link.data(), static_cast<std::size_t>(n)))) {
        pids.insert(*pid);
        // One matching descriptor settles it for this process; the set needs its id once.
        break;
      }
    }
  }
  return pids;
}

std::vector<std::int64_t> WithoutSelf(const std::set<std::int64_t>& pids) {
  const std::int64_t self = ::getpid();
  std::vector<std::int64_t> out;
  for (const std::int64_t pid : pids) {
    if (pid != self) out.push_back(pid);
  }
  return out;
}

struct UnixSockets {
  std::set<std::uint32_t> deviceSide;  // the listener and the connections it accepted
  std::set<std::uint32_t> hostSide;    // the peers of those connections
};

// Every AF_UNIX socket whose bound file is (dev, ino), from the kernel's
// socket diagnostics: accepted connections carry their listener's file, and
// their peer is the connecting side.
std::optional<UnixSockets> SocketsBoundTo(dev_t dev, ino_t ino) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  // Every state is asked for, since both the listener and its established connections are needed.
  ask.request.udiag_states = ~0u;
  // The VFS attribute tells which file a socket is bound to, the peer attribute the inode at its
  // other end; without both, the two sides cannot be told apart.
  ask.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_PEER;
  if (::send(nl.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }

  UnixSockets found;
  // Gathered while the dump runs and turned into host-side inodes when it ends.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> accepted;  // (inode, peer)
  // Aligned because the received bytes are read in place as netlink headers.
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t got = ::recv(nl.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // A dump may span several datagrams and is complete at NLMSG_DONE. Ending before that gives
    // nullopt rather than a partial list that would hide processes.
    if (got <= 0) return std::nullopt;
    auto left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        for (const auto& [inode, peer] : accepted) {
          if (found.deviceSide.count(inode) != 0 && peer != 0) found.hostSide.insert(peer);
        }
        return found;
      }
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      bool bound = false;
      std::uint32_t peer = 0;
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrLeft);
           a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs{};
          std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          // The diagnostics carry 32 bits of the inode number, so ours is cut to match. The device
          // comes in the kernel's own packing, with the minor in the low 20 bits: 0x00800003 gives
          // major 8 and minor 3, which makedev repacks into the form stat uses.
          bound = vfs.udiag_vfs_ino == static_cast<std::uint32_t>(ino) &&
                  ::makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xFFFFF) == dev;
        } else if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof peer) {
          std::memcpy(&peer, RTA_DATA(a), sizeof peer);
        }
      }
      if (!bound) continue;
      found.deviceSide.insert(msg->udiag_ino);
      // The listener itself has no peer to look up; other sockets on this file are taken as
      // connections.
      if (msg->udiag_state != kTcpListen) accepted.emplace_back(msg->udiag_ino, peer);
    }
  }
}

// The text /proc/PID/fd shows for a socket: inode 1093 gives "socket:[1093]".
std::string SocketLink(std::uint32_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

}  // namespace

std::optional<std::vector<std::int64_t>> ProcessesHoldingFile(const std::string& target) {
  const auto pids = ScanDescriptors([&](const std::string& link) { return link == target; });
  if (!pids) return std::nullopt;
  return WithoutSelf(*pids);
}

std::optional<std::vector<std::int64_t>> ProcessesConnectedTo(const std::string& socketPath) {
  struct stat st {};
  // The socket is identified by device and inode rather than by its path text, so the spelling of
  // the path does not matter.
  if (::stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  const auto sockets = SocketsBoundTo(st.st_dev, st.st_ino);
  if (!sockets) return std::nullopt;
  std::set<std::string> deviceLinks;
  std::set<std::string> hostLinks;
  for (const auto inode : sockets->deviceSide) deviceLinks.insert(SocketLink(inode));
  for (const auto inode : sockets->hostSide) hostLinks.insert(SocketLink(inode));
  // Nobody is connected: a known answer, given without scanning /proc.
  if (hostLinks.empty()) return std::vector<std::int64_t>{};
  const auto device =
      ScanDescriptors([&](const std::string& l) { return deviceLinks.count(l) != 0; });
  const auto hosts = ScanDescriptors([&](const std::string& l) { return hostLinks.count(l) != 0; });
  if (!device || !hosts) return std::nullopt;
  std::set<std::int64_t> others;
  // A process that holds both ends counts as the device's side. With device {100} and hosts {100,
  // 200, 300}, others is {200, 300}; if this process is 300, the result is {200}.
  for (const std::int64_t pid : *hosts) {
    if (device->count(pid) == 0) others.insert(pid);
  }
  return WithoutSelf(others);
}

}  // namespace iap
