#!/usr/bin/env bash
# Checks of what `cmake --install` installs and of the manual page.
#
#   install_test.sh layout BUILD_DIR PREFIX LIBDIR BUILD_TREE_MODEL
#     installs BUILD_DIR into a scratch DESTDIR and checks the list of files, the models' bytes,
#     the compressed manual pages, the copyright file, the library's links and soname, the
#     pkg-config file, and which model places each program and the library hold.
#   install_test.sh example BUILD_DIR PREFIX SOURCE_DIR TOOL [CFLAGS]
#     installs BUILD_DIR into PREFIX itself, which must lie inside BUILD_DIR, builds
#     examples/c/cutout.c against it as the README says, with pkg-config (and CFLAGS after, such
#     as the sanitizers a sanitizer build's library needs), and holds what it makes of a photo
#     against the tool's file and report line.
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
  local build=$1 prefix=$2 libdir=$3 source_model=$4
  dest=$(mktemp -d)
  trap 'rm -rf "$dest"' EXIT
  DESTDIR=$dest cmake --install "$build" >/dev/null || fail "cmake --install failed"
  local root=$dest$prefix

  local want got
  want=$(printf '%s\n' bin/tovalen-vision bin/tovalen-vision-batch bin/tovalen-vision-server \
    include/tovalen-vision.h "$libdir/libtovalen-vision.so.0.1.0" \
    "$libdir/pkgconfig/tovalen-vision.pc" lib/systemd/system/tovalen-vision-server.service \
    share/doc/tovalen-vision/changelog.Debian.gz share/doc/tovalen-vision/copyright \
    share/doc/tovalen-vision/examples/cutout.c \
    share/lintian/overrides/tovalen-vision share/man/man1/tovalen-vision-batch.1.gz \
    share/man/man1/tovalen-vision-server.1.gz share/man/man1/tovalen-vision.1.gz \
    share/tovalen-vision/DETECTOR-LICENSE share/tovalen-vision/MODEL-LICENSE.md \
    share/tovalen-vision/foreground-medium.onnx share/tovalen-vision/movenet-multipose.bin \
    share/tovalen-vision/movenet-multipose.json share/tovalen-vision/nanodet.bin \
    share/tovalen-vision/nanodet.json | LC_ALL=C sort)
  got=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "installed files differ from the expected list:
$(diff <(echo "$want") <(echo "$got") || true)"
  local outside
  outside=$(find "$dest" ! -type d ! -path "$root/*")
  [ -z "$outside" ] || fail "installed outside $prefix: $outside"

  [ -x "$root/bin/tovalen-vision" ] || fail "bin/tovalen-vision is not executable"
  [ -x "$root/bin/tovalen-vision-batch" ] || fail "bin/tovalen-vision-batch is not executable"
  [ -x "$root/bin/tovalen-vision-server" ] || fail "bin/tovalen-vision-server is not executable"

  # The library: the development link and the soname's link lead to the file, which names its
  # soname; the pkg-config file names the prefix; the unit starts the installed server.
  local lib=$root/$libdir
  [ "$(readlink "$lib/libtovalen-vision.so")" = libtovalen-vision.so.0 ] ||
    fail "libtovalen-vision.so does not lead to libtovalen-vision.so.0"
  [ "$(readlink "$lib/libtovalen-vision.so.0")" = libtovalen-vision.so.0.1.0 ] ||
    fail "libtovalen-vision.so.0 does not lead to libtovalen-vision.so.0.1.0"
  # Read whole before it is searched: grep -q would stop reading at the first match, and under
  # pipefail the writer's SIGPIPE would fail the check.
  local headers
  headers=$(objdump -p "$lib/libtovalen-vision.so.0.1.0")
  grep -q 'SONAME *libtovalen-vision\.so\.0$' <<<"$headers" ||
    fail "the library's soname is not libtovalen-vision.so.0"
  grep -qxF "prefix=$prefix" "$lib/pkgconfig/tovalen-vision.pc" ||
    fail "the pkg-config file does not name the prefix $prefix"
  grep -qxF "ExecStart=$prefix/bin/tovalen-vision-server --listen 127.0.0.1:8080" \
    "$root/lib/systemd/system/tovalen-vision-server.service" ||
    fail "the systemd unit does not start $prefix/bin/tovalen-vision-server"
  # Nothing but the library's two links is a link: no unit is enabled by an install.
  local links
  links=$(cd "$root" && find . -type l -printf '%P\n' | LC_ALL=C sort)
  [ "$links" = "$(printf '%s\n' "$libdir/libtovalen-vision.so" "$libdir/libtovalen-vision.so.0")" ] ||
    fail "links installed besides the library's: $links"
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
  for program in bin/tovalen-vision bin/tovalen-vision-batch bin/tovalen-vision-server \
    "$libdir/libtovalen-vision.so.0.1.0"; do
    grep -qaF "$installed_model" "$root/$program" ||
      fail "the installed $program does not look for $installed_model"
    grep -qaF "$installed_detector" "$root/$program" ||
      fail "the installed $program does not look for $installed_detector"
    grep -qaF "$installed_objects" "$root/$program" ||
      fail "the installed $program does not look for $installed_objects"
    ! grep -qaF "$source_model" "$root/$program" ||
      fail "the installed $program still names the build tree's model $source_model"
    grep -qaF "$source_model" "$build/$(basename "$program")" ||
      fail "the build tree's $(basename "$program") does not look for $source_model"
  done
}

example() {
  local build=$1 prefix=$2 source=$3 tool=$4 cflags=${5:-}
  case $prefix/ in
    "$build"/*) ;;
    *) fail "the prefix $prefix is not inside $build: a test installs nowhere else" ;;
  esac
  cmake --install "$build" >/dev/null || fail "cmake --install failed"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local pc
  pc=$(find "$prefix" -name tovalen-vision.pc -path '*/pkgconfig/*' | head -n 1)
  [ -n "$pc" ] || fail "no tovalen-vision.pc under $prefix"
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$pc")
  # As the README says it, from the source folder.
  (cd "$source" && cc examples/c/cutout.c $(pkg-config --cflags --libs tovalen-vision) \
    $cflags -o "$work/cutout") || fail "the example does not build against the installed library"
  local needed
  needed=$(objdump -p "$work/cutout")
  grep -q 'NEEDED *libtovalen-vision\.so\.0$' <<<"$needed" ||
    fail "the example is not linked with libtovalen-vision.so.0"
  export LD_LIBRARY_PATH
  LD_LIBRARY_PATH=$(pkg-config --variable=libdir tovalen-vision)

  local photo=$source/samples/coffee.jpg status
  "$work/cutout" "$photo" "$work/example.png" >"$work/example.out" 2>"$work/example.err" ||
    fail "the example failed: $(cat "$work/example.err")"
  "$tool" "$photo" "$work/tool.png" >"$work/tool.out" || fail "the tool failed"
  cmp -s "$work/example.out" "$work/tool.out" ||
    fail "the example's report $(cat "$work/example.out") is not the tool's $(cat "$work/tool.out")"
  [ ! -s "$work/example.err" ] || fail "the example wrote to standard error: $(cat "$work/example.err")"
  # The same file, or else the same pixels (a deflate that came out another way).
  if ! cmp -s "$work/example.png" "$work/tool.png"; then
    vips subtract "$work/example.png" "$work/tool.png" "$work/difference.v" ||
      fail "the example's PNG cannot be held against the tool's"
    [ "$(vips max "$work/difference.v")" = 0 ] && [ "$(vips min "$work/difference.v")" = 0 ] ||
      fail "the example's PNG is not the tool's"
  fi

  # A failure: nothing on standard output, the tool's message and status.
  status=0
  "$work/cutout" "$source/README.md" "$work/no.png" >"$work/example.out" 2>"$work/example.err" ||
    status=$?
  local tool_status=0
  "$tool" "$source/README.md" "$work/no.png" 2>"$work/tool.err" || tool_status=$?
  [ "$status" = "$tool_status" ] || fail "the example ended with $status, the tool with $tool_status"
  [ ! -s "$work/example.out" ] || fail "the example printed on a failure"
  cmp -s "$work/example.err" "$work/tool.err" ||
    fail "the example said $(cat "$work/example.err"), the tool $(cat "$work/tool.err")"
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
  example) shift; example "$@" ;;
  manpage) shift; manpage "$@" ;;
  renders) shift; renders "$@" ;;
  *) fail "usage: install_test.sh layout|example|manpage|renders ..." ;;
esac
