#!/usr/bin/env bash
# Prints the figures of QUILLBAR side by side, with public tools only (bash,
# strace -c, /usr/bin/time, python3 for a foreign lock): whole-process time of each
# command against /bin/true, host system calls against the DOS file steps the
# command takes on the simulation, the processor time of a node that waits out a
# foreign header lock for all 46 attempts, the wait itself, peak memory, and the
# time of quillbar-tool make on 100,000 users in sorted and in shuffled order.
# It prints and never fails a build.      usage: bench/figures.sh [build-dir] [runs]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
bin=$PWD/$build/quillbar
if [ ! -x "$bin" ]; then echo "no $bin: build first"; exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample=tests/data/sample-bbs
fresh() { rm -rf "$work/bbs"; cp -r "$sample" "$work/bbs"; chmod -R u+w "$work/bbs"; }

commands=("CATCHUP ALICE_COOPER GENERAL" "CATCHUP ALICE_COOPER _ALL" "JOIN ALICE_COOPER GAMES"
          "UNJOIN ALICE_COOPER GENERAL" "VALIDATE ALICE_COOPER 3" "DELETE ZED_ZULU")

# DOS file steps per command, counted on the simulation by the proof tests.
steps_file=$work/steps
if [ -x "$build/tests/proof_test" ]; then
  QB_FIGURES_OUT=$steps_file "$build/tests/proof_test" \
    --gtest_filter='CrashSweep.SampleBbsCommandsLeaveItSound' >/dev/null 2>&1
fi
dos_steps() { grep -F "sample-steps $1|" "$steps_file" 2>/dev/null | cut -d'|' -f2; }

# Mean wall time of a command in microseconds, a fresh BBS for every run.
mean_us() {
  local total=0 t0 t1 i
  for ((i = 0; i < runs; i++)); do
    fresh
    cd "$work/bbs" || return
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    cd "$OLDPWD" || return
    total=$((total + ${t1/./} - ${t0/./}))
  done
  echo $((total / runs))
}

echo "QUILLBAR figures ($runs runs each, $(nproc) cores, $(uname -r))"
echo
true_us=$(mean_us /bin/true)
printf '%-30s %10s %8s %10s %10s %10s\n' command "wall us" "x true" syscalls "DOS steps" "peak KB"
printf '%-30s %10s %8s %10s %10s %10s\n' /bin/true "$true_us" 1.0 - - -
for c in "${commands[@]}"; do
  read -ra words <<<"$c"
  us=$(mean_us "$bin" "${words[@]}")
  fresh
  calls=$(cd "$work/bbs" && strace -f -c -o "$work/strace" "$bin" "${words[@]}" >/dev/null 2>&1;
          awk '/ total$/ {print $4}' "$work/strace")
  fresh
  peak=$(cd "$work/bbs" && /usr/bin/time -f '%M' "$bin" "${words[@]}" 2>&1 >/dev/null | tail -1)
  printf '%-30s %10s %8s %10s %10s %10s\n' "$c" "$us" \
    "$(awk -v a="$us" -v b="$true_us" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}')" \
    "${calls:-?}" "$(dos_steps "$c")" "$peak"
done

echo
echo "A node that waits out a foreign lock on USER.SL2 (bytes 0 to 11) for all 46 attempts:"
fresh
python3 - "$work/bbs/DATA/USER.SL2" 40 <<'PY' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 12, 0, os.SEEK_SET)   # a classic fcntl lock, as a DOS emulator takes
open(sys.argv[1] + ".held", "w").close()
time.sleep(float(sys.argv[2]))
PY
holder=$!
while [ ! -e "$work/bbs/DATA/USER.SL2.held" ]; do sleep 0.05; done
out=$(cd "$work/bbs" && /usr/bin/time -f 'TIME %e %U %S %M' "$bin" VALIDATE ALICE_COOPER 3 2>&1)
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
read -r _ elapsed user sys peak <<<"$(grep '^TIME' <<<"$out")"
echo "$out" | grep -v '^TIME' | sed 's/\r$//; s/^/  output: /'
awk -v e="$elapsed" -v u="$user" -v s="$sys" -v m="$peak" 'BEGIN {
  printf "  elapsed %.1f s (about 25 s expected), processor %.2f s = %.2f%% of the wait (goal: under 1%%), peak %d KB\n",
         e, u + s, (e > 0 ? 100 * (u + s) / e : 0), m }'
echo
echo "quillbar-tool make of 100,000 users and 1,000 subboards (5 members each), by the users' order:"
tool=$PWD/$build/quillbar-tool
if [ -x "$tool" ]; then
  for order in sorted shuffled; do
    python3 - "$order" >"$work/make.toml" <<'PY'
import random, sys
names = ["USER %06d" % i for i in range(100000)]
if sys.argv[1] == "shuffled":
    random.seed(1)
    random.shuffle(names)
out = ["[bbs]", "data_dir = 'DATA\\'"]
for n in names:
    out += ["[[user]]", 'name = "%s"' % n]
for s in range(1000):
    out += ["[[subboard]]", 'name = "S%04d"' % s, "path = 'MSG\\'"]
    for j in range(5):
        out += ["[[subboard.member]]", 'name = "%s"' % names[(s * 7 + j) % len(names)]]
print("\n".join(out))
PY
    rm -rf "$work/made"
    t=$( { /usr/bin/time -f 'TIME %e %M' "$tool" make "$work/make.toml" "$work/made" >/dev/null; } 2>&1 | grep '^TIME')
    read -r _ elapsed peak <<<"$t"
    printf '  %-9s %6s s, peak %d KB\n' "$order" "$elapsed" "$peak"
  done
fi
exit 0
