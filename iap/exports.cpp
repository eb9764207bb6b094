// The exported C interface. Every entry point catches everything: no
// exception ever reaches a C caller (an allocation that fails is a failure).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "core/bus_view.h"
#include "core/commands.h"
#include "core/device_hold.h"
#include "core/frame_trace.h"
#include "core/library.h"
#include "core/programming.h"
#include "core/search.h"

namespace {

// Serialises the call with every other export that uses the link.
template <typename F>
int Guard(F&& body) noexcept {
  // The try covers creating the library, taking the lock and running the body, so a failure in any
  // of them ends in the handler, and unwinding has released the mutex by then. std::mutex is not
  // recursive: a body must call the iap:: functions directly, never another export that takes this
  // lock, or the thread would block on itself.
  try {
    iap::Library& lib = iap::Library::Instance();
    std::lock_guard<std::mutex> lock(lib.CallMutex());
    return body(lib);
  } catch (...) {
    // Zero reads as failure only for exports whose own failure value is 0. An export whose result
    // codes give 0 another meaning must not return this value as its result.
    return 0;
  }
}

// The entry layout is part of the C contract: it only ever grows at its end.
static_assert(offsetof(IapExtInterface, holderPid) == 32);
// holderPid takes the 8 bytes from 32 to 39, so path follows with no padding between.
static_assert(offsetof(IapExtInterface, path) == 40);
// 40 + 512 + 64 + 256 = 872, a multiple of 8, so the structure needs no padding at its end.
// Changing a text capacity changes this size and breaks callers already built.
static_assert(sizeof(IapExtInterface) ==
              40 + IAPEXT_PATH_CAPACITY + IAPEXT_PORT_CAPACITY + IAPEXT_PRODUCT_CAPACITY);
// The first version's size: the smallest entry a caller may pass.
constexpr std::uint32_t kInterfaceEntrySizeV1 = sizeof(IapExtInterface);

// Only NoBus and NoSet mean that there is no list at all. Cut still leaves usable entries from
// before the break, and a walk that was stopped counts as complete, like one that finished.
int ResultOf(iap::WalkEnd end) {
  switch (end) {
    case iap::WalkEnd::NoBus: return IAPEXT_ENUM_NO_BUS;
    case iap::WalkEnd::NoSet: return IAPEXT_ENUM_FAILED;
    case iap::WalkEnd::Cut: return IAPEXT_ENUM_INCOMPLETE;
    case iap::WalkEnd::Finished:
    case iap::WalkEnd::Stopped: break;
  }
  return IAPEXT_ENUM_OK;
}

}  // namespace

extern "C" {

MCUPROGRAMIAP_API int McuProgramIAP_SearchDev(void) {
  return Guard([](iap::Library& lib) { return iap::SearchDev(lib); });
}

MCUPROGRAMIAP_API int McuProgramIAP_SearchDevEx(uint16_t vid, uint16_t pid) {
  return Guard([=](iap::Library& lib) { return iap::SearchDevEx(lib, vid, pid); });
}

MCUPROGRAMIAP_API int McuProgramIAP_SearchDevChipType(uint8_t chip, uint16_t vid, uint16_t pid) {
  return Guard([=](iap::Library& lib) { return iap::SearchDevChipType(lib, chip, vid, pid); });
}

MCUPROGRAMIAP_API int McuProgramIAP_SearchDevDe(void) {
  return Guard([](iap::Library& lib) { return iap::SearchDevDe(lib); });
}

MCUPROGRAMIAP_API int McuProgramIAP_SearchDevEnp(uint8_t interfaceIndex) {
  return Guard([=](iap::Library& lib) { return iap::SearchDevEnp(lib, interfaceIndex); });
}

// The lambda copies the pointers, not what they point to, so the search writes straight into the
// caller's variables. That works because the body has ended before Guard returns.
MCUPROGRAMIAP_API int McuProgramIAP_SearchDevDeGet(char* name, uint32_t capacity, uint16_t* vid,
                                                   uint16_t* pid) {
  return Guard(
      [=](iap::Library& lib) { return iap::SearchDevDeGet(lib, name, capacity, vid, pid); });
}

// Guard needs an int from its body; the 0 is a filler that nobody reads. An exception while
// closing is swallowed without a sign to the caller.
MCUPROGRAMIAP_API void McuProgramIAP_CloseDevice(void) {
  Guard([](iap::Library& lib) {
    iap::CloseDevice(lib);
    return 0;
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_GetFirmwareCnt(void) {
  return Guard([](iap::Library& lib) { return iap::Identify(lib, false); });
}

MCUPROGRAMIAP_API int McuProgramIAP_GetFirmwareCnt_KEZ(void) {
  return Guard([](iap::Library& lib) { return iap::Identify(lib, true); });
}

MCUPROGRAMIAP_API int McuProgramIAP_GetDevInfo(uint8_t selector, DeviceInfo* info) {
  return Guard([=](iap::Library& lib) { return iap::GetDevInfo(lib, selector, info); });
}

MCUPROGRAMIAP_API int McuProgramIAP_Erase(uint16_t address, uint16_t count) {
  return Guard([=](iap::Library& lib) { return iap::Erase(lib, address, count); });
}

MCUPROGRAMIAP_API int McuProgramIAP_End(void) {
  return Guard([](iap::Library& lib) { return iap::End(lib); });
}

MCUPROGRAMIAP_API int McuProgramIAP_Restart(void) {
  return Guard([](iap::Library& lib) { return iap::PlainCommand(lib, IAPEXT_CMD_RESTART, {}); });
}

MCUPROGRAMIAP_API int McuProgramIAP_DeleteInfo(void) {
  return Guard(
      [](iap::Library& lib) { return iap::PlainCommand(lib, IAPEXT_CMD_DELETE_INFO, {}); });
}

MCUPROGRAMIAP_API int McuProgramIAP_SetDefault(void) {
  return Guard(
      [](iap::Library& lib) { return iap::PlainCommand(lib, IAPEXT_CMD_SET_DEFAULT, {}); });
}

MCUPROGRAMIAP_API int McuProgramIAP_SetChannel(uint8_t channel) {
  return Guard([=](iap::Library& lib) {
    const std::array<std::uint8_t, 1> args{channel};
    return iap::PlainCommand(lib, IAPEXT_CMD_SET_CHANNEL, args);
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_SetPower(uint8_t power) {
  return Guard([=](iap::Library& lib) {
    const std::array<std::uint8_t, 1> args{power};
    return iap::PlainCommand(lib, IAPEXT_CMD_SET_POWER, args);
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_SetCapacitance(uint8_t capacitance) {
  return Guard([=](iap::Library& lib) {
    const std::array<std::uint8_t, 1> args{capacitance};
    return iap::PlainCommand(lib, IAPEXT_CMD_SET_CAPACITANCE, args);
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_SetVIDPID(uint16_t vid, uint16_t pid) {
  return Guard([=](iap::Library& lib) {
    // Both identifiers go low byte first: 05AC:024F becomes AC 05 4F 02.
    const std::array<std::uint8_t, 4> args{
        static_cast<std::uint8_t>(vid & 0xFF), static_cast<std::uint8_t>(vid >> 8),
        static_cast<std::uint8_t>(pid & 0xFF), static_cast<std::uint8_t>(pid >> 8)};
    return iap::PlainCommand(lib, IAPEXT_CMD_SET_VID_PID, args);
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_SetDevCHR(uint8_t kind, const uint8_t* data, uint8_t length) {
  return Guard([=](iap::Library& lib) { return iap::SetDevChr(lib, kind, data, length); });
}

MCUPROGRAMIAP_API int McuProgramIAP_Program(const uint8_t* image, uint32_t length, uint8_t format,
                                            uint16_t address) {
  // Programming and verifying differ only in the block command handed to SendImage, so equal
  // arguments run through the same path. Keep the two calls alike, or the device would compare
  // something other than what was programmed.
  return Guard([=](iap::Library& lib) {
    return iap::SendImage(lib, iap::BlockCommand::Program, image, length, format, address);
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_Verify(const uint8_t* image, uint32_t length, uint8_t format,
                                           uint16_t address) {
  return Guard([=](iap::Library& lib) {
    return iap::SendImage(lib, iap::BlockCommand::Verify, image, length, format, address);
  });
}

MCUPROGRAMIAP_API int McuProgramIAP_GetProgress(void) {
  // Read without Guard on purpose: a running command holds the call mutex to its end, so a
  // progress poll from another thread would otherwise wait until there was nothing left to watch.
  return iap::Library::Instance().ProgressCounter().load();
}

// Extensions (McuProgramIAPExt.h).

MCUPROGRAMIAP_API int IapExt_LastSearchOutcome(void) {
  // The search results are also read without the mutex, each by a load of its own. To get values
  // that belong together, read them after the search has returned and before another one starts.
  return iap::Library::Instance().LastSearchOutcome().load();
}

MCUPROGRAMIAP_API long IapExt_LastSearchHolderPid(void) {
  return iap::Library::Instance().LastSearchHolderPid().load();
}

MCUPROGRAMIAP_API int IapExt_LastSearchUnanswered(void) {
  return iap::Library::Instance().LastSearchUnanswered().load();
}

MCUPROGRAMIAP_API int IapExt_LastTransferStatus(void) {
  return iap::Library::Instance().LastTransferStatus().load();
}

MCUPROGRAMIAP_API int IapExt_TraceError(void) { return iap::TraceError(); }

MCUPROGRAMIAP_API void IapExt_RequestAbort(void) {
  // Taking the call mutex here would wait for the very command that is to be stopped.
  iap::Library::Instance().AbortRequested().store(true);
}

MCUPROGRAMIAP_API void IapExt_ClearAbort(void) {
  iap::Library::Instance().AbortRequested().store(false);
}

MCUPROGRAMIAP_API int IapExt_SetPortScope(const char* port) {
  return Guard([=](iap::Library& lib) {
    // NULL is turned into an empty string, so both forms clear the scope in the same way.
    lib.SetPortScope(port != nullptr ? port : "");
    return 1;
  });
}

MCUPROGRAMIAP_API int IapExt_SetBusDirectory(const char* directory) {
  return Guard([=](iap::Library& lib) {
    lib.SetBusDirectory(directory != nullptr ? directory : "");
    return 1;
  });
}

MCUPROGRAMIAP_API int IapExt_SetTraceFile(const char* path) {
  // Before Guard's first use of the library, which would open IAP_TRACE's file.
  iap::ForgoTraceVariable();
  return Guard([=](iap::Library&) { return iap::SwitchFrameTrace(path) ? 1 : 0; });
}

MCUPROGRAMIAP_API int IapExt_HoldDevice(const char* port, long* holderPid) {
  long pid = 0;
  // The result travels through this variable, not through Guard's return value, because Guard's 0
  // would read as IAPEXT_HOLD_TAKEN. If the body throws, the assignment never happens and FAILED
  // stands.
  int result = IAPEXT_HOLD_FAILED;
  Guard([&](iap::Library& lib) {
    result = iap::HoldDevice(lib, port, pid);
    return 0;
  });
  // Written for every outcome, so the caller's variable never keeps an old process id.
  if (holderPid != nullptr) *holderPid = pid;
  return result;
}

MCUPROGRAMIAP_API void IapExt_ReleaseDevice(void) {
  Guard([](iap::Library& lib) {
    iap::ReleaseDevice(lib);
    return 0;
  });
}

MCUPROGRAMIAP_API int IapExt_EnumerateInterfaces(IapExtInterface* entries, uint32_t entrySize,
                                                 uint32_t capacity, uint32_t* count) {
  if (count == nullptr) return IAPEXT_ENUM_BAD_ARGUMENT;
  // The lower bound on entrySize keeps the copy below inside each entry. With capacity 0 neither
  // entries nor entrySize is looked at, which allows a call that only counts.
  if (capacity != 0 && (entries == nullptr || entrySize < kInterfaceEntrySizeV1))
    return IAPEXT_ENUM_BAD_ARGUMENT;
  *count = 0;
  try {
    // The view is a local snapshot that outlives the lock: only the walk is serialised, and the
    // caller's memory is filled after the mutex is free. Guard does not fit here, as its 0 would
    // mean IAPEXT_ENUM_OK.
    iap::BusView view;
    {
      iap::Library& lib = iap::Library::Instance();
      std::lock_guard<std::mutex> lock(lib.CallMutex());
      view = iap::ViewBus(lib);
    }
    const int result = ResultOf(view.end);
    // Leaves *count at the 0 set above. An incomplete walk goes on, since its entries are still
    // delivered.
    if (result == IAPEXT_ENUM_NO_BUS || result == IAPEXT_ENUM_FAILED) return result;
    const auto present =
        static_cast<std::uint32_t>(std::min<std::size_t>(view.entries.size(), UINT32_MAX));
    const std::uint32_t filled = std::min(present, capacity);
    // The stride is the caller's entrySize, not this library's structure size, hence the byte
    // pointer. With an entrySize of 880 the second entry starts at byte 880, and the last 8 bytes
    // of each stay zero.
    auto* out = reinterpret_cast<unsigned char*>(entries);
    for (std::uint32_t i = 0; i < filled; ++i) {
      unsigned char* entry = out + static_cast<std::size_t>(i) * entrySize;
      // A caller built against a later header gets the fields it shares
      // with this library and zeroes beyond them.
      std::memset(entry, 0, entrySize);
      std::memcpy(entry, &view.entries[i], sizeof(IapExtInterface));
    }
    *count = present;
    // With 5 interfaces and capacity 3, three entries are filled, *count is 5 and the result is
    // MORE. MORE takes precedence over INCOMPLETE, so a cut walk shows only once the array is
    // large enough.
    return present > capacity ? IAPEXT_ENUM_MORE : result;
  } catch (...) {
    return IAPEXT_ENUM_FAILED;
  }
}

MCUPROGRAMIAP_API int IapExt_OtherOpeners(const char* path, int64_t* pids, uint32_t capacity,
                                          uint32_t* count) {
  if (path == nullptr || count == nullptr || (capacity != 0 && pids == nullptr)) {
    return IAPEXT_OPENERS_BAD_ARGUMENT;
  }
  *count = 0;
  try {
    std::vector<std::int64_t> found;
    {
      iap::Library& lib = iap::Library::Instance();
      std::lock_guard<std::mutex> lock(lib.CallMutex());
      iap::HidBackend* backend = lib.Backend();
      if (backend == nullptr) {
        // A missing backend has two causes, told apart here: an unusable bus directory, or a
        // system that offers no answer.
        return lib.BusUnusable() ? IAPEXT_OPENERS_NO_BUS : IAPEXT_OPENERS_CANNOT_TELL;
      }
      // The early returns leave *count at 0 and release the mutex on the way out.
      switch (backend->OtherOpeners(path, found)) {
        case iap::HidBackend::Openers::Known: break;
        case iap::HidBackend::Openers::NotFound: return IAPEXT_OPENERS_NOT_FOUND;
        case iap::HidBackend::Openers::CannotTell: return IAPEXT_OPENERS_CANNOT_TELL;
      }
    }
    const auto present =
        static_cast<std::uint32_t>(std::min<std::size_t>(found.size(), UINT32_MAX));
    // With capacity 0 nothing is copied, so pids may be NULL.
    std::copy_n(found.begin(), std::min(present, capacity), pids);
    *count = present;
    return present > capacity ? IAPEXT_OPENERS_MORE : IAPEXT_OPENERS_OK;
  } catch (...) {
    // A failure must not come out as 0: that is IAPEXT_OPENERS_OK, and with *count at 0 it would
    // claim that no other process has the interface open.
    return IAPEXT_OPENERS_CANNOT_TELL;
  }
}

}  // extern "C"
