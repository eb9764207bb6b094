// Settings the library takes from the environment. A set-user-id or
// otherwise privileged caller must not be steered by the environment of
// whoever started it, so on systems that know the difference the variables
// are ignored there.
#pragma once

#include <cstdlib>

namespace iap {

inline const char* LibrarySetting(const char* name) {
#if defined(_WIN32)
  return std::getenv(name);
#else
  return ::secure_getenv(name);
#endif
}

}  // namespace iap
