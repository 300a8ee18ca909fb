#!/usr/bin/env bash
# Runs scripts/install-deps against stand-ins of dpkg, systemctl, sudo and apt-get
# (nothing on the machine is read or changed): every package is there already, and
# the servers samba ships are enabled.  The script must disable and mask each of
# them, install nothing, and on a second run find nothing left to do; where the
# machine has no systemctl it must end quietly.
#   install_deps_check.sh <source dir>
set -euo pipefail
script="$1/scripts/install-deps"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fakes="$work/bin"
state="$work/units"
log="$work/calls"
mkdir -p "$fakes" "$state"
fail() {
  echo "install-deps: $*" >&2
  echo "calls made:" >&2
  cat "$log" >&2 || true
  exit 1
}

fake() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$fakes/$1"
  chmod 755 "$fakes/$1"
}
fake id 'echo 1000'
fake sudo 'echo "sudo $*" >>"$QB_FAKE_LOG"; exec "$@"'
fake apt-get 'echo "apt-get $*" >>"$QB_FAKE_LOG"'
fake dpkg-query 'printf "install ok installed"'
fake dpkg '[ "$1" = -L ] && [ "$2" = samba ] || exit 0
for u in smbd.service nmbd.service samba-ad-dc.service; do echo "/lib/systemd/system/$u"; done
echo /usr/sbin/smbd'
fake systemctl 'echo "systemctl $*" >>"$QB_FAKE_LOG"
unit="${!#}"
case "$1" in
  is-enabled) cat "$QB_FAKE_UNITS/$unit" 2>/dev/null || { echo "not-found"; exit 1; }
              [ "$(cat "$QB_FAKE_UNITS/$unit")" = enabled ] ;;
  disable) echo disabled >"$QB_FAKE_UNITS/$unit" ;;
  mask) echo masked >"$QB_FAKE_UNITS/$unit" ;;
  *) exit 1 ;;
esac'
for unit in smbd.service nmbd.service samba-ad-dc.service; do echo enabled >"$state/$unit"; done

run() {
  : >"$log"
  PATH="$1:$PATH" QB_FAKE_LOG="$log" QB_FAKE_UNITS="$state" bash "$script" >"$work/out" 2>&1 ||
    fail "ended with an error: $(cat "$work/out")"
}

run "$fakes"
for unit in smbd.service nmbd.service samba-ad-dc.service; do
  [ "$(cat "$state/$unit")" = masked ] || fail "$unit is $(cat "$state/$unit"), not masked"
  grep -qx "sudo systemctl disable --quiet $unit" "$log" || fail "$unit was not disabled"
done
! grep -q '^apt-get' "$log" || fail "installed packages that were there already"

run "$fakes"
! grep -q '^sudo' "$log" || fail "a second run changed something: $(grep '^sudo' "$log")"

# A machine without systemctl: only the tools the script needs are on the PATH.
mkdir -p "$work/bare"
for tool in id sudo apt-get dpkg-query dpkg; do cp "$fakes/$tool" "$work/bare/"; done
for tool in bash cat grep sort basename; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
: >"$log"
PATH="$work/bare" QB_FAKE_LOG="$log" QB_FAKE_UNITS="$state" "$work/bare/bash" "$script" \
  >"$work/out" 2>&1 || fail "without systemctl it ended with an error: $(cat "$work/out")"
echo "install-deps: every server masked, a second run changes nothing"
