#!/usr/bin/env bash
# A short, repeatable run of one fuzz target: a fixed seed, a fixed number
# of inputs, and a corpus of seeds made here with the peer tools.
#
#   run_fuzz.sh FUZZER SEEDS HEATSHRINK_TOOL RUNS
#
# SEEDS: tar, tar-gzip, tar-heatshrink, heatshrink, gzip, rle, dsp, lines.
# Exit status 77 (a skip for ctest) when a peer tool the seeds need is missing.
set -euo pipefail

fuzzer=$1
seeds=$2
tool=$3
runs=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tree"

need() {
  for program in "$@"; do
    if ! command -v "$program" >/dev/null; then
      echo "$program is not installed; fuzz seeds for $seeds cannot be made, run skipped"
      exit 77
    fi
  done
}

text() {
  for line in $(seq 1 200); do echo "line $((line % 13)) of the sample"; done
}

make_tar() {
  need tar
  text >"$work/tree/a.txt"
  mkdir -p "$work/tree/dir"
  head -c 700 /dev/zero >"$work/tree/dir/zeros.bin"
  ln -s a.txt "$work/tree/link"
  tar --format=ustar --blocking-factor=1 --sort=name --owner=0 --group=0 --mtime=@0 \
    -cf "$work/seed.tar" -C "$work/tree" .
}

case $seeds in
  tar)
    make_tar
    cp "$work/seed.tar" "$work/corpus/"
    ;;
  tar-gzip)
    make_tar
    need gzip
    gzip -9n -c "$work/seed.tar" >"$work/corpus/seed.tar.gz"
    ;;
  tar-heatshrink)
    make_tar
    "$tool" compress -w 8 -l 4 "$work/seed.tar" "$work/corpus/seed.tar.hs"
    ;;
  heatshrink)
    # Two bytes of sizes (window 8, look-ahead 4, a 5-byte input buffer),
    # then a stream of our encoder's without its file header.
    text >"$work/plain"
    "$tool" compress -w 8 -l 4 "$work/plain" "$work/packed"
    { printf '\x14\x01'; tail -c +8 "$work/packed"; } >"$work/corpus/seed"
    ;;
  gzip)
    need gzip
    text | gzip -9n >"$work/corpus/seed.gz"
    ;;
  lines)
    # Line feeds alone and after carriage returns, a line longer than the
    # line reader takes, and a last line without a line feed.
    text | sed 's/$/\r/' >"$work/corpus/crlf"
    { text; head -c 1500 /dev/zero | tr '\0' 'x'; printf '\nend'; } >"$work/corpus/long"
    ;;
  rle)
    printf '\x00\x10\x83\x01\x02\x03\x02\x09\x81\x07' >"$work/corpus/seed"
    ;;
  dsp)
    printf '\x01\x07\x05\x03\x02\x01\xff\x40\x20\x10\x08\x04\x02\x01' >"$work/corpus/seed"
    ;;
  *)
    echo "unknown seeds $seeds" >&2
    exit 2
    ;;
esac

# A finding exits 1: libFuzzer's own 77 would read as a skip to ctest.
"$fuzzer" -seed=1 -runs="$runs" -error_exitcode=1 -max_len=16384 -print_final_stats=1 "$work/corpus" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
