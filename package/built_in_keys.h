// The public keys compiled into a program (the KEZ_TRUSTED_KEYS build
// setting), each with the scope the build gave it. Each program links one
// library that defines this.
#pragma once

#include <span>

#include "trust_store.h"

namespace kez {

std::span<const BuiltInKey> BuiltInTrustedKeys();

// The trust directory the program reads keys, scopes and floors from (""
// for none), and the one owner besides root it may belong to.
const char* BuiltInTrustDirectory();
unsigned BuiltInTrustOwner();

}  // namespace kez
