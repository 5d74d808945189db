#!/usr/bin/env bash
# Runs clang's lock-rule check over every source file of the program: an
# access to data outside the lock that guards it, or a call that needs a lock
# the caller does not hold (or must not hold), fails the run. The build itself
# uses g++; this pass only reads the sources, one clang per file, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || {
  echo "clang++ is missing: ./scripts/setup.sh installs it." >&2
  exit 1
}
# -Wthread-safety-beta adds the lock order (ACQUIRED_BEFORE / ACQUIRED_AFTER).
flags="-std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror -Isource $(pkg-config --cflags cpp-httplib nlohmann_json 2>/dev/null || true)"
export flags
if git ls-files -z 'source/*.cpp' | xargs -0 -r -n 1 -P "$(nproc)" sh -c 'exec clang++ $flags "$0"'; then
  echo "clang -Wthread-safety: every lock rule holds."
else
  echo "clang -Wthread-safety: a lock rule is broken (see above)." >&2
  exit 1
fi
