#!/usr/bin/env bash
# Builds the Debian package of the tool: configured for the prefix /usr with Debian's build
# flags (dpkg-buildflags, all hardening features), in build-deb/, packed by CPack from what
# `cmake --install` installs, and shown to lintian when it is installed.
#
# Usage: scripts/build-deb.sh [CMAKE_ARGUMENTS...]
#   for instance -DTOVALEN_PACKAGE_MAINTAINER="Your Name <you@example.org>"
# The package is build-deb/tovalen-vision_VERSION-REVISION_ARCH.deb.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS, and takes CFLAGS, CXXFLAGS and LDFLAGS from the environment only when
# it first configures a build: all of them are given explicitly.
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTOVALEN_TESTS=OFF -DTOVALEN_BENCH=OFF \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" "$@" >/dev/null
cmake --build build-deb -j"$(nproc)"
rm -f build-deb/*.deb
(cd build-deb && cpack -G DEB)
deb=$(ls build-deb/*.deb)
if command -v lintian >/dev/null; then
  # Advice: shown, not fatal (the default Maintainer address is a placeholder it refuses).
  lintian --info --display-info "$deb" >&2 || true
fi
echo "build-deb: wrote $deb" >&2
