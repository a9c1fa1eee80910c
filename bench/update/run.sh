#!/usr/bin/env bash
# Flashing a 1 MiB DfuSe image on the simulated device: virtual time against
# the flash model's own busy time, and host instructions per byte (callgrind,
# so the figures repeat) against the flash driver programming the same pages
# directly. Then the realistic update (1 MiB of firmware and 600 resource
# files of 8 MiB) installed by the whole firmware: virtual time against the
# least the flash and the card need for it, and the host's wall time.
# Measurements, not tests: they report and never fail a build.
#
#   bench/update/run.sh          (builds in build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. bench/callgrind_collect.sh
callgrind_collect update_bench --callgrind

awk '
  $1 == "workload" { order[++n] = $2; bytes[$2] = $3; baseline[$2] = $4; virt[$2] = $5; busy[$2] = $6 }
  $1 == "count"    { count[$2] = $3 }
  END {
    printf "a 1 MiB DfuSe image on the simulated device; callgrind instructions per byte\n"
    printf "%-14s %12s %14s %9s %12s %10s\n", "workload", "virtual ms", "flash busy ms", "vs busy", "instr/byte", "vs base"
    for (i = 1; i <= n; i++) {
      name = order[i]; base = baseline[name]
      vs_busy = busy[name] > 0 ? sprintf("%.3fx", virt[name] / busy[name]) : "-"
      per = (name in count) ? sprintf("%.1f", count[name] / bytes[name]) : "-"
      vs_base = (base != "-" && (base in count) && (name in count)) ? sprintf("%.2fx", count[name] / count[base]) : "-"
      printf "%-14s %12.1f %14.1f %9s %12s %10s\n", name, virt[name], busy[name], vs_busy, per, vs_base
    }
  }' "$work/workloads"

echo
if cmake --build build/bench --target install_bench >build/bench.log 2>&1; then
  build/bench/bench/install_bench 2>/dev/null || echo "install_bench failed"
else
  echo "install_bench did not build; nothing measured (see build/bench.log)"
fi
