#!/usr/bin/env bash
# The demo of an update on the simulated device, step by step as a user runs
# it by hand: make a package, stage it on a fresh card, boot in update mode,
# then boot again. Usage: scripts/demo.sh [BIN_DIR] (default build/sim/bin).
set -euo pipefail

bin=${1:-build/sim/bin}
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "1. The inputs: a 12 KiB firmware image, a stage image and a folder of resources"
# Any bytes serve as firmware here; the same ones on every run.
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 256) & 0xFF for i in range(12288)))" \
  >"$demo/firmware.bin"
printf 'Kelmora demo stage image\n' >"$demo/stage.bin"
mkdir -p "$demo/resources/apps_assets/shared/fonts" "$demo/resources/apps_assets/shared/images"
printf 'a font would go here\n' >"$demo/resources/apps_assets/shared/fonts/demo.font"
printf 'an image would go here\n' >"$demo/resources/apps_assets/shared/images/demo.image"
printf 'Kelmora demo resources\n' >"$demo/resources/README.txt"
find "$demo/resources" -type f | sort

step "2. kelmora-pack build: the package folder"
SOURCE_DATE_EPOCH=1700000000 "$bin/kelmora-pack" build "$demo/pkg" --firmware "$demo/firmware.bin" \
  --stage "$demo/stage.bin" --resources "$demo/resources" --name "Demo update"
ls -l "$demo/pkg"
cat "$demo/pkg/update.json"; echo

step "3. kelmora-card create, kelmora-pack put: a fresh card with the package, its pointer file and no session file"
"$bin/kelmora-card" create "$demo/card.img" --size 1G
"$bin/kelmora-pack" put "$demo/card.img" "$demo/pkg"
"$bin/kelmora-card" ls -l "$demo/card.img" /ext

step "4. kelmora-sim --boot-mode update: the update, from the manifest to the reset"
status=0
"$bin/kelmora-sim" --boot-mode update --card "$demo/card.img" --state "$demo/state" || status=$?
[ "$status" -eq 3 ] || { echo "demo: the update boot ended with status $status, not the reset (3)" >&2; exit 1; }

step "5. What the update left: the firmware in flash, the resources in /ext, no session file"
cmp -n 12288 "$demo/state/flash.bin" "$demo/firmware.bin" && echo "flash from 0x08000000 holds firmware.bin"
"$bin/kelmora-card" ls -l "$demo/card.img" /ext
"$bin/kelmora-card" ls -l "$demo/card.img" /ext/apps_assets/shared/fonts

step "6. kelmora-sim --boot-mode normal: the device comes up with nothing to install"
status=0
"$bin/kelmora-sim" --boot-mode normal --card "$demo/card.img" --state "$demo/state" --idle-exit 1000 || status=$?
[ "$status" -eq 0 ] || { echo "demo: the normal boot ended with status $status, not idle (0)" >&2; exit 1; }
