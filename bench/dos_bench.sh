#!/usr/bin/env bash
# Prints what DELETE, UNJOIN, JOIN and CATCHUP _ALL cost when QUILLBAR.EXE runs them
# in Debian's DOS emulator (headless), beside the Linux binary on copies of the same
# files, on BBSes of 2,000 and 20,000 users with 100 and 2,000 subboards made by
# quillbar-tool make.  Each figure is the median of whole runs on a fresh copy of
# the BBS: for the emulator, its start with the command less its start with an empty
# DOS program (a .COM that only ends); for Linux, the whole run (its static binary
# starts as fast as /bin/true, whose time is printed beside).  The BBSes
# are made for one node: the emulator refuses region locks, which a multinode BBS
# needs.  It prints and never fails a build.
#                          usage: bench/dos_bench.sh [build-dir] [runs] [sizes...]
# sizes are USERSxSUBBOARDS (default: 2000x100 2000x2000 20000x100 20000x2000).
# The emulator runs with cycles=max, as the tests run it; with it the emulated
# processor speeds up over the first second or so of a start, which a short command
# does not fill.  QB_DOSBOX_CYCLES (such as "fixed 200000") sets a constant speed,
# under which the figures grow with the work done.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
shift 2 2>/dev/null || shift $#
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2000x100 2000x2000 20000x100 20000x2000)
bin=$PWD/$build/quillbar
tool=$PWD/$build/quillbar-tool
exe=$PWD/$build/dos/QUILLBAR.EXE
for f in "$bin" "$tool" "$exe"; do
  if [ ! -e "$f" ]; then echo "no $f: build first (QUILLBAR.EXE needs g++-multilib)"; exit 0; fi
done
for p in dosbox python3; do
  if ! command -v "$p" >/dev/null; then echo "no $p: scripts/install-deps installs it"; exit 0; fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An empty DOS program: mov ax,4C00h; int 21h.
printf '\xb8\x00\x4c\xcd\x21' >"$work/NOOP.COM"
mkdir -p "$work/home"
cat >"$work/home/dosbox.conf" <<EOF
[sdl]
fullscreen=false
[dosbox]
memsize=16
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[serial]
serial1=disabled
serial2=disabled
[autoexec]
EOF

# A BBS description: users in a shuffled order (a random tree), subboards S0000 on
# with 20 random members each; the current user BENCH USER is a member of every
# subboard but the last, which JOIN takes.
describe() {
  python3 - "$1" "$2" <<'PY'
import random, sys
users, boards = int(sys.argv[1]), int(sys.argv[2])
random.seed(1)
names = ["USER %06d" % i for i in range(users - 1)] + ["BENCH USER"]
random.shuffle(names)
out = ["[bbs]", "node_count = 1", "data_dir = 'DATA\\'", 'current_user = "BENCH USER"',
       'current_subboard = "S0000"', "timing_method = 2"]
for n in names:
    out += ["[[user]]", 'name = "%s"' % n]
for s in range(boards):
    out += ["[[subboard]]", 'name = "S%04d"' % s, "path = 'MSG\\'", "first_message = 1",
            "last_message = 500"]
    members = random.sample(range(users - 1), 20)
    if s != boards - 1:
        members.insert(random.randrange(21), -1)
    for m in members:
        out += ["[[subboard.member]]",
                'name = "%s"' % ("BENCH USER" if m < 0 else "USER %06d" % m), "last_read = 3"]
print("\n".join(out))
PY
}

# The user at the greatest depth of USER.SL2's tree, with underscores for blanks.
deepest() {
  "$tool" dump --json "$1/DATA/USER.SL2" | python3 -c '
import json, sys
users = json.load(sys.stdin)["users"]
print(max(users, key=lambda u: u["depth"])["name"].replace(" ", "_"))'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }
# A fresh copy, written out first: a command that commits its changes would otherwise
# wait for the copy's own pages to reach the disk, which files at rest never hold.
fresh() { rm -rf "$work/bbs"; cp -r "$1" "$work/bbs"; sync; }

# Microseconds of one emulator start that runs one DOS command line; the first
# line it printed goes to $work/line.
dosbox_us() {
  printf '%s > OUT.TXT\r\nEXIT\r\n' "$1" >"$work/bbs/RUN.BAT"
  cp "$exe" "$work/NOOP.COM" "$work/bbs/"
  local t0=$EPOCHREALTIME
  HOME=$work/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 \
    dosbox -conf "$work/home/dosbox.conf" -c "mount c \"$work/bbs\"" -c "c:" -c "RUN.BAT" \
    >/dev/null 2>&1
  local t1=$EPOCHREALTIME
  local out
  out=$(find "$work/bbs" -maxdepth 1 -iname OUT.TXT | head -1)
  if [ -n "$out" ]; then head -1 "$out" | tr -d '\r' >"$work/line"; else echo "(no output)" >"$work/line"; fi
  echo $((${t1/./} - ${t0/./}))
}

linux_us() {
  local t0 t1
  cd "$work/bbs" || return
  t0=$EPOCHREALTIME
  "$@" >"$work/line.linux" 2>&1
  t1=$EPOCHREALTIME
  cd "$OLDPWD" || return
  echo $((${t1/./} - ${t0/./}))
}

# Median over the runs, a fresh copy of the BBS for each.
dos_median() {
  local master=$1 line=$2 i
  for ((i = 0; i < runs; i++)); do fresh "$master"; dosbox_us "$line"; done | median
}
linux_median() {
  local master=$1 i
  shift
  for ((i = 0; i < runs; i++)); do fresh "$master"; linux_us "$@"; done | median
}

ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (a - b) / 1000 }'; }

echo "QUILLBAR.EXE in $(dosbox --version 2>/dev/null | grep -m1 -i version | tr -s ' ') beside the Linux binary"
echo "(cycles=${QB_DOSBOX_CYCLES:-max}; medians of $runs whole runs on a fresh copy each; $(nproc) cores, $(uname -r))"
echo
printf '%-7s %-6s %-8s %12s %10s  %s\n' users boards command "DOS ms" "Linux ms" \
  "first line (DOS | Linux)"
for size in "${sizes[@]}"; do
  users=${size%x*} boards=${size#*x}
  master=$work/master-$size
  describe "$users" "$boards" >"$work/bbs.toml"
  if ! "$tool" make "$work/bbs.toml" "$master" >/dev/null; then echo "make failed for $size"; continue; fi
  victim=$(deepest "$master")
  last=$(printf 'S%04d' $((boards - 1)))
  empty=$(dos_median "$master" "NOOP.COM")
  true_us=$(linux_median "$master" /bin/true)
  for c in "DELETE $victim" "UNJOIN BENCH_USER S0000" "JOIN BENCH_USER $last" \
           "CATCHUP BENCH_USER _ALL"; do
    dos=$(dos_median "$master" "QUILLBAR.EXE $c")
    dosline=$(cat "$work/line")
    read -ra words <<<"$c"
    linux=$(linux_median "$master" "$bin" "${words[@]}")
    linuxline=$(head -1 "$work/line.linux" | tr -d '\r')
    printf '%-7s %-6s %-8s %12s %10s  %s | %s\n' "$users" "$boards" "${c%% *}" \
      "$(ms "$dos" "$empty")" "$(ms "$linux" 0)" "${dosline:0:44}" "${linuxline:0:44}"
  done
  printf '%-7s %-6s %-8s %12s %10s  %s\n' "$users" "$boards" "(empty)" "$(ms "$empty" 0)" \
    "$(ms "$true_us" 0)" "the emulator's start with NOOP.COM | /bin/true"
done
exit 0
