#!/usr/bin/env bash
# The service's page in Debian's headless Chromium (page_test.mjs): the photo chosen, its
# cut-out shown over the checkerboard, the download the tool's PNG, the cropped one the tool's
# report; the screenshot kept in OUT_DIR/page.png.
#
#   page_test.sh SERVER TOOL PHOTO OUT_DIR
set -euo pipefail
server=$1 tool=$2 photo=$3 out=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "page_test: $*" >&2
  exit 1
}

browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || fail "no chromium on PATH: scripts/setup.sh installs Debian's"
[ -d "$here/node_modules/playwright-core" ] ||
  fail "no playwright-core in $here/node_modules: scripts/setup.sh installs it"
mkdir -p "$out"
rm -f "$out/download.png" "$out/download.webp" "$out/page.png" "$out/service.out"

log=$out/service.log
"$server" --listen 127.0.0.1:0 --workers 2 >"$out/service.out" 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q . "$out/service.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the service did not start: $(cat "$log")"
  sleep 0.1
done
url=$(head -n 1 "$out/service.out")
[[ $url == http://127.0.0.1:*/ ]] || fail "the service says $url"

reports=$(node "$here/page_test.mjs" "$url" "$photo" "$out" "$browser") ||
  fail "the page failed (the service's log: $(cat "$log"))"

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
whole=$("$tool" "$photo" "$work/whole.png")
cropped=$("$tool" "$photo" "$work/cropped.png" --crop)
[ "$reports" = "$(printf '%s\n%s' "$whole" "$cropped")" ] ||
  fail "the page showed $reports, the tool said $whole and $cropped"
if ! cmp -s "$out/download.png" "$work/whole.png"; then
  vips subtract "$out/download.png" "$work/whole.png" "$work/difference.v" ||
    fail "the download cannot be held against the tool's PNG"
  [ "$(vips max "$work/difference.v")" = 0 ] && [ "$(vips min "$work/difference.v")" = 0 ] ||
    fail "the download is not the tool's PNG"
fi
[ -s "$out/page.png" ] || fail "no screenshot"
