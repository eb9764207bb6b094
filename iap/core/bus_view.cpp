/*
 * Builds a snapshot of the bus, one entry for each interface the walk hands over. Describe fills
 * an entry from the step's listing data, then from the device itself: through the existing link if
 * that has the same path, otherwise by opening the interface briefly and probing whether it could
 * be claimed. Flags mark which of the ids, report lengths, port and product could be read.
 */
#include "core/bus_view.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/device_hold.h"
#include "utf8_text.h"

namespace iap {

namespace {

// Copies text into a fixed field, cut at a character's end; false when it
// did not fit whole.
template <std::size_t N>
bool CopyText(char (&field)[N], std::string_view text) {
  // N - 1 leaves room for the terminator.
  const std::string_view fitted = CutUtf8(text, N - 1);
  std::memcpy(field, fitted.data(), fitted.size());
  field[fitted.size()] = '\0';
  return fitted.size() == text.size();
}

IapExtInterface Describe(Library& lib, const WalkStep& step, bool virtualBus) {
  IapExtInterface e{};
  e.structSize = sizeof e;
  e.interfaceNumber = -1;
  if (!CopyText(e.path, step.path)) e.flags |= IAPEXT_IF_TRUNCATED;
  if (const std::optional<int> number = InterfaceNumberOf(step.path)) e.interfaceNumber = *number;
  if (step.path.find(kIapInterfaceMarker) != std::string::npos) e.flags |= IAPEXT_IF_IAP_INTERFACE;
  if (virtualBus) e.flags |= IAPEXT_IF_VIRTUAL;
  if (const std::optional<std::string> port = step.set.Port(step.index)) {
    e.flags |= IAPEXT_IF_PORT;
    if (!CopyText(e.port, *port)) e.flags |= IAPEXT_IF_TRUNCATED;
  }
  if (const std::optional<std::string> product = step.set.ProductString(step.index)) {
    e.flags |= IAPEXT_IF_PRODUCT;
    // A product cut to fit does not raise IAPEXT_IF_TRUNCATED, unlike a cut path or port.
    CopyText(e.product, PrintableUtf8(CutUtf8(*product, sizeof e.product - 1)));
  }

  auto readDevice = [&e](HidDevice& device) {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    if (device.GetAttributes(vid, pid)) {
      e.flags |= IAPEXT_IF_IDS;
      e.vendorId = vid;
      e.productId = pid;
    }
  };

  DeviceLink& link = lib.Link();
  if (link.IsOpen() && link.path == step.path) {
    // Opening it again would only find our own claim on it.
    e.flags |= IAPEXT_IF_OPENED;
    e.access = IAPEXT_ACCESS_LINKED;
    readDevice(*link.LinkHandle);
    if (link.InputReportLength != 0 || link.OutputReportLength != 0) {
      e.flags |= IAPEXT_IF_REPORTS;
      e.inputReportLength = link.InputReportLength;
      e.outputReportLength = link.OutputReportLength;
    }
  } else {
    HidBackend::OpenFailure why = HidBackend::OpenFailure::None;
    std::unique_ptr<HidDevice> device =
        step.backend.OpenExplained(step.path, OpenMode::Blocking, why);
    if (!device) {
      e.access = why == HidBackend::OpenFailure::NoPermission ? IAPEXT_ACCESS_NO_PERMISSION
                 : why == HidBackend::OpenFailure::InUse      ? IAPEXT_ACCESS_HELD
                                                              : IAPEXT_ACCESS_FAILED;
      // Without an open device the listing is the remaining source of ids. The report lengths stay
      // unknown, so such an entry never becomes a candidate.
      if (const std::optional<HidIds> ids = step.set.ListedIds(step.index)) {
        e.flags |= IAPEXT_IF_IDS;
        e.vendorId = ids->vid;
        e.productId = ids->pid;
      }
    } else {
      e.flags |= IAPEXT_IF_OPENED;
      readDevice(*device);
      std::uint32_t in = 0;
      std::uint32_t out = 0;
      if (device->GetCaps(in, out)) {
        e.flags |= IAPEXT_IF_REPORTS;
        e.inputReportLength = in;
        e.outputReportLength = out;
      }
      long holderPid = 0;
      const std::optional<std::string> port = step.set.Port(step.index);
      // The port is asked about only when the interface itself could be claimed. HeldElsewhere
      // then overwrites holderPid, so the pid reported belongs to whichever hold was found.
      HidDevice::Claim claim = device->ProbeClaim(holderPid);
      // Another program's hold covers every interface at its port.
      if (claim == HidDevice::Claim::Taken && HeldElsewhere(lib, step.backend, port, holderPid)) {
        claim = HidDevice::Claim::Held;
      }
      switch (claim) {
        case HidDevice::Claim::Taken: e.access = IAPEXT_ACCESS_OPEN; break;
        case HidDevice::Claim::Held:
          e.access = IAPEXT_ACCESS_HELD;
          e.holderPid = holderPid;
          break;
        case HidDevice::Claim::Unavailable: e.access = IAPEXT_ACCESS_FAILED; break;
      }
    }
  }
  // Access plays no part: an interface held by another program is still a candidate if its path
  // has the marker and both report lengths match.
  if ((e.flags & IAPEXT_IF_IAP_INTERFACE) && (e.flags & IAPEXT_IF_REPORTS) &&
      e.inputReportLength == kIapReportLength && e.outputReportLength == kIapReportLength) {
    e.flags |= IAPEXT_IF_CANDIDATE;
  }
  return e;
}

}  // namespace

BusView ViewBus(Library& lib) {
  BusView view;
  // The callback returns true whatever Describe found, so an interface that cannot be opened still
  // gets its entry.
  view.end = WalkInterfaces(lib, [&](const WalkStep& step) {
    view.entries.push_back(Describe(lib, step, lib.OnVirtualBus()));
    return true;
  });
  return view;
}

}  // namespace iap
