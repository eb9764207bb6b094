/*
 * Builds the rules text as a chain of jumps: removals and events outside hidraw go to the end
 * label, a matching identifier pair goes to the device label, and the tag is given there.
 */
#include "udev_rules.h"

#include <cstdio>

namespace kez {

std::string MakeUdevRules(std::uint16_t primaryVid, std::uint16_t primaryPid,
                          std::uint16_t secondaryVid, std::uint16_t secondaryPid) {
  std::string text =
      "# KEZ_IAPTool: the logged-in user may open the IAP interface (USB interface 4)\n"
      "# of the keyboard and its receiver, so that upgrades run without root.\n"
      "# Generated from the package description. The name sorts before\n"
      "# 73-seat-late.rules, which turns the uaccess tag into the user's access.\n"
      "ACTION==\"remove\", GOTO=\"kez_iaptool_end\"\n"
      "SUBSYSTEM!=\"hidraw\", GOTO=\"kez_iaptool_end\"\n"
      "KERNEL!=\"hidraw*\", GOTO=\"kez_iaptool_end\"\n";
  const std::uint16_t pairs[2][2] = {{primaryVid, primaryPid}, {secondaryVid, secondaryPid}};
  for (int i = 0; i < 2; ++i) {
    const auto [vid, pid] = pairs[i];
    // Both halves must be zero to skip a pair; 0000:5a01 still gets its line.
    if (vid == 0 && pid == 0) continue;
    if (i == 1 && vid == primaryVid && pid == primaryPid) continue;
    char line[128];
    // sysfs writes idVendor and idProduct as four lower-case hex digits.
    std::snprintf(
        line, sizeof line,
        "ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", GOTO=\"kez_iaptool_device\"\n", vid,
        pid);
    text += line;
  }
  // Events that matched no pair leave here. The interface test needs its own rule: ATTRS matches
  // within one rule must hold on a single parent device, and the identifiers sit on the USB
  // device, the number on its interface.
  text +=
      "GOTO=\"kez_iaptool_end\"\n"
      "LABEL=\"kez_iaptool_device\"\n"
      "# Only the interface that carries the IAP reports: the keyboard's own\n"
      "# interfaces (its keystrokes) stay closed to other programs.\n"
      "ATTRS{bInterfaceNumber}==\"04\", TAG+=\"uaccess\"\n"
      "LABEL=\"kez_iaptool_end\"\n";
  return text;
}

}  // namespace kez
