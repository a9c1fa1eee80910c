#!/usr/bin/env bash
# Unpacks Debian's source of the libraries the firmware calls (zlib, cJSON)
# for the target build, which compiles them for the Cortex-M33: Debian ships
# them built for the host only. The versions are those of the installed -dev
# packages, so both builds call the same code. apt fetches and checks them
# against the archives' keys, with source lists of its own in DIR made from
# the machine's: its apt configuration is left as it is.
#
#   scripts/debian-sources.sh DIR DEV_PACKAGE...
#
# Each source ends up in DIR/SOURCE_NAME (zlib1g-dev gives DIR/zlib); one
# already there at the installed version is kept.
set -euo pipefail

dir=$1
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

wanted=()
for package in "$@"; do
  fields=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$package" 2>/dev/null) ||
    { echo "debian-sources: $package is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
  read -r name version <<<"$fields"
  [ "$(cat "$dir/$name/.debian-version" 2>/dev/null)" = "$version" ] || wanted+=("$name=$version")
done
[ ${#wanted[@]} -eq 0 ] && exit 0

work=$(mktemp -d "$dir/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.d"
# The source side of the archives the machine installs from (they are the
# ones it can reach), else Debian's own.
: >"$work/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  if [ -f "$list" ]; then sed -n 's/^deb[[:space:]]\+/deb-src /p' "$list" >>"$work/sources.list"; fi
done
for parts in /etc/apt/sources.list.d/*.sources; do
  if [ -f "$parts" ]; then sed 's/^Types:.*/Types: deb-src/' "$parts" >"$work/sources.d/$(basename "$parts")"; fi
done
if [ ! -s "$work/sources.list" ] && [ -z "$(ls "$work/sources.d")" ]; then
  {
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
  } >"$work/sources.list"
fi
apt=(apt-get -qq -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/sources.d"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)")
"${apt[@]}" update >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; echo "debian-sources: cannot read Debian's source lists" >&2; exit 1; }
for source in "${wanted[@]}"; do
  name=${source%%=*}
  mkdir "$work/$name"
  (cd "$work/$name" && "${apt[@]}" source "$source") >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; echo "debian-sources: cannot fetch the source $source" >&2; exit 1; }
  unpacked=$(find "$work/$name" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  echo "${source#*=}" >"$unpacked/.debian-version"
  rm -rf "${dir:?}/$name"
  mv "$unpacked" "$dir/$name"
done
