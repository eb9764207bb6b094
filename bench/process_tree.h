// What a process and the processes below it hold, read from /proc: resident
// memory (RSS, which counts a shared page in every process that maps it, and
// PSS, which shares it out among them), open descriptors and threads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A whole /proc file, or what was read of it before the process ended ("" when
// it was gone already). Plain read(2): a stream buffer throws when the read
// fails with ESRCH, as it does for a process that ends meanwhile.
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(fd);
  return text;
}

// The process and every descendant, from the kernel's per-thread lists of
// children (cheap: no walk over all of /proc).
inline std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + e->d_name + "/children");
      for (long pid; children >> pid;) tree.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  return tree;
}

// A "Name:   value" line of a /proc file, as a number (KiB for sizes); 0
// when the process is gone.
inline long ProcField(pid_t pid, const char* file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

inline int OpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

struct Memory {
  long rssKiB = 0;
  long pssKiB = 0;
  int processes = 0;
};

inline Memory TreeMemory(pid_t root, bool withPss) {
  Memory m;
  for (pid_t pid : ProcessTree(root)) {
    const long rss = ProcField(pid, "status", "VmRSS:");
    if (rss == 0) continue;
    m.rssKiB += rss;
    if (withPss) m.pssKiB += ProcField(pid, "smaps_rollup", "Pss:");
    ++m.processes;
  }
  return m;
}

// Samples the trees of `roots` every `period` on a thread of its own until
// it goes out of scope, keeping each tree's peak (RSS and PSS each at their
// own peak, the sum over the tree at one moment).
class PeakSampler {
 public:
  PeakSampler(std::vector<pid_t> roots, std::chrono::milliseconds period)
      : roots_(std::move(roots)), peaks_(roots_.size()) {
    thread_ = std::thread([this, period] {
      while (!done_) {
        for (std::size_t i = 0; i < roots_.size(); ++i) {
          const Memory now = TreeMemory(roots_[i], true);
          peaks_[i].rssKiB = std::max(peaks_[i].rssKiB, now.rssKiB);
          peaks_[i].pssKiB = std::max(peaks_[i].pssKiB, now.pssKiB);
          peaks_[i].processes = std::max(peaks_[i].processes, now.processes);
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~PeakSampler() { Stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // The peaks, in the order of the roots; sampling ends.
  const std::vector<Memory>& Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peaks_;
  }

 private:
  std::vector<pid_t> roots_;
  std::vector<Memory> peaks_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace bench
