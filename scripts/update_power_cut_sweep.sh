#!/usr/bin/env bash
# The power-cut sweep of an update: the device loses power at a flash
# operation or a card block write of the update, then boots in update mode
# again, which must complete it (flash and "/ext" as the update says, "/bkp"
# unchanged, fsck.exfat finding nothing worse than lost clusters). Each boot
# is a kelmora-sim process. Not a test: it takes minutes (the short version
# is the test UpdatePowerCut).
#
#   scripts/update_power_cut_sweep.sh                  every point of the small update
#   scripts/update_power_cut_sweep.sh realistic [N]    N random points (200) of the realistic one
set -euo pipefail
cd "$(dirname "$0")/.."
scenario=${1:-small}
points=${2:-200}
build=build/sweep
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target update_power_cut_sweep kelmora-sim >"$build.log" 2>&1 ||
  { echo "the sweep did not build (see $build.log)" >&2; exit 1; }
if [ "$scenario" = small ]; then
  exec "$build/bin/update_power_cut_sweep" --scenario small
fi
exec "$build/bin/update_power_cut_sweep" --scenario realistic --points "$points" --seed 1
