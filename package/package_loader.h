// Bringing the package (resource 151) and the keyboard slots (152, 153) into
// the process's ImageBuffer. Both return 1 on success and 0 on failure, after
// telling the user through the UI seam.
#pragma once

#include "package_state.h"
#include "resources.h"
#include "ui_seam.h"

namespace kez {

// Unscrambles resource 151 into state.ImageBuffer and, when its Magic matches,
// takes over the Language byte, the status text, the target flags (only ever
// set, never cleared) and the settings from offset 13 on.
// A missing resource, or one longer than 2,097,152 bytes, is reported like a
// bad Magic; then nothing in `state` changes, ImageBuffer included.
int LoadPackage(PackageState& state, UiSeam& ui, const ResourceProvider& resources);

// Unscrambles slot resource 152 (slot 0) or 153 (any other slot) into
// state.ImageBuffer. Touches nothing else in `state`.
int LoadKeyboardImage(PackageState& state, UiSeam& ui, const ResourceProvider& resources,
                      int slot);

// Whether resource `id`, just loaded into state.ImageBuffer, holds every
// byte of the image its header claims. A resource cut short still loads (its
// missing tail unscrambles from zeros into the key's pattern), and a flat
// image would then be written with that pattern in place of its end. 1 when
// it is whole (or ImageBuffer holds no header to judge it by, or one whose
// length is past the buffer, which the upgrade refuses itself); otherwise 0
// after the message a bad Magic gets for that id.
int CheckResourceHoldsImage(const PackageState& state, UiSeam& ui, const ResourceProvider& resources,
                            int id);

// The resource id that LoadKeyboardImage reads for a slot.
int KeyboardSlotResourceId(int slot);

}  // namespace kez
