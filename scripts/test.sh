#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Brimloft with its tests as the code now
# stands and runs every test. run.sh shares the build folder with its tests
# turned off, and a folder may hold another build type: the options are given
# here every time, so nothing an earlier command chose can leave tests unbuilt
# or stale. A run that finds no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# A build folder configured for another copy of the sources (a moved or copied
# clone) cannot be reused; it is made anew.
if [ -f build/CMakeCache.txt ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" build/CMakeCache.txt; then
  rm -rf build
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$(nproc)"
cd build
ctest --output-on-failure --no-tests=error -j "$(nproc)"
