#!/usr/bin/env bash
# scripts/check-bundle against bundles made of real arm64 Mach-O files, linked here by Zig against
# Apple's libSystem: one fit to ship, and one broken in each way the check refuses, each refused
# with its reason. What the check reads of every file is compared with llvm-otool's reading.
#   tests/bundle/check_bundle_test.sh [BUILD_DIR]
# BUILD_DIR (build by default) gives Info.plist, the icon and the licence notices, as a Mac build
# puts them into the bundle.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
check=$repo/scripts/check-bundle
zig=$repo/scripts/zig
otool=$(command -v llvm-otool-14 || command -v llvm-otool || command -v otool || true)
min=$(cmake -P "$repo/cmake/macos.cmake")
newer=$((${min%%.*} + 2)).0
for part in generated/Info.plist bundle/VelmorDrovask.icns bundle/Licenses/VelmorDrovask.txt; do
  [ -e "$build/$part" ] || { echo "no $build/$part: build the project first (the icon needs png2icns)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZIG_GLOBAL_CACHE_DIR=$repo/build-macos/zig-cache ZIG_LOCAL_CACHE_DIR=$repo/build-macos/zig-cache
mkdir -p "$ZIG_GLOBAL_CACHE_DIR"
cd "$work"

# --- Mach-O files ----------------------------------------------------------------------------
cat >launcher.c <<'C'
#include <stdio.h>
unsigned ZSTD_versionNumber(void);
int main(void) {
#ifdef WITH_ZSTD
  printf("zstd %u\n", ZSTD_versionNumber());
#endif
  puts("Velmor Drovask");
  return 0;
}
C
echo 'unsigned ZSTD_versionNumber(void) { return 10504; }' >zstd.c
echo 'int helper(void) { return 1; }' >helper.c
mac="aarch64-macos.$min"
"$zig" cc -target "$mac" launcher.c -o launcher
"$zig" cc -target "aarch64-macos.$newer" launcher.c -o launcher-newer
"$zig" cc -target "x86_64-macos.$min" launcher.c -o launcher-intel
# A library as Homebrew installs it, and a launcher linked against it by that name.
"$zig" cc -target "$mac" -shared zstd.c -o libzstd.1.dylib \
  -Wl,-install_name,/opt/homebrew/opt/zstd/lib/libzstd.1.dylib
"$zig" cc -target "$mac" -DWITH_ZSTD launcher.c -L. -lzstd.1 -o launcher-homebrew
# A library carried in the bundle, found through a run path.
"$zig" cc -target "$mac" -shared helper.c -o libhelper.dylib -Wl,-install_name,@rpath/libhelper.dylib
"$zig" cc -target "$mac" launcher.c -L. -lhelper -Wl,-rpath,@executable_path/../Frameworks \
  -o launcher-rpath

passed=0
failed=0
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}

# The check's reading of each file against llvm-otool's: the libraries loaded and the minimum OS.
if [ -n "$otool" ]; then
  for file in launcher launcher-newer launcher-intel launcher-homebrew launcher-rpath libzstd.1.dylib; do
    ours=$("$check" --describe "$file")
    loads=$(echo "$ours" | sed -n 's/^  load //p')
    theirs=$("$otool" -L "$file" | tail -n +2 | sed 's/^[[:space:]]*//; s/ (compatibility.*//')
    # otool lists a library's own name first.
    case $file in *.dylib) theirs=$(echo "$theirs" | tail -n +2) ;; esac
    minos=$(echo "$ours" | sed -n 's/.* minos \([0-9.]*\)$/\1/p')
    their_minos=$("$otool" -l "$file" | awk '$1 == "minos" { print $2 }')
    if [ "$loads" = "$theirs" ] && [ "$minos" = "$their_minos" ]; then
      passed=$((passed + 1))
    else
      fail "$file: the check reads loads [$loads] minos $minos, otool [$theirs] minos $their_minos"
    fi
  done
else
  echo "no llvm-otool: the check's reading of each file is not compared with it"
fi

# --- Bundles -------------------------------------------------------------------------------
# A bundle as a Mac build lays it out, with the given executable.
bundle() {
  local app=$1.app executable=$2
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
  cp "$build/generated/Info.plist" "$app/Contents/"
  cp "$executable" "$app/Contents/MacOS/VelmorDrovask"
  cp "$build/bundle/VelmorDrovask.icns" "$app/Contents/Resources/"
  cp -r "$build/bundle/Licenses" "$app/Contents/Resources/"
}

# expect NAME STATUS TEXT…: the check of NAME.app ends with STATUS and says every TEXT.
expect() {
  local name=$1 status=$2 output rc=0
  shift 2
  output=$("$check" "$name.app" 2>&1) || rc=$?
  if [ "$rc" -ne "$status" ]; then
    fail "$name: status $rc, not $status"$'\n'"$output"
    return
  fi
  for text in "$@"; do
    if [[ "$output" != *"$text"* ]]; then
      fail "$name: does not say '$text'"$'\n'"$output"
      return
    fi
  done
  echo "ok: $name"$'\n'"$(echo "$output" | sed 's/^/    /')"
  passed=$((passed + 1))
}

bundle good launcher
expect good 0 "fit to ship" "macOS $min and later"

bundle homebrew launcher-homebrew
expect homebrew 1 "Contents/MacOS/VelmorDrovask (arm64): loads /opt/homebrew/opt/zstd/lib/libzstd.1.dylib, which is not part of macOS"

bundle newer launcher-newer
expect newer 1 "Contents/MacOS/VelmorDrovask (arm64): needs macOS $newer, newer than LSMinimumSystemVersion $min"

bundle no-notice launcher
rm no-notice.app/Contents/Resources/Licenses/curl.txt
: >no-notice.app/Contents/Resources/Licenses/zstd.txt
expect no-notice 1 "Contents/Resources/Licenses/curl.txt: the licence notice of curl is missing" \
  "Contents/Resources/Licenses/zstd.txt: the licence notice of zstd is empty"

bundle extra launcher
cp launcher extra.app/Contents/MacOS/updater
echo 'exec true' >extra.app/Contents/MacOS/run.sh
expect extra 1 "Contents/MacOS/updater: only the executable belongs in Contents/MacOS" \
  "Contents/MacOS/run.sh: only the executable belongs in Contents/MacOS" \
  "Contents/MacOS/updater: code besides the executable"

bundle frameworks launcher-rpath
mkdir -p frameworks.app/Contents/Frameworks
cp libhelper.dylib frameworks.app/Contents/Frameworks/
expect frameworks 1 "Contents/Frameworks/libhelper.dylib: code besides the executable" \
  "loads @rpath/libhelper.dylib, which is not part of macOS" \
  "searches the run path @executable_path/../Frameworks"

bundle intel launcher-intel
expect intel 1 "Contents/MacOS/VelmorDrovask: built for x86_64, not arm64"

bundle no-icon launcher
rm no-icon.app/Contents/Resources/VelmorDrovask.icns
expect no-icon 1 "Contents/Resources/VelmorDrovask.icns: the icon Info.plist names is missing"

bundle no-minimum launcher
python3 - no-minimum.app/Contents/Info.plist <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
del info["LSMinimumSystemVersion"]
with open(sys.argv[1], "wb") as f:
    plistlib.dump(info, f)
PY
expect no-minimum 1 "Contents/Info.plist: no LSMinimumSystemVersion"

echo "check-bundle: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
