#!/usr/bin/env bash
# Checks that the README's set-up works on a fresh Debian 12: makes a clean bookworm root with
# debootstrap, copies in a clean clone of the repository's committed HEAD (in /root, as on a
# fresh machine) and this machine's own network settings (nothing else), and runs there, with
# chroot:
#   1. scripts/build-and-run.sh
#   2. scripts/test.sh
#   3. scripts/build-deb.sh, then installs the package with apt-get in a second fresh root (so
#      its Depends must bring everything the tool needs), runs it from another folder as root
#      and as nobody, removes it with dpkg -r and checks that nothing it installed is left.
# Prints how long each step took; exits non-zero when one fails. Needs root (or sudo), the
# Debian mirror and the npm registry. Takes half an hour or more: not for every CI run.
#
# Usage: scripts/check-fresh.sh [options] [WORKDIR]
#   WORKDIR         where the roots go (made; must not exist or be empty; not in the repository).
#                   Default: a new folder /var/tmp/tovalen-check-fresh.XXXXXX.
#   --cpus LIST     run the commands in the roots under taskset -c LIST (for instance 8-15).
#   --base TARBALL  while iterating: unpack this tarball of a pristine root instead of running
#                   debootstrap, or save the fresh root to it when it does not exist yet.
#   --no-package    skip step 3.
#   --keep          leave WORKDIR in place afterwards (unmounted) instead of removing it.
#   --mirror URL    the Debian mirror for debootstrap (default http://deb.debian.org/debian).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=""
base=""
package=1
keep=0
mirror=http://deb.debian.org/debian
work=""
arguments=("$@")

die() {
  echo "check-fresh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=${2:?--cpus needs a list}; shift 2 ;;
    --base) base=$(realpath -m "${2:?--base needs a file}"); shift 2 ;;
    --no-package) package=0; shift ;;
    --keep) keep=1; shift ;;
    --mirror) mirror=${2:?--mirror needs a URL}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) [ -z "$work" ] || die "one WORKDIR only"; work=$1; shift ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || die "needs root (debootstrap, mount, chroot) and there is no sudo"
  exec sudo -- "$0" "${arguments[@]}"
fi

for tool in debootstrap git taskset findmnt; do
  if ! command -v $tool >/dev/null; then
    [ $tool = debootstrap ] || die "$tool is missing"
    echo "check-fresh: installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
done

head=$(git -C "$repo" rev-parse HEAD)
branch=$(git -C "$repo" symbolic-ref --quiet --short HEAD || true)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "check-fresh: the working tree has changes that are not committed; they are not checked" >&2
fi

if [ -z "$work" ]; then
  work=$(mktemp -d /var/tmp/tovalen-check-fresh.XXXXXX)
else
  mkdir -p "$work"
  [ -z "$(ls -A "$work")" ] || die "$work is not empty"
fi
work=$(realpath "$work")
case $work/ in "$repo"/*) die "WORKDIR must not be inside the repository" ;; esac
build_root=$work/build-root
install_root=$work/install-root
pristine=${base:-$work/pristine.tar}

# --- clean-up: unmount everything under WORKDIR before anything is removed --------------------
mounted_under() { findmnt -rn -o TARGET | awk -v p="$1/" 'index($0 "/", p) == 1' | sort -r; }
unmount_all() {
  local m
  for m in $(mounted_under "$1"); do umount -R "$m" 2>/dev/null || umount -l "$m" || true; done
  [ -z "$(mounted_under "$1")" ]
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if ! unmount_all "$work"; then
    echo "check-fresh: could not unmount everything under $work; left in place" >&2
  elif [ $keep = 0 ]; then
    rm -rf --one-file-system "$work"
  else
    echo "check-fresh: kept $work" >&2
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- timing ------------------------------------------------------------------------------------
results=()
now() { date +%s.%N; }
report() {  # STEP START STATUS
  local seconds
  seconds=$(awk -v a="$2" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')
  local line
  line=$(printf '%-34s %5s s  %s' "$1" "$seconds" "$([ "$3" = 0 ] && echo passed || echo "FAILED ($3)")")
  results+=("$line")
  echo "check-fresh: $line" >&2
}
summary() {
  echo "check-fresh: summary ($(nproc) processors here${cpus:+, commands in the roots on $cpus}, HEAD $head)" >&2
  printf 'check-fresh:   %s\n' "${results[@]}" >&2
}

# --- the roots ---------------------------------------------------------------------------------
make_root() {  # DIR
  mkdir -p "$1"
  tar --numeric-owner -xpf "$pristine" -C "$1"
}

# This machine's own network settings, as a user's machine has its own: its apt configuration,
# the CA certificates it adds, its npm configuration, its name server and any proxy.
copy_network_settings() {  # ROOT
  local r=$1 f
  rm -rf "$r/etc/apt"
  cp -a /etc/apt "$r/etc/apt"
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$r/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$r/usr/local/share/ca-certificates/"
  fi
  # Certificates put straight into /etc/ssl/certs (not the links and bundle of ca-certificates).
  mkdir -p "$r/etc/ssl/certs"
  find /etc/ssl/certs -maxdepth 1 -type f ! -name ca-certificates.crt \
    -exec cp -a {} "$r/etc/ssl/certs/" \;
  [ ! -x "$r/usr/sbin/update-ca-certificates" ] || chroot "$r" update-ca-certificates >/dev/null
  for f in /etc/npmrc /usr/etc/npmrc; do
    [ ! -f "$f" ] || { mkdir -p "$r$(dirname "$f")"; cp -a "$f" "$r$f"; }
  done
  [ ! -f "$HOME/.npmrc" ] || cp -a "$HOME/.npmrc" "$r/root/.npmrc"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf"
  if [ -f /etc/environment ]; then
    grep -iE '^[[:space:]]*(export[[:space:]]+)?(http|https|ftp|no|all)_proxy=' /etc/environment \
      >>"$r/etc/environment" || true
  fi
}

mount_root() {  # ROOT
  local r=$1
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --make-rslave "$r/sys"
  mount --rbind /dev "$r/dev"
  mount --make-rslave "$r/dev"
}

# The environment of a root login on a fresh machine, plus this machine's proxies if any.
chroot_env=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM="${TERM:-dumb}"
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while IFS= read -r v; do chroot_env+=("$v"); done < <(
  { env; sed -nE 's/^[[:space:]]*(export[[:space:]]+)?//p' /etc/environment 2>/dev/null; } |
    grep -iE '^(http|https|ftp|no|all)_proxy=' | sed -E 's/="?([^"]*)"?$/=\1/' | sort -u)

in_root() {  # ROOT COMMAND
  local pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  "${pin[@]}" chroot "$1" /usr/bin/env -i "${chroot_env[@]}" /bin/bash -c "$2"
}

step() {  # NAME ROOT COMMAND
  local start status=0
  start=$(now)
  echo "check-fresh: --- $1" >&2
  in_root "$2" "$3" || status=$?
  report "$1" "$start" $status
  if [ $status != 0 ]; then
    summary
    exit 1
  fi
}

start=$(now)
if [ -n "$base" ] && [ -f "$base" ]; then
  echo "check-fresh: --- unpacking the pristine root $base" >&2
  make_root "$build_root"
  report "unpack the saved root" "$start" 0
else
  echo "check-fresh: --- debootstrap bookworm from $mirror" >&2
  status=0
  debootstrap bookworm "$build_root" "$mirror" >"$work/debootstrap.log" 2>&1 || status=$?
  report "debootstrap bookworm" "$start" $status
  if [ $status != 0 ]; then
    tail -n 20 "$work/debootstrap.log" >&2
    summary
    exit 1
  fi
  [ -z "$base" ] || mkdir -p "$(dirname "$base")"
  tar --numeric-owner -C "$build_root" -cpf "$pristine" .
fi

copy_network_settings "$build_root"
git clone --quiet --no-checkout --no-hardlinks "$repo" "$build_root/root/tovalen-vision"
git -C "$build_root/root/tovalen-vision" remote remove origin
if [ -n "$branch" ]; then
  git -C "$build_root/root/tovalen-vision" checkout --quiet -B "$branch" "$head"
else
  git -C "$build_root/root/tovalen-vision" checkout --quiet --detach "$head"
fi
mount_root "$build_root"

step "scripts/build-and-run.sh" "$build_root" "cd /root/tovalen-vision && scripts/build-and-run.sh"
step "scripts/test.sh" "$build_root" "cd /root/tovalen-vision && scripts/test.sh"

if [ $package = 1 ]; then
  step "scripts/build-deb.sh" "$build_root" "cd /root/tovalen-vision && scripts/build-deb.sh"
  make_root "$install_root"
  copy_network_settings "$install_root"
  mkdir -p "$install_root/tmp/package"
  cp "$build_root"/root/tovalen-vision/build-deb/*.deb "$install_root/tmp/package/"
  cp "$build_root/root/tovalen-vision/samples/chelsea.jpg" "$install_root/tmp/package/photo.jpg"
  mount_root "$install_root"
  step "install, run and remove the .deb" "$install_root" '
    set -euo pipefail
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      /tmp/package/*.deb >/tmp/package/apt.log || { tail -n 20 /tmp/package/apt.log; exit 1; }
    dpkg -L tovalen-vision >/tmp/package/files
    # From a folder of its own, as root and as a user that may not enter /root.
    mkdir -p /srv/photos /tmp/nobody
    cp /tmp/package/photo.jpg /srv/photos/photo.jpg
    cp /tmp/package/photo.jpg /tmp/nobody/photo.jpg
    chown nobody /tmp/nobody
    cd /srv/photos
    report=$(tovalen-vision photo.jpg out.png --crop)
    echo "as root: $report"
    [[ $report == "{\"w\":"* ]] && [ -s out.png ]
    cd /tmp/nobody
    report=$(runuser -u nobody -- tovalen-vision photo.jpg out.png)
    echo "as nobody: $report"
    [[ $report == "{\"w\":451,\"h\":300,\"x\":0,\"y\":0}" ]] && [ -s out.png ]
    runuser -u nobody -- mkdir cutouts
    report=$(runuser -u nobody -- tovalen-vision-batch cutouts photo.jpg)
    echo "the batch as nobody: $report"
    [[ $report == "{\"input\":\"photo.jpg\",\"output\":\"cutouts/photo.png\","* ]]
    # The batch writes the tool'"'"'s bytes with its record (a tEXt chunk) put in between two of
    # their chunks.
    text=$(grep -m1 -obUa tEXt cutouts/photo.png | cut -d: -f1)
    added=$(( $(stat -c %s cutouts/photo.png) - $(stat -c %s out.png) ))
    [ -n "$text" ] && [ "$added" -gt 12 ] &&
      cmp -s -n $((text - 4)) out.png cutouts/photo.png &&
      cmp -s <(tail -c +$((text - 3)) out.png) <(tail -c +$((text - 3 + added)) cutouts/photo.png)
    dpkg -r tovalen-vision >/dev/null
    left=0
    while IFS= read -r f; do
      if [ -e "$f" ] && [ ! -d "$f" ]; then echo "left after dpkg -r: $f"; left=1; fi
      if [ -d "$f" ] && [ -z "$(ls -A "$f")" ] && ! dpkg -S "$f" >/dev/null 2>&1; then
        echo "empty folder left after dpkg -r: $f"; left=1
      fi
    done </tmp/package/files
    [ $left = 0 ]
    echo "dpkg -r removed the $(grep -c . /tmp/package/files) paths the package installed"'
fi

summary
