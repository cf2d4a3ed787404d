#!/usr/bin/env bash
# A real viewer reads xdiag-dump's Chrome trace: a short demo run, and one with a buffer so small that it loses
# records, are exported with the demo's spans and loaded into speedscope's static build in headless Chromium. Each
# page must show the camera's and the inspection's profiles with the "acquire" spans in them, without a warning
# from the import, and the lossy log must give as many profiles as the whole one. The screenshots (time order, and
# left heavy with the spans' names) stay in WORK_DIR for a person to look at.
# Usage: check_viewer.sh DEMO DUMP WORK_DIR VIEWER_DIR
# Exit codes: 0 the viewer shows the spans, 1 it does not, 77 skipped (no Chromium, or no speedscope in
# VIEWER_DIR: scripts/setup --viewer installs both).
set -euo pipefail
demo=$1
dump=$2
work=$3
viewer=$4

browser=$(command -v chromium || command -v chromium-browser || true)
index="$viewer/node_modules/speedscope/dist/release/index.html"
if [ -z "$browser" ] || [ ! -f "$index" ]; then
  echo "skipped: needs chromium and speedscope in $viewer (scripts/setup --viewer)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/lossy"
"$demo" --out "$work" --seconds 0.3 >/dev/null
# A 16 KiB buffer loses records in ranges; spans cut at a loss must neither open lanes of their own nor leave
# speedscope ends without a begin.
printf '#B 16\r\n#E demo/*\r\n#D demo/verbose\r\n' >"$work/lossy/lossy.init"
"$demo" --out "$work/lossy" --init "$work/lossy/lossy.init" --seconds 1 >/dev/null
"$dump" "$work/demo.trc" --chrome "$work/demo.json" --span 0x201:0x202=inspection
"$dump" "$work/lossy/demo.trc" --chrome "$work/lossy.json" --span 0x201:0x202=inspection
if "$dump" "$work/lossy/demo.trc" --stats | grep -q '^records lost: 0'; then
  echo "the demo with a 16 KiB buffer lost no records"
  exit 1
fi

# As root Chromium runs only without its sandbox; a profile of its own keeps runs apart. Every run is bounded.
show() {
  HOME="$work" timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage \
    --allow-file-access-from-files \
    --user-data-dir="$work/profile" --window-size=1400,900 --virtual-time-budget=15000 "$@" 2>>"${log:-$work/chromium.log}"
}

status=0
# Loads NAME.json as speedscope's own command line does (a script beside the page hands it the profile), keeps the
# screenshots, the sandwich view's text without markup (NAME.txt) and the page's console (NAME.console).
load() {
  local name=$1
  printf 'speedscope.loadFileFromBase64("%s.json", "%s")\n' "$name" "$(base64 -w0 "$work/$name.json")" >"$work/$name.js"
  local page="file://$index#localProfilePath=$work/$name.js"
  show --screenshot="$work/$name.png" "$page" >/dev/null
  show --screenshot="$work/$name-left-heavy.png" "$page&view=left-heavy" >/dev/null
  log="$work/$name.console" show --enable-logging=stderr --v=0 --dump-dom "$page&view=sandwich" >"$work/$name.html"
  sed 's/></>\n</g; s/<[^>]*>//g' "$work/$name.html" | grep -v '^[[:space:]]*$' >"$work/$name.txt" || true
  for expected in "$name.json - speedscope" "camera (tid" "inspection (tid" "acquire"; do
    if ! grep -qF "$expected" "$work/$name.txt"; then
      echo "speedscope does not show in $name.json: $expected"
      status=1
    fi
  done
  for shot in "$name.png" "$name-left-heavy.png"; do
    if [ ! -s "$work/$shot" ]; then
      echo "no screenshot $shot"
      status=1
    fi
  done
  # speedscope's complaints about the events it imports: ends without a begin, frames left open, empty profiles.
  if grep -E 'CONSOLE.*(Tried to end|still open at end|Empty profile|Unexpected)' "$work/$name.console"; then
    echo "speedscope warned on $name.json"
    status=1
  fi
}
# The number of profiles, from the "(1/N)" beside the profile's name.
profiles() {
  grep -o '(1/[0-9]*)' "$work/$1.txt" | head -n 1 | tr -dc '0-9/' | cut -d/ -f2
}

load demo
load lossy
full=$(profiles demo)
cut=$(profiles lossy)
if [ -z "$full" ] || [ "$full" != "$cut" ]; then
  echo "speedscope lists ${cut:-no} profiles for the lossy log, ${full:-no} for the whole one"
  status=1
fi
[ "$status" -eq 0 ] && echo "speedscope shows the spans, and $cut profiles for both logs; screenshots: $work/*.png"
exit "$status"
