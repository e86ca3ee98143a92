#!/usr/bin/env bash
# Sets up, builds the tool into build/ and cuts the subject out of the sample photo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target tovalen-vision
build/tovalen-vision samples/chelsea.jpg build/chelsea-cutout.png --crop
echo "wrote build/chelsea-cutout.png" >&2
