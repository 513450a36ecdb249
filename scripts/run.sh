#!/usr/bin/env bash
# Sets everything up, builds the system and runs what can run today.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

echo
echo "Built:"
find build/release -maxdepth 3 \( -name '*.a' -o -type f -perm -u+x ! -name '*.sh' \) \
  ! -path '*/CMakeFiles/*' -printf '  %P\n' | sort
echo
echo "Nothing is started: the sync core cannot run as a device yet (no core API object, router"
echo "or front end). tools/discover_node runs one device's discovery on its own; start it only"
echo "inside a network namespace of your own, never in this machine's (see README.md)."
