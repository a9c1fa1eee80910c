#!/usr/bin/env bash
# Host instructions per payload byte (callgrind, so the figures repeat) of
# unpacking a 600-file, 8 MiB resource archive onto the simulated card,
# plain, gzip and heatshrink, against writing the same files straight
# through the storage API in the same run; then the virtual time of each.
# A measurement, not a test: it never fails a build.
#
#   bench/toolbox/unpack.sh      (builds in build/bench)
exec "$(dirname "$0")/../callgrind_report.sh" unpack_bench
