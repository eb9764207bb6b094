// The public keys compiled into a program (the KEZ_TRUSTED_KEYS build
// setting). Each program links one library that defines this.
#pragma once

#include <span>

namespace kez {

std::span<const char* const> BuiltInTrustedKeyPems();

}  // namespace kez
