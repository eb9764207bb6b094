// Bringing the package (resource 151) and the keyboard slots (152, 153) into
// the process's ImageBuffer. Each returns what happened; the caller decides
// how to tell the user (a window box, a JSON line, nothing).
#pragma once

#include <cstdint>
#include <optional>

#include "package_header.h"
#include "package_state.h"
#include "resources.h"
#include "user_texts.h"

namespace kez {

enum class LoadRefusal {
  None,
  OutOfMemory,  // the buffers could not be had
  Rejected,     // missing, too long, bad Magic, or (for the check) cut short
};

struct PackageLoad {
  LoadRefusal refusal = LoadRefusal::None;
  // The refusal's text, in the language in force when the load began.
  UserMessage message;
  // True when the package itself was read: state took over its language,
  // targets and settings, which are repeated here.
  bool packageRead = false;
  bool chinese = true;  // the package's language (packageRead)
  std::uint8_t targets = 0;
  PackageSettings settings;

  bool Ok() const { return refusal == LoadRefusal::None; }
};

// How much of a resource a load brings into ImageBuffer.
enum class LoadExtent {
  // All 2,097,152 bytes, the padding after the image too.
  Whole,
  // The header and the ImageLength bytes it claims, exactly as a whole load
  // leaves them; the rest of ImageBuffer is zeroed. Nothing reads the padding,
  // so an upgrade need not copy, unscramble or even fault in the resource's
  // 2 MiB for each target. A resource that a whole load refuses, or whose
  // header claims more than the buffer holds, is loaded whole, so that
  // ImageBuffer then holds what it always held.
  ImageOnly,
};

// Unscrambles resource 151 into state.ImageBuffer and, when its Magic matches,
// takes over the Language byte, the target flags (only ever set, never
// cleared) and the settings from offset 13 on.
// A missing resource, or one longer than 2,097,152 bytes, is refused like a
// bad Magic; then nothing in `state` changes, ImageBuffer included.
PackageLoad LoadPackage(PackageState& state, const ResourceProvider& resources,
                        LoadExtent extent = LoadExtent::Whole);

// Unscrambles slot resource 152 (slot 0) or 153 (any other slot) into
// state.ImageBuffer. Touches nothing else in `state`.
PackageLoad LoadKeyboardImage(PackageState& state, const ResourceProvider& resources, int slot,
                              LoadExtent extent = LoadExtent::Whole);

// The unscrambled header of resource `id` when a load would accept it
// (present, at most 2,097,152 bytes, its Magic right); only its first 61
// bytes are read. For those who need the package's settings, not its image.
std::optional<PackageHeader> PeekHeader(const ResourceProvider& resources, int id);

// Whether resource `id`, just loaded into state.ImageBuffer, holds every
// byte of the image its header claims. A resource cut short still loads (its
// missing tail unscrambles from zeros into the key's pattern), and a flat
// image would then be written with that pattern in place of its end. Ok when
// it is whole (or ImageBuffer holds no header to judge it by, or one whose
// length is past the buffer, which the upgrade refuses itself); otherwise
// Rejected with the text a bad Magic gets for that id.
PackageLoad CheckResourceHoldsImage(const PackageState& state, const ResourceProvider& resources,
                                    int id);

// The resource id that LoadKeyboardImage reads for a slot.
int KeyboardSlotResourceId(int slot);

}  // namespace kez
