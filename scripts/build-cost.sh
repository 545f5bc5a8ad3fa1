#!/usr/bin/env bash
# Measures what a cold build costs: clones a commit into a temporary folder,
# configures, builds and runs the tests there with the compiler cache off, and
# prints wall time, user+system CPU seconds and CPU seconds per 1,000 lines.
#
#   scripts/build-cost.sh [-j JOBS] [REF]      (defaults: nproc, HEAD)
set -euo pipefail

jobs=$(nproc)
ref=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) ref="$1"; shift ;;
  esac
done

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/build-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

git clone -q --no-checkout "$repo" "$work/src"
git -C "$work/src" checkout -q "$commit"
# What `make test` installs first (the cloud tests' servers among it), outside
# the measured phases: without it those tests fail at once and cost nothing.
if [ -f "$work/src/scripts/install-deps.sh" ]; then
  (cd "$work/src" && bash scripts/install-deps.sh > "$work/deps.log" 2>&1) || {
    tail -n 20 "$work/deps.log" >&2; exit 1; }
fi

# Cold means no compiler cache at all, whatever the launcher in CMakeLists.txt.
export CCACHE_DISABLE=1

# Wall, user and system seconds of the children a command waits for. The
# shell's `times` must run in this shell (a subshell starts from zero); its
# second line holds the children's user and system time as XmY.Zs.
child_cpu() {
  times > "$work/times"
  awk 'NR == 2 {
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); s[i] = p[1] * 60 + p[2] }
    printf "%.2f,%.2f\n", s[1], s[2] }' "$work/times"
}
measure() {
  local out=$1; shift
  local start end before after status=0
  child_cpu > "$work/cpu"; before=$(< "$work/cpu")
  start=$(date +%s.%N)
  "$@" || status=$?
  end=$(date +%s.%N)
  child_cpu > "$work/cpu"; after=$(< "$work/cpu")
  echo "$start $end $before $after" > "$out"
  return "$status"
}

build() {
  cmake -S "$work/src" -B "$work/src/build" -G Ninja > "$work/configure.log"
  cmake --build "$work/src/build" -j "$jobs" > "$work/build.log"
}
run_tests() {
  (cd "$work/src/build" && ctest -j "$jobs" --output-on-failure > "$work/test.log" 2>&1)
}

echo "Measuring ${commit:0:7} with $jobs jobs in $work (compiler cache off)"
if ! measure "$work/build.t" build; then
  tail -n 40 "$work/build.log" >&2
  exit 1
fi
tests_ok=1
measure "$work/test.t" run_tests || tests_ok=0

lines() {
  (cd "$work/src" && git ls-files -z -- "$1" | grep -z -E '\.(c|cc|cpp|h|hpp|inc)$' \
    | xargs -0 cat | wc -l)
}
src_lines=$(lines src)
test_lines=$(lines tests)
summary=$(grep -E 'tests passed|tests failed' "$work/test.log" || true)

awk -v s="$src_lines" -v t="$test_lines" -v j="$jobs" -v summary="$summary" \
    -v b="$(cat "$work/build.t")" -v r="$(cat "$work/test.t")" '
function phase(name, v,   f, u0, u1, wall, cpu) {
  split(v, f, " "); split(f[3], u0, ","); split(f[4], u1, ",")
  wall = f[2] - f[1]
  user = u1[1] - u0[1]; sys = u1[2] - u0[2]; cpu = user + sys
  printf "%-6s wall %8.1f s   user %8.1f s   system %7.1f s   CPU %8.1f s\n", name, wall, user, sys, cpu
  W += wall; C += cpu; U += user; S += sys
}
BEGIN {
  phase("build", b); phase("tests", r)
  printf "%-6s wall %8.1f s   user %8.1f s   system %7.1f s   CPU %8.1f s\n", "total", W, U, S, C
  printf "lines  src %d + tests %d = %d (C++ sources and headers)\n", s, t, s + t
  printf "cost   %.2f CPU-seconds per 1,000 lines (build and tests, %d jobs)\n", C * 1000 / (s + t), j
  if (summary != "") print "ctest  " summary
}'
if [ "$tests_ok" -ne 1 ]; then
  echo "Tests that did not pass:" >&2
  grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|Not Run|Exception|SEGFAULT|Subprocess aborted)' \
    "$work/test.log" >&2 || true
  exit 1
fi
