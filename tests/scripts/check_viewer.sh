#!/usr/bin/env bash
# A real viewer reads xdiag-dump's Chrome trace: a short demo run is exported with the demo's spans, loaded into
# speedscope's static build in headless Chromium, and the page must show the camera's and the inspection's
# profiles with the "acquire" spans in them. The screenshots (time order, and left heavy with the spans' names)
# stay in WORK_DIR for a person to look at.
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
mkdir -p "$work"
"$demo" --out "$work" --seconds 0.3 >/dev/null
"$dump" "$work/demo.trc" --chrome "$work/demo.json" --span 0x201:0x202=inspection

# What speedscope's own command line does: a script beside the page hands it the profile.
printf 'speedscope.loadFileFromBase64("demo.json", "%s")\n' "$(base64 -w0 "$work/demo.json")" >"$work/load.js"
page="file://$index#localProfilePath=$work/load.js"

# As root Chromium runs only without its sandbox; a profile of its own keeps runs apart. Every run is bounded.
show() {
  HOME="$work" timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage \
    --allow-file-access-from-files \
    --user-data-dir="$work/profile" --window-size=1400,900 --virtual-time-budget=15000 "$@" 2>>"$work/chromium.log"
}
show --screenshot="$work/speedscope.png" "$page" >/dev/null
show --screenshot="$work/speedscope-left-heavy.png" "$page&view=left-heavy" >/dev/null
show --dump-dom "$page&view=sandwich" >"$work/sandwich.html"

# The page's text without its markup, one piece a line.
sed 's/></>\n</g; s/<[^>]*>//g' "$work/sandwich.html" | grep -v '^[[:space:]]*$' >"$work/sandwich.txt" || true
status=0
for expected in "demo.json - speedscope" "camera (tid" "inspection (tid" "acquire"; do
  if ! grep -qF "$expected" "$work/sandwich.txt"; then
    echo "speedscope does not show: $expected"
    status=1
  fi
done
for shot in speedscope.png speedscope-left-heavy.png; do
  if [ ! -s "$work/$shot" ]; then
    echo "no screenshot $shot"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "speedscope shows the spans; screenshot: $work/speedscope.png"
exit "$status"
