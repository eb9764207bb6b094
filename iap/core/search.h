// The searches that establish the device link: walk the present HID
// interfaces, hold each candidate in the link while it is examined, keep the
// first that passes the variant's filter.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace iap {

int SearchDev(Library& lib);
int SearchDevEx(Library& lib, std::uint16_t vid, std::uint16_t pid);
int SearchDevChipType(Library& lib, std::uint8_t chip, std::uint16_t vid, std::uint16_t pid);
int SearchDevDe(Library& lib);
int SearchDevEnp(Library& lib, std::uint8_t interface);
int SearchDevDeGet(Library& lib, char* name, std::uint32_t capacity, std::uint16_t* vid,
                   std::uint16_t* pid);
void CloseDevice(Library& lib);

}  // namespace iap
