// A scripted stand-in for the Win32 table: HID interfaces, a device tree, USB
// hubs with string descriptors, and overlapped transfers whose outcome each
// test scripts. It records what the backend asked for and flags misuse: a
// transfer's event or handle released while the transfer is under way, a
// wait for a request nobody cancelled, handles left open.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "windows/win32_api.h"

namespace iap::win::testing {

// HidD_GetHidGuid hands this value out and SetupDiGetClassDevsA compares against it, so
// enumeration works only if the backend passes on the GUID it was given.
inline constexpr GUID kFakeHidClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// Any class GUID other than this one and the HID one makes SetupDiGetClassDevsA fail with
// ERROR_INVALID_PARAMETER.
inline constexpr GUID kFakeHubClass = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

// How one transfer goes.
struct FakeTransfer {
  // Issue settles the first two kinds on the spot. The other five enter pending_ and fail with
  // ERROR_IO_PENDING; WaitForSingleObject or GetOverlappedResult then decides how they end.
  enum class Kind {
    DoneAtOnce,     // WriteFile/ReadFile return TRUE
    RefusedAtOnce,  // return FALSE with `error`
    DoneInTime,     // pending, completes within the wait
    FailsInTime,    // pending, completes within the wait with `error` (device gone)
    Silent,         // pending until cancelled, then aborted
    DoneOnCancel,   // pending past the wait, completes in the race with the cancel
    WaitBreaks,     // pending, the wait itself fails; aborted when cancelled
  };
  // A transfer nobody scripted hangs until it is cancelled, so a forgotten script shows up as a
  // timeout and not as a success.
  Kind kind = Kind::Silent;
  // Matters for RefusedAtOnce and FailsInTime. An aborted transfer ends with
  // ERROR_OPERATION_ABORTED whatever stands here.
  DWORD error = 0;
  std::vector<std::uint8_t> reply;  // what a read receives
};

struct FakeHid {
  std::string path;
  // Returned as DevInst by the detail call, and from there the key into parents, deviceIds and the
  // location maps.
  DEVINST node = 0;
  // Strikes only the call that brings a large enough buffer; the size query before it still
  // answers normally.
  bool detailFails = false;
  DWORD openError = 0;  // non-zero: CreateFileA fails with it
  // Another program's open handle and the sharing it allows (none: not open
  // elsewhere); an open it does not share fails with ERROR_SHARING_VIOLATION.
  std::optional<DWORD> openElsewhereSharing;
  bool attributesFail = false;
  USHORT vid = 0;
  USHORT pid = 0;
  bool preparsedFails = false;
  bool capsFail = false;
  // Only HidP_GetCaps reports these lengths. Transfers are not checked against them.
  USHORT inputLength = 65;
  USHORT outputLength = 65;
  std::deque<FakeTransfer> transfers;  // taken one per WriteFile/ReadFile; Silent when empty
  // Filled before the outcome is decided, so refused and timed-out writes appear here too.
  std::vector<std::vector<std::uint8_t>> written;
};

struct FakeHub {
  std::string path;
  DEVINST node = 0;
  bool openFails = false;
  // port -> (iManufacturer, iProduct, iSerialNumber)
  std::map<DWORD, std::array<std::uint8_t, 3>> ports;
  // (port, index, language) -> string descriptor bytes as the device sends them
  std::map<std::tuple<DWORD, std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> strings;
};

// A string descriptor: length, type 3, UTF-16LE units.
inline std::vector<std::uint8_t> StringDescriptor(const std::u16string& text) {
  // The length byte counts its own two header bytes: "Maker" has 5 units, which gives 2 + 10 = 12.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (const char16_t unit : text) {
    // Low byte first: U+5382 goes out as 0x82, 0x53.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// Shares the layout of a string descriptor, with language identifiers in place of the text units.
// Two identifiers give a length byte of 6. The device's list belongs under index 0, language 0 in
// FakeHub::strings.
inline std::vector<std::uint8_t> LanguageList(std::initializer_list<std::uint16_t> ids) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * ids.size()), 3};
  for (const std::uint16_t id : ids) {
    bytes.push_back(static_cast<std::uint8_t>(id & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(id >> 8));
  }
  return bytes;
}

// Tests fill the script fields, run the backend against the overrides, then read the records. Each
// object handed out is a number in handles_ with its kind and an index into hids or hubs. A
// transfer goes from WriteFile or ReadFile through Issue into pending_ and leaves it only when
// GetOverlappedResult collects it. Misuse does not stop the run: it is added to violations, which
// the test must check at the end.
class FakeWin32 final : public Win32Api {
 public:
  // ---- the script ----
  std::vector<FakeHid> hids;
  std::vector<FakeHub> hubs;
  // Affects the HID class only; the hub set can still be opened.
  bool classDevsFail = false;
  // Only this index fails. Later ones still answer, which lets a test tell an error from the end
  // of the list.
  std::optional<DWORD> enumeratorErrorAt;  // index at which the HID enumerator fails
  bool eventsFail = false;
  bool registrationFails = false;
  // Maps child to parent. A node without an entry ends the climb with CR_NO_SUCH_DEVNODE.
  std::map<DEVINST, DEVINST> parents;
  std::map<DEVINST, std::string> locationInformation;
  // Store the plain text of a single path; the terminating zeros are added when the property is
  // read.
  std::map<DEVINST, std::string> locationPaths;
  std::map<DEVINST, std::string> deviceIds;
  // For these names CreateMutexA succeeds with ERROR_ALREADY_EXISTS and OpenMutexA succeeds.
  std::set<std::string> mutexesOfOtherPrograms;
  std::set<std::string> mutexesOfOtherUsers;  // exist, but this process may not open them

  // ---- what happened ----
  std::vector<std::string> calls;  // transfer-related calls in order
  std::vector<DWORD> waits;
  std::vector<std::string> violations;
  // (index, language) of each descriptor request, noted before the lookup, so requests the device
  // does not answer count as well.
  std::vector<std::tuple<std::uint8_t, std::uint16_t>> descriptorRequests;
  struct OpenCall {
    std::string name;
    DWORD access, share, disposition, flags;
  };
  // Every CreateFileA attempt in order, including those that fail, so a retry with other sharing
  // is visible.
  std::vector<OpenCall> opens;
  struct Registration {
    HANDLE recipient;
    DWORD deviceType;
    GUID classGuid;
    DWORD flags;
  };
  std::vector<Registration> registrations;
  int unregistrations = 0;
  // Goes up only when HidD_GetPreparsedData succeeds and down with each free, so a balanced caller
  // ends at 0.
  int preparsedOutstanding = 0;

  // Counts every kind of handle, including device information sets, mutexes and notifications.
  std::size_t OpenHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
  }
  // A transfer that has completed but whose result was not collected still counts.
  std::size_t Outstanding() const { return pending_.size(); }
  std::size_t CountCalls(const std::string& name) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }

  // ---- the table ----
  DWORD GetLastError() override { return lastError_; }

  HDEVINFO SetupDiGetClassDevsA(const GUID* cls, PCSTR, HWND, DWORD flags) override {
    // A wrong request is noted but still served, so the test goes on and fails through violations.
    if ((flags & (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) !=
        (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
      violations.push_back("class devices asked without DIGCF_PRESENT | DIGCF_DEVICEINTERFACE");
    }
    if (IsEqualGUID(*cls, kFakeHidClass)) {
      if (classDevsFail) return Fail<HDEVINFO>(INVALID_HANDLE_VALUE, ERROR_GEN_FAILURE);
      return NewHandle(Kind::HidSet, 0);
    }
    if (IsEqualGUID(*cls, kFakeHubClass)) return NewHandle(Kind::HubSet, 0);
    return Fail<HDEVINFO>(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
  }

  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) override {
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
      violations.push_back("interface data size");
    const Kind kind = KindOf(set);
    // An empty optional compares unequal to every index, so no extra check is needed.
    if (kind == Kind::HidSet && enumeratorErrorAt == index)
      return Fail<BOOL>(FALSE, ERROR_GEN_FAILURE);
    const std::size_t count = kind == Kind::HidSet ? hids.size() : hubs.size();
    if (index >= count) return Fail<BOOL>(FALSE, ERROR_NO_MORE_ITEMS);
    // Leaves a one-based mark in the caller's record, from which the detail call finds the entry
    // again: index 0 is stored as 1.
    data->Reserved = index + 1;
    return TRUE;
  }

  // Serves the usual two calls: one with no buffer to learn the size, then one with a buffer of
  // that size. The data record must come from SetupDiEnumDeviceInterfaces on the same set, since
  // Reserved carries the index.
  BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                        PDWORD required, PSP_DEVINFO_DATA info) override {
    const std::size_t index = data->Reserved - 1;
    const bool hid = KindOf(set) == Kind::HidSet;
    const std::string& path = hid ? hids.at(index).path : hubs.at(index).path;
    const DWORD needed = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the size check, because the caller learns the size from the very call that
    // fails with ERROR_INSUFFICIENT_BUFFER.
    if (required != nullptr) *required = needed;
    if (detail == nullptr || size < needed) return Fail<BOOL>(FALSE, ERROR_INSUFFICIENT_BUFFER);
    if (hid && hids[index].detailFails) return Fail<BOOL>(FALSE, ERROR_GEN_FAILURE);
    // cbSize must hold the size of the fixed structure, not that of the allocated buffer.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
      violations.push_back("detail size");
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    if (info != nullptr) {
      if (info->cbSize != sizeof(SP_DEVINFO_DATA)) violations.push_back("devinfo size");
      info->DevInst = hid ? hids[index].node : hubs[index].node;
    }
    return TRUE;
  }

  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override { return Release(set) ? TRUE : FALSE; }

  void HidD_GetHidGuid(GUID* guid) override { *guid = kFakeHidClass; }

  BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) override {
    FakeHid& hid = HidOf(device);
    if (attributes->Size != sizeof(HIDD_ATTRIBUTES)) violations.push_back("attributes size");
    if (hid.attributesFail) return FALSE;
    attributes->VendorID = hid.vid;
    attributes->ProductID = hid.pid;
    return TRUE;
  }

  // The opaque data is the address of the FakeHid itself, which HidP_GetCaps casts back. It
  // therefore answers with the script as it stands at that moment.
  BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) override {
    FakeHid& hid = HidOf(device);
    if (hid.preparsedFails) return FALSE;
    ++preparsedOutstanding;
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(&hid);
    return TRUE;
  }

  NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) override {
    const auto* hid = reinterpret_cast<const FakeHid*>(data);
    if (hid->capsFail) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    caps->InputReportByteLength = hid->inputLength;
    caps->OutputReportByteLength = hid->outputLength;
    return HIDP_STATUS_SUCCESS;
  }

  BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA) override {
    --preparsedOutstanding;
    return TRUE;
  }

  // Looks for the name among the HID interfaces, then among the hubs, comparing it exactly, case
  // included. A scripted openError wins over the sharing check.
  HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                     DWORD disposition, DWORD flags, HANDLE) override {
    opens.push_back({name, access, share, disposition, flags});
    for (std::size_t i = 0; i < hids.size(); ++i) {
      if (hids[i].path != name) continue;
      if (hids[i].openError != 0) return Fail<HANDLE>(INVALID_HANDLE_VALUE, hids[i].openError);
      // Either side refusing to share the access the other asked for refuses the open.
      constexpr DWORD kBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;
      // Turns the access asked for into the sharing it needs from the other handle: GENERIC_READ |
      // GENERIC_WRITE becomes FILE_SHARE_READ | FILE_SHARE_WRITE.
      const DWORD wants = (access & GENERIC_READ ? FILE_SHARE_READ : 0) |
                          (access & GENERIC_WRITE ? FILE_SHARE_WRITE : 0);
      // The other handle is taken to have both read and write access, so the caller must share
      // both. With both shared elsewhere, an open with share 0 is refused and one with both flags
      // succeeds; with only FILE_SHARE_READ elsewhere, a read-write open fails either way.
      if (const auto& other = hids[i].openElsewhereSharing;
          other && ((*other & wants) != wants || (share & kBoth) != kBoth)) {
        return Fail<HANDLE>(INVALID_HANDLE_VALUE, ERROR_SHARING_VIOLATION);
      }
      return NewHandle(Kind::Hid, i);
    }
    for (std::size_t i = 0; i < hubs.size(); ++i) {
      if (hubs[i].path != name) continue;
      if (hubs[i].openFails) return Fail<HANDLE>(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
      return NewHandle(Kind::Hub, i);
    }
    return Fail<HANDLE>(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
  }

  // The misuse checks run before the handle is released, while its kind is still known.
  BOOL CloseHandle(HANDLE handle) override {
    const auto kind = KindOf(handle);
    if (kind == Kind::Event) {
      calls.push_back("CloseEvent");
      // An entry stays in pending_ until its result is collected, so closing the event after a
      // timeout without cancelling and awaiting is caught here.
      for (const auto& [overlapped, transfer] : pending_) {
        if (transfer.event == handle)
          violations.push_back("event released while its transfer was under way");
      }
    }
    if (kind == Kind::Hid) {
      for (const auto& [overlapped, transfer] : pending_) {
        if (transfer.file == handle)
          violations.push_back("device closed while a transfer was under way");
      }
    }
    if (kind == Kind::Mutex) {
      // The lock must end with this block: Release takes the same mutex, which is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string name = mutexNames_[handle];
      // The name vanishes with its last handle, as a system mutex does; the next CreateMutexA of
      // it then reports a new object.
      if (--mutexRefs_[name] == 0) mutexRefs_.erase(name);
      mutexNames_.erase(handle);
    }
    return Release(handle) ? TRUE : FALSE;
  }

  BOOL WriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD moved,
                 LPOVERLAPPED overlapped) override {
    calls.push_back("WriteFile");
    FakeHid& hid = HidOf(file);
    // Copies the bytes at once, so the record does not depend on how long the caller keeps its
    // buffer.
    hid.written.emplace_back(static_cast<const std::uint8_t*>(data),
                             static_cast<const std::uint8_t*>(data) + length);
    // The null buffer tells Complete that there is no reply to deliver.
    return Issue(file, hid, nullptr, length, moved, overlapped);
  }

  BOOL ReadFile(HANDLE file, LPVOID data, DWORD length, LPDWORD moved,
                LPOVERLAPPED overlapped) override {
    calls.push_back("ReadFile");
    return Issue(file, HidOf(file), static_cast<std::uint8_t*>(data), length, moved, overlapped);
  }

  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, LPDWORD returned, LPOVERLAPPED) override {
    FakeHub& hub = hubs.at(IndexOf(device, Kind::Hub));
    auto* bytes = static_cast<std::uint8_t*>(out);
    DWORD port = 0;
    // Both records begin with the port number in four bytes.
    std::memcpy(&port, in, 4);
    if (code == 0x220448) {
      if (inSize != 365 || outSize != 365 || in != out)
        violations.push_back("connection information record");
      const auto it = hub.ports.find(port);
      if (it == hub.ports.end()) return Fail<BOOL>(FALSE, ERROR_GEN_FAILURE);
      // The device descriptor follows the port number. Its three string indexes stand side by side
      // from offset 14, which is byte 18 of the record.
      std::memcpy(bytes + 4 + 14, it->second.data(), 3);
      *returned = 365;
      return TRUE;
    }
    if (code == 0x220410) {
      // 267 is 4 bytes of port, 8 of setup packet and 255 of room for the descriptor.
      if (inSize != 267 || outSize != 267 || in != out)
        violations.push_back("descriptor request record");
      std::uint16_t value = 0, language = 0, length = 0;
      std::memcpy(&value, bytes + 6, 2);
      std::memcpy(&language, bytes + 8, 2);
      std::memcpy(&length, bytes + 10, 2);
      // The high byte of the value is the descriptor type and the low byte the string index:
      // 0x0302 asks for string 2.
      if ((value >> 8) != 3 || length != 255 || bytes[4] != 0 || bytes[5] != 0)
        violations.push_back("setup packet");
      const auto index = static_cast<std::uint8_t>(value & 0xFF);
      descriptorRequests.emplace_back(index, language);
      const auto it = hub.strings.find({port, index, language});
      if (it == hub.strings.end()) return Fail<BOOL>(FALSE, ERROR_GEN_FAILURE);
      // The descriptor follows the 12 header bytes, and the returned count includes them: the 12
      // bytes of "Maker" give 24.
      std::memcpy(bytes + 12, it->second.data(), it->second.size());
      *returned = static_cast<DWORD>(12 + it->second.size());
      return TRUE;
    }
    return Fail<BOOL>(FALSE, ERROR_INVALID_FUNCTION);
  }

  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL, LPCSTR name) override {
    calls.push_back("CreateEvent");
    // An auto-reset event would be cleared by the first wait it satisfies, and a name could make
    // two transfers share one event.
    if (!manualReset || name != nullptr)
      violations.push_back("transfer event not a nameless manual-reset event");
    if (eventsFail) return Fail<HANDLE>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    return NewHandle(Kind::Event, 0);
  }

  // No time passes here; the script of the transfer that owns the event decides the answer at
  // once. The transfer stays in pending_ in every case, so the caller still has to collect its
  // result.
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
    calls.push_back("Wait");
    waits.push_back(milliseconds);
    for (auto& [overlapped, transfer] : pending_) {
      if (transfer.event != handle) continue;
      switch (transfer.script.kind) {
        case FakeTransfer::Kind::DoneInTime: Complete(transfer, true); return WAIT_OBJECT_0;
        case FakeTransfer::Kind::FailsInTime: Complete(transfer, false); return WAIT_OBJECT_0;
        // The transfer is still under way after this, so the caller must cancel and await it as
        // after a timeout.
        case FakeTransfer::Kind::WaitBreaks: return Fail<DWORD>(WAIT_FAILED, ERROR_INVALID_HANDLE);
        default: return WAIT_TIMEOUT;
      }
    }
    violations.push_back("wait on an event without a transfer");
    return WAIT_FAILED;
  }

  // Only marks the file's transfers. As with the real call, cancelling does not end a request; the
  // caller must still wait for its result.
  BOOL CancelIo(HANDLE file) override {
    calls.push_back("CancelIo");
    for (auto& [overlapped, transfer] : pending_) {
      if (transfer.file == file) transfer.cancelled = true;
    }
    return TRUE;
  }

  // The only place where a transfer leaves pending_. A completed one is collected directly, a
  // cancelled one is completed here first, and an unfinished one without `wait` stays with
  // ERROR_IO_INCOMPLETE.
  BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD transferred,
                           BOOL wait) override {
    calls.push_back(wait ? "GetOverlappedResult(wait)" : "GetOverlappedResult");
    const auto it = pending_.find(overlapped);
    if (it == pending_.end()) {
      violations.push_back("result of an unknown request");
      return FALSE;
    }
    Pending& transfer = it->second;
    if (!transfer.completed) {
      if (!wait) return Fail<BOOL>(FALSE, ERROR_IO_INCOMPLETE);
      // The real call would block here for good; returning an error lets the test finish and
      // report the violation.
      if (!transfer.cancelled) {
        violations.push_back("waited without end for a request nobody cancelled");
        return Fail<BOOL>(FALSE, ERROR_INVALID_PARAMETER);
      }
      // DoneOnCancel ends as a success with its reply delivered, although the cancel was already
      // asked for.
      Complete(transfer, transfer.script.kind == FakeTransfer::Kind::DoneOnCancel);
      if (transfer.script.kind != FakeTransfer::Kind::DoneOnCancel)
        transfer.error = ERROR_OPERATION_ABORTED;
    }
    // Copied out first, because `transfer` refers into the entry erased below.
    const bool ok = transfer.ok;
    const DWORD error = transfer.error;
    *transferred = ok ? transfer.length : 0;
    pending_.erase(it);
    return ok ? TRUE : Fail<BOOL>(FALSE, error);
  }

  HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) override {
    if (initialOwner) violations.push_back("claim mutex taken as owner");
    std::lock_guard<std::mutex> lock(mutex_);
    if (mutexesOfOtherUsers.count(name) != 0) {
      lastError_ = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    // A name exists if another program is scripted to have it or if a handle made through this
    // table is still open.
    const bool exists = mutexesOfOtherPrograms.count(name) != 0 || mutexRefs_.count(name) != 0;
    ++mutexRefs_[name];
    HANDLE handle = NewHandleLocked(Kind::Mutex, 0);
    mutexNames_[handle] = name;
    // An existing mutex still yields a handle, so the caller can tell only from GetLastError and
    // has to close the handle it does not want.
    lastError_ = exists ? ERROR_ALREADY_EXISTS : 0;
    return handle;
  }

  // Never creates a name, but a successful open adds a reference that keeps the name alive until
  // the handle is closed.
  HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mutexesOfOtherUsers.count(name) != 0) {
      lastError_ = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    if (mutexesOfOtherPrograms.count(name) == 0 && mutexRefs_.count(name) == 0) {
      lastError_ = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    ++mutexRefs_[name];
    HANDLE handle = NewHandleLocked(Kind::Mutex, 0);
    mutexNames_[handle] = name;
    lastError_ = 0;
    return handle;
  }

  CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG) override {
    const auto it = parents.find(node);
    if (it == parents.end()) return CR_NO_SUCH_DEVNODE;
    *parent = it->second;
    return CR_SUCCESS;
  }

  CONFIGRET CM_Get_Device_IDA(DEVINST node, PCHAR buffer, ULONG length, ULONG) override {
    const auto it = deviceIds.find(node);
    if (it == deviceIds.end()) return CR_NO_SUCH_DEVNODE;
    if (it->second.size() + 1 > length) return CR_BUFFER_SMALL;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return CR_SUCCESS;
  }

  CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG, PVOID buffer,
                                              PULONG length, ULONG) override {
    // A property other than these two reads from the empty map and so ends in CR_NO_SUCH_VALUE.
    const auto& values = property == CM_DRP_LOCATION_INFORMATION ? locationInformation
                         : property == CM_DRP_LOCATION_PATHS     ? locationPaths
                                                                 : empty_;
    const auto it = values.find(node);
    if (it == values.end()) return CR_NO_SUCH_VALUE;
    // Location paths are a multi-string: one more zero at the end.
    const std::size_t size = it->second.size() + (property == CM_DRP_LOCATION_PATHS ? 2 : 1);
    if (size > *length) return CR_BUFFER_SMALL;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, it->second.data(), it->second.size());
    *length = static_cast<ULONG>(size);
    return CR_SUCCESS;
  }

  HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) override {
    const auto* broadcast = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
    {
      // The lock is dropped before NewHandle, which takes it again.
      std::lock_guard<std::mutex> lock(mutex_);
      registrations.push_back(
          {recipient, broadcast->dbcc_devicetype, broadcast->dbcc_classguid, flags});
    }
    if (registrationFails) return nullptr;
    return static_cast<HDEVNOTIFY>(NewHandle(Kind::Notification, 0));
  }

  BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) override {
    ++unregistrations;
    return Release(notification) ? TRUE : FALSE;
  }

 private:
  enum class Kind { HidSet, HubSet, Hid, Hub, Event, Mutex, Notification };

  // Keyed in pending_ by the address of the caller's OVERLAPPED. It holds a copy of the script,
  // since the original has left the queue.
  struct Pending {
    HANDLE file;
    HANDLE event;
    FakeHid* hid;
    std::uint8_t* buffer;
    DWORD length;
    FakeTransfer script;
    bool cancelled = false;
    bool completed = false;
    bool ok = false;
    DWORD error = 0;
  };

  template <typename T>
  T Fail(T value, DWORD error) {
    lastError_ = error;
    return value;
  }

  HANDLE NewHandle(Kind kind, std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return NewHandleLocked(kind, index);
  }

  // For callers that already hold mutex_; NewHandle would deadlock there.
  HANDLE NewHandleLocked(Kind kind, std::size_t index) {
    // Yields 0x10000, 0x10010, 0x10020 and so on. A value is not handed out twice, so a stale
    // handle is recognised instead of hitting a newer object.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x10000 + 16 * next_++));
    handles_[handle] = {kind, index};
    return handle;
  }

  bool Release(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles_.erase(handle) == 0) {
      violations.push_back("released an unknown or already released handle");
      return false;
    }
    return true;
  }

  Kind KindOf(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) {
      violations.push_back("used an unknown handle");
      // No caller tests for this kind, so an unknown handle is not treated as an event, device or
      // mutex.
      return Kind::Notification;
    }
    return it->second.first;
  }

  // On a mismatch the call goes on with entry 0 after noting the violation.
  std::size_t IndexOf(HANDLE handle, Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.first != kind) {
      violations.push_back("handle of the wrong kind");
      return 0;
    }
    return it->second.second;
  }

  FakeHid& HidOf(HANDLE handle) { return hids.at(IndexOf(handle, Kind::Hid)); }

  // The HID class moves whole reports: a request that completes moves `length` bytes.
  BOOL Issue(HANDLE file, FakeHid& hid, std::uint8_t* buffer, DWORD length, LPDWORD moved,
             LPOVERLAPPED overlapped) {
    if (overlapped == nullptr || KindOf(overlapped->hEvent) != Kind::Event) {
      violations.push_back("transfer without an event");
    }
    FakeTransfer script;
    // One script is taken per transfer, whether it succeeds, fails or hangs.
    if (!hid.transfers.empty()) {
      script = hid.transfers.front();
      hid.transfers.pop_front();
    }
    Pending transfer{file, overlapped->hEvent, &hid, buffer, length, script};
    switch (script.kind) {
      case FakeTransfer::Kind::DoneAtOnce:
        Complete(transfer, true);
        if (moved != nullptr) *moved = length;
        return TRUE;
      case FakeTransfer::Kind::RefusedAtOnce: return Fail<BOOL>(FALSE, script.error);
      default:
        // The same OVERLAPPED may serve again only after its previous result was collected.
        if (pending_.count(overlapped) != 0)
          violations.push_back("request record reused while under way");
        pending_[overlapped] = transfer;
        // ERROR_IO_PENDING is the one failure that means the transfer is under way and still uses
        // the buffer.
        return Fail<BOOL>(FALSE, ERROR_IO_PENDING);
    }
  }

  void Complete(Pending& transfer, bool ok) {
    transfer.completed = true;
    transfer.ok = ok;
    transfer.error = ok ? 0 : transfer.script.error;
    if (ok && transfer.buffer != nullptr) {
      // A short reply leaves the rest of the buffer as it was, though the full length is reported
      // as moved.
      std::memcpy(transfer.buffer, transfer.script.reply.data(),
                  std::min<std::size_t>(transfer.length, transfer.script.reply.size()));
    }
  }

  mutable std::mutex mutex_;  // handles and claims: the notice thread uses the table too
  DWORD lastError_ = 0;
  std::size_t next_ = 0;
  std::map<HANDLE, std::pair<Kind, std::size_t>> handles_;
  std::map<LPOVERLAPPED, Pending> pending_;
  // Open handles per mutex name. An entry is erased at 0, because its mere presence means that the
  // name exists.
  std::map<std::string, int> mutexRefs_;
  std::map<HANDLE, std::string> mutexNames_;
  std::map<DEVINST, std::string> empty_;
};

}  // namespace iap::win::testing
