#!/usr/bin/env bash
# Checks of what `cmake --install` installs and of the manual page.
#
#   install_test.sh layout BUILD_DIR PREFIX BUILD_TREE_MODEL
#     installs BUILD_DIR into a scratch DESTDIR and checks the list of files, the models' bytes,
#     the compressed manual page, the copyright file, and which model places each tool holds.
#   install_test.sh manpage MAN_SOURCE README
#     renders the manual page with all of groff's warnings on (lintian asks for fewer) and
#     checks that it lists every exit status and message of the README's table, in order.
#   install_test.sh renders MAN_SOURCE
#     renders a manual page with all of groff's warnings on.
set -euo pipefail

fail() {
  echo "install_test: $*" >&2
  exit 1
}

layout() {
  local build=$1 prefix=$2 source_model=$3
  dest=$(mktemp -d)
  trap 'rm -rf "$dest"' EXIT
  DESTDIR=$dest cmake --install "$build" >/dev/null || fail "cmake --install failed"
  local root=$dest$prefix

  local want got
  want=$(printf '%s\n' bin/tovalen-vision bin/tovalen-vision-batch \
    share/doc/tovalen-vision/changelog.Debian.gz share/doc/tovalen-vision/copyright \
    share/lintian/overrides/tovalen-vision share/man/man1/tovalen-vision-batch.1.gz \
    share/man/man1/tovalen-vision.1.gz \
    share/tovalen-vision/DETECTOR-LICENSE share/tovalen-vision/MODEL-LICENSE.md \
    share/tovalen-vision/foreground-medium.onnx share/tovalen-vision/movenet-multipose.bin \
    share/tovalen-vision/movenet-multipose.json share/tovalen-vision/nanodet.bin \
    share/tovalen-vision/nanodet.json)
  got=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "installed files differ from the expected list:
$(diff <(echo "$want") <(echo "$got") || true)"
  local outside
  outside=$(find "$dest" ! -type d ! -path "$root/*")
  [ -z "$outside" ] || fail "installed outside $prefix: $outside"

  [ -x "$root/bin/tovalen-vision" ] || fail "bin/tovalen-vision is not executable"
  [ -x "$root/bin/tovalen-vision-batch" ] || fail "bin/tovalen-vision-batch is not executable"
  cmp -s "$source_model" "$root/share/tovalen-vision/foreground-medium.onnx" ||
    fail "the installed model differs from $source_model"
  local source_dir f
  source_dir=$(dirname "$source_model")
  for f in movenet-multipose.json movenet-multipose.bin nanodet.json nanodet.bin \
    DETECTOR-LICENSE; do
    cmp -s "$source_dir/$f" "$root/share/tovalen-vision/$f" ||
      fail "the installed $f differs from $source_dir/$f"
  done
  gzip -t "$root/share/man/man1/tovalen-vision.1.gz" || fail "the manual page is not valid gzip"
  gzip -t "$root/share/man/man1/tovalen-vision-batch.1.gz" ||
    fail "the batch's manual page is not valid gzip"
  gzip -t "$root/share/doc/tovalen-vision/changelog.Debian.gz" ||
    fail "the changelog is not valid gzip"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    "$root/share/doc/tovalen-vision/copyright" || fail "the copyright file is not machine-readable"
  grep -q '^License: AGPL-3.0$' "$root/share/doc/tovalen-vision/copyright" ||
    fail "the copyright file does not name the model's licence"
  grep -q '^License: Apache-2.0 and Expat$' "$root/share/doc/tovalen-vision/copyright" ||
    fail "the copyright file does not name the detectors' licences"

  # The installed tool holds the installed model's place, and only that one; the build tree's
  # tool keeps the model it was built with.
  local installed_model=$prefix/share/tovalen-vision/foreground-medium.onnx program
  local installed_detector=$prefix/share/tovalen-vision/movenet-multipose.bin
  local installed_objects=$prefix/share/tovalen-vision/nanodet.bin
  for program in tovalen-vision tovalen-vision-batch; do
    grep -qaF "$installed_model" "$root/bin/$program" ||
      fail "the installed $program does not look for $installed_model"
    grep -qaF "$installed_detector" "$root/bin/$program" ||
      fail "the installed $program does not look for $installed_detector"
    grep -qaF "$installed_objects" "$root/bin/$program" ||
      fail "the installed $program does not look for $installed_objects"
    ! grep -qaF "$source_model" "$root/bin/$program" ||
      fail "the installed $program still names the build tree's model $source_model"
    grep -qaF "$source_model" "$build/$program" ||
      fail "the build tree's $program does not look for $source_model"
  done
}

renders() {
  local page=$1
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings=w -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
  [ -z "$warnings" ] || fail "man warns about $page:
$warnings"
}

manpage() {
  local page=$1 readme=$2
  renders "$page"

  # README rows: | status | `message` | when |. Manual page: the status, two spaces and the
  # message at the start of each entry of EXIT STATUS (wide enough not to wrap).
  local want got
  want=$(sed -n 's/^| \([0-9]\) | `\([^`]*\)` |.*/\1 \2/p' "$readme")
  [ -n "$want" ] || fail "no exit statuses found in $readme"
  got=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null |
    sed -n '/^EXIT STATUS/,/^[A-Z]/{s/^ \{7\}\([1-9]\)  \(.*\)$/\1 \2/p}')
  [ "$got" = "$want" ] || fail "the manual page's exit statuses differ from the README's:
$(diff <(echo "$want") <(echo "$got") || true)"
}

case ${1:-} in
  layout) shift; layout "$@" ;;
  manpage) shift; manpage "$@" ;;
  renders) shift; renders "$@" ;;
  *) fail "usage: install_test.sh layout|manpage|renders ..." ;;
esac
