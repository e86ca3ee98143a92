#!/usr/bin/env bash
# Installs what the project needs on Debian 12: the build tools and libraries (apt-get), the
# foreground model and the person detector (npm pack), and playwright-core for the page's test
# (npm ci, from tests/page/package-lock.json). Safe to run again: it only installs what is
# missing.
# dpkg-dev and file are what CPack needs to compute the Debian package's dependencies
# (dpkg-shlibdeps); man-db renders the manual page in the tests; libmicrohttpd is the service's
# HTTP server; chromium is the browser the page's test drives (playwright-core downloads none).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates
  libvips-dev libdnnl-dev ocl-icd-opencl-dev libonnx-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libisal-dev libmicrohttpd-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  zlib1g-dev libvips-tools strace time
  dpkg-dev file man-db chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the models. A machine may have Node.js from elsewhere than Debian; any npm will do.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

scripts/fetch-model.sh models/foreground-medium.onnx
scripts/fetch-detector.sh models

# playwright-core as the lockfile names it, into tests/page/node_modules; it drives the system's
# Chromium and fetches no browser of its own.
locked=$(sed -n '/"node_modules\/playwright-core"/,/}/s/.*"version": "\(.*\)".*/\1/p' \
  tests/page/package-lock.json)
installed=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' \
  tests/page/node_modules/playwright-core/package.json 2>/dev/null || true)
if [ "$installed" != "$locked" ]; then
  echo "setup: installing playwright-core $locked into tests/page" >&2
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/page --no-audit --no-fund \
    --loglevel=error >&2
fi
