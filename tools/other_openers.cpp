#include "other_openers.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "McuProgramIAPExt.h"
#include "bus_listing.h"
#include "cli_words.h"
#include "text_safety.h"

namespace kez::cli {

namespace {

std::set<std::int64_t> OpenersNow(const PackageIds& ids) {
  std::string error;
  const auto records = ListInterfaces(error);
  if (!records) return {};
  const auto ours = [&ids](const InterfaceRecord& r) {
    if (!r.iapCandidate || !r.vendorId || !r.productId) return false;
    return (*r.vendorId == ids.primaryVid && *r.productId == ids.primaryPid) ||
           (*r.vendorId == ids.secondaryVid && *r.productId == ids.secondaryPid);
  };
  std::set<std::int64_t> pids;
  for (const InterfaceRecord& record : *records) {
    if (!ours(record)) continue;
    // A few more than anyone keeps open; MORE still fills these.
    std::vector<std::int64_t> found(64);
    std::uint32_t count = 0;
    const int result = IapExt_OtherOpeners(record.path.c_str(), found.data(),
                                           static_cast<std::uint32_t>(found.size()), &count);
    if (result != IAPEXT_OPENERS_OK && result != IAPEXT_OPENERS_MORE) continue;
    found.resize(std::min<std::size_t>(count, found.size()));
    pids.insert(found.begin(), found.end());
  }
  return pids;
}

// A program that only looks at the bus (a listing, another upgrade's device
// choice) opens each interface for a moment; only one that keeps it open
// can write under the upgrade.
constexpr auto kPeekTime = std::chrono::milliseconds(300);

}  // namespace

std::vector<OtherOpener> OtherOpenersOf(const PackageIds& ids) {
  std::set<std::int64_t> pids = OpenersNow(ids);
  if (pids.empty()) return {};
  std::this_thread::sleep_for(kPeekTime);
  const std::set<std::int64_t> again = OpenersNow(ids);
  std::vector<OtherOpener> openers;
  for (const std::int64_t pid : pids) {
    if (again.count(pid) != 0) openers.push_back({pid, ProcessName(pid)});
  }
  return openers;
}

std::string DescribeOpeners(const std::vector<OtherOpener>& openers) {
  std::string text;
  for (const OtherOpener& o : openers) {
    if (!text.empty()) text += Say({", ", "，"});
    text += o.name.empty() ? Say({"process {1}", "进程 {1}"}, {std::to_string(o.pid)})
                           : Say({"process {1} ({2})", "进程 {1}（{2}）"},
                                 {std::to_string(o.pid), PrintableText(o.name)});
  }
  return text;
}

}  // namespace kez::cli
