#include "core/search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "core/commands.h"
#include "core/device_hold.h"
#include "core/interface_walk.h"
#include "utf8_text.h"

namespace iap {

namespace {

constexpr std::uint16_t kDefaultVid = 0x05AC;
constexpr std::uint16_t kDefaultPid = 0x024F;
// The product string is handed over through a 256-byte text buffer.
constexpr std::size_t kProductTextCapacity = 256;

struct Candidate {
  HidInterfaceSet& set;
  std::uint32_t index;
  std::uint16_t vid;
  std::uint16_t pid;
};

struct SearchFilter {
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::string marker;  // case-sensitive substring of the path; empty passes every path
  OpenMode mode = OpenMode::Blocking;
  // Further acceptance, may talk to the candidate. Sets `unanswered` to the
  // command code of a question that timed out when it refuses for that.
  std::function<bool(Library&, const Candidate&, int& unanswered)> accept;
};

// What the search saw, for IapExt_LastSearchOutcome and its holder.
struct SearchRecord {
  Library& lib;
  bool heldSeen = false;
  long holderPid = 0;
  int unanswered = 0;         // the first question a candidate left unanswered
  bool refusedSeen = false;   // the system refused to open a candidate
  bool tooManyFiles = false;  // a candidate could not be opened for want of descriptors

  int Finish(int result, bool noBus = false) {
    int outcome = IAPEXT_SEARCH_NONE;
    if (result != 0) {
      outcome = IAPEXT_SEARCH_FOUND;
    } else if (noBus) {
      outcome = IAPEXT_SEARCH_NO_BUS;
    } else if (heldSeen) {
      outcome = IAPEXT_SEARCH_IN_USE;
    } else if (unanswered != 0) {
      outcome = IAPEXT_SEARCH_NOT_ANSWERING;
    } else if (tooManyFiles) {
      outcome = IAPEXT_SEARCH_TOO_MANY_FILES;
    } else if (refusedSeen) {
      outcome = IAPEXT_SEARCH_NO_PERMISSION;
    }
    lib.LastSearchHolderPid().store(outcome == IAPEXT_SEARCH_IN_USE ? holderPid : 0);
    lib.LastSearchUnanswered().store(outcome == IAPEXT_SEARCH_NOT_ANSWERING ? unanswered : 0);
    lib.LastSearchOutcome().store(outcome);
    return result;
  }
};

int CommonSearch(Library& lib, const SearchFilter& filter) {
  DeviceLink& link = lib.Link();
  // A failed search never leaves the previous device open. Closing first also
  // gives up this process's claim, so that searching again for the same
  // device never finds it held by ourselves.
  link.Close();
  SearchRecord record{lib};

  int result = 0;
  bool capsUnreadable = false;
  const WalkEnd end = WalkInterfaces(lib, [&](const WalkStep& step) {
    const std::optional<std::string> port = step.set.Port(step.index);
    // While this process holds a device, one plugged in elsewhere is never
    // taken for it, and not even opened.
    if (OutsideHold(lib, port)) return true;
    // Nor is a device another program holds opened: where the system opens
    // an interface for one program only, even a moment's look here would
    // refuse that program's own next search.
    long heldBy = 0;
    if (HeldElsewhere(lib, step.backend, port, heldBy)) {
      // Counted as this search's own only when it may be one it looks for.
      const std::optional<HidIds> listed = step.set.ListedIds(step.index);
      const bool wanted = step.path.find(filter.marker) != std::string::npos &&
                          (!listed || ((!filter.vid || listed->vid == *filter.vid) &&
                                       (!filter.pid || listed->pid == *filter.pid)));
      if (wanted && !record.heldSeen) {
        record.heldSeen = true;
        record.holderPid = heldBy;
      }
      return true;
    }
    // The candidate is held in the link while it is examined, so that the
    // commands of a further acceptance reach it.
    HidBackend::OpenFailure why = HidBackend::OpenFailure::None;
    link.LinkHandle = step.backend.OpenExplained(step.path, filter.mode, why);
    if (!link.IsOpen()) {
      // Its identifiers are unknown unopened: the path's interface marker is
      // all that makes it one the search would have looked at.
      if (!filter.marker.empty() && step.path.find(filter.marker) != std::string::npos) {
        record.refusedSeen |= why == HidBackend::OpenFailure::NoPermission;
        record.tooManyFiles |= why == HidBackend::OpenFailure::TooManyFiles;
      }
      // Open unshared by another program: held, by whom the system does not say.
      if (why == HidBackend::OpenFailure::InUse && !record.heldSeen &&
          step.path.find(filter.marker) != std::string::npos) {
        record.heldSeen = true;
        record.holderPid = 0;
      }
      return true;
    }
    link.mode = filter.mode;
    link.path = step.path;

    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    if (!link.LinkHandle->GetAttributes(vid, pid)) {
      link.Close();
      return true;
    }
    if ((filter.vid && vid != *filter.vid) || (filter.pid && pid != *filter.pid) ||
        step.path.find(filter.marker) == std::string::npos) {
      link.Close();
      return true;
    }

    // One device, one link across processes: a candidate that another
    // program's link holds counts as one that cannot be opened, before
    // anything is sent to it.
    long holderPid = 0;
    HidDevice::Claim claim = link.LinkHandle->ClaimExclusive(holderPid);
    if (claim != HidDevice::Claim::Taken) {
      if (claim == HidDevice::Claim::Held && !record.heldSeen) {
        record.heldSeen = true;
        record.holderPid = holderPid;
      }
      link.Close();
      return true;
    }
    // Another program's hold on the device's port covers it between that
    // program's links too; checked after taking the link's claim, so that a
    // hold taken meanwhile meets this link's claim in its own search.
    if (HeldElsewhere(lib, step.backend, port, holderPid)) {
      if (!record.heldSeen) {
        record.heldSeen = true;
        record.holderPid = holderPid;
      }
      link.Close();
      return true;
    }

    std::uint32_t inputLength = 0;
    std::uint32_t outputLength = 0;
    if (!link.LinkHandle->GetCaps(inputLength, outputLength)) {
      // Unreadable capabilities end the search; the candidate stays open in
      // the link until the next search or CloseDevice.
      capsUnreadable = true;
      return false;
    }
    link.InputReportLength = inputLength;
    link.OutputReportLength = outputLength;

    Candidate candidate{step.set, step.index, vid, pid};
    int unanswered = 0;
    if (filter.accept && !filter.accept(lib, candidate, unanswered)) {
      if (record.unanswered == 0) record.unanswered = unanswered;
      link.Close();
      return true;
    }
    // A pending hold takes the port of the first device linked; should
    // another program have taken it meanwhile, the device is theirs.
    if (!BindPendingHold(lib, step.backend, port, holderPid)) {
      if (!record.heldSeen) {
        record.heldSeen = true;
        record.holderPid = holderPid;
      }
      link.Close();
      return true;
    }
    result = 1;
    return false;
  });
  if (capsUnreadable) return record.Finish(0);
  // A device the scan could not see for want of descriptors is no absent one.
  if (result == 0 && LastWalkShortOfDescriptors(lib)) record.tooManyFiles = true;
  return record.Finish(result, end == WalkEnd::NoBus);
}

SearchFilter InterfaceFour(OpenMode mode) {
  SearchFilter filter;
  filter.marker = kIapInterfaceMarker;
  filter.mode = mode;
  return filter;
}

}  // namespace

int SearchDev(Library& lib) { return SearchDevEx(lib, kDefaultVid, kDefaultPid); }

int SearchDevEx(Library& lib, std::uint16_t vid, std::uint16_t pid) {
  SearchFilter filter = InterfaceFour(OpenMode::Blocking);
  filter.vid = vid;
  filter.pid = pid;
  return CommonSearch(lib, filter);
}

int SearchDevChipType(Library& lib, std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) {
  SearchFilter filter = InterfaceFour(OpenMode::Async);
  filter.vid = vid;
  filter.pid = pid;
  filter.accept = [chip](Library& l, const Candidate&, int& unanswered) {
    const DeviceLink& link = l.Link();
    // Only a 65-byte report interface is asked anything.
    if (link.OutputReportLength != kIapReportLength || link.InputReportLength != kIapReportLength) {
      return false;
    }
    // A question that times out is told apart from an answer that does not
    // fit: the device is there, only silent.
    const auto silent = [&l] { return l.LastTransferStatus().load() == IAPEXT_XFER_TIMEOUT; };
    if (Identify(l, /*customerText=*/true) == 0) {
      if (silent()) unanswered = IAPEXT_CMD_IDENTIFY;
      return false;
    }
    DeviceInfo info{};
    if (GetDevInfo(l, 1, &info) != 1) {
      if (silent()) unanswered = IAPEXT_CMD_GET_DEV_INFO;
      return false;
    }
    return info.ChipCode[0] == chip;
  };
  return CommonSearch(lib, filter);
}

int SearchDevDe(Library& lib) { return CommonSearch(lib, InterfaceFour(OpenMode::Async)); }

int SearchDevEnp(Library& lib, std::uint8_t interface) {
  SearchFilter filter;
  filter.mode = OpenMode::Blocking;
  if (interface < 7) {
    char marker[8];
    std::snprintf(marker, sizeof marker, "mi_%02d", interface + 1);
    filter.marker = marker;
  }
  return CommonSearch(lib, filter);
}

int SearchDevDeGet(Library& lib, char* name, std::uint32_t capacity, std::uint16_t* vid,
                   std::uint16_t* pid) {
  SearchFilter filter = InterfaceFour(OpenMode::Async);
  filter.accept = [=](Library&, const Candidate& candidate, int&) {
    // Without room for at least the terminating zero nothing can be handed
    // over, so no candidate can be accepted.
    if (name == nullptr || capacity == 0 || vid == nullptr || pid == nullptr) return false;
    std::optional<std::string> product = candidate.set.ProductString(candidate.index);
    if (!product) return false;
    std::string_view text = CutUtf8(*product, kProductTextCapacity - 1);
    text = CutUtf8(text, capacity - 1);
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = '\0';
    *vid = candidate.vid;
    *pid = candidate.pid;
    return true;
  };
  return CommonSearch(lib, filter);
}

void CloseDevice(Library& lib) { lib.Link().Close(); }

}  // namespace iap
