# Sourced by every script that configures a build: the compiler cache for
# every CMake build tree made after it (CMake takes a launcher from these
# variables when a tree is first configured). Paths are taken relative to the
# checkout's parent folder, so a second checkout of the same depth (a CI clone,
# a worktree beside this one) hits the same cache entries.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
  # Debug information names the build folder; a hit from another checkout
  # only names the other folder in it.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
fi
