// The IAP commands other than programming and verification: one frame out,
// one reply in, judged by the command's rules.
#pragma once

#include <cstdint>
#include <span>

#include "McuProgramIAP.h"
#include "core/iap_frame.h"
#include "core/library.h"

namespace iap {

// Texts the devices' boot code recognises in the identification frame.
inline constexpr char kToolIdentText[] = KEZ_TOOL_IDENT_TEXT;
inline constexpr char kCustomerIdentText[] = KEZ_CUSTOMER_IDENT_TEXT;
static_assert(sizeof(kToolIdentText) == 9 && sizeof(kCustomerIdentText) == 8,
              "identification texts are 8 and 7 characters");

// The boot code needs this long after the link opens before it reads an
// identification frame; it is paid before every identification.
inline constexpr int kIdentifyPauseMs = 800;
inline constexpr int kReplyPauseMs = 1;

// One exchange: write the frame, pause, read the reply. False on any
// transfer failure, on a reply shorter than `replyLength` (the bytes its
// judge reads), which counts as a refused transfer, and on a reply that
// answers another question than one expecting `marker` (a stray transfer,
// StrayReply); the reply is only meaningful on true.
bool Exchange(Library& lib, const Report& frame, int pauseBeforeReadMs, Report& reply,
              std::size_t replyLength, std::uint8_t marker);

// The erase pause: the device erases before it answers, 300 ms per 16 units,
// never more than 1.2 s.
int ErasePauseMs(std::uint16_t count);

int Identify(Library& lib, bool customerText);
int GetDevInfo(Library& lib, std::uint8_t selector, DeviceInfo* info);
int Erase(Library& lib, std::uint16_t address, std::uint16_t count);
int End(Library& lib);
// A command answered by a plain acknowledgement: a busy reply is a failure.
int PlainCommand(Library& lib, std::uint8_t code, std::span<const std::uint8_t> arguments);
int SetDevChr(Library& lib, std::uint8_t kind, const std::uint8_t* data, std::uint8_t length);

}  // namespace iap
