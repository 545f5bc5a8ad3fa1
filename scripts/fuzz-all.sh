#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer over the libraries too) and runs each for
# SECONDS, JOBS at a time, each from its kept corpus (fuzz/corpus/<target>/).
# What a run finds stays in OUT: the new inputs in OUT/<target>/, an input
# that crashed, leaked, ran out of time or memory as OUT/<target>-crash-<sha1>
# (leak-, timeout-, oom-), the run's log as OUT/<target>.log. A target stops
# at its first finding. Exits 1 when any target found something.
#
#   scripts/fuzz-all.sh [-j JOBS] [-o OUT] SECONDS [TARGET...]
#       (defaults: 6 jobs, build-fuzz/findings, every fuzz/fuzz_*.cpp)
set -euo pipefail

jobs=6
out=
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    -o) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
  sed -n '10,11p' "$0" >&2
  exit 2
fi
seconds=$1; shift

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
out=$(realpath -m "${out:-build-fuzz/findings}")

if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a | grep -q /; then
  echo "fuzz-all: needs clang with libFuzzer (Debian 12: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORBEL_FUZZ=ON \
  -DQUORBEL_SANITIZE=address -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_BENCH=OFF > /dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

# The runs never reach the user's own files; leaks in third-party code are
# suppressed as in the sanitizer suites.
home=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-all-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$repo/tests/sanitizers/lsan.supp:print_suppressions=0

mkdir -p "$out"
# Findings of earlier runs into the same folder are not this run's.
started=$home/started
touch "$started"
run() {
  local t=$1
  mkdir -p "$out/$t"
  # A finding ends the run with a non-zero status; the summary reads the
  # artifacts, so the status itself is not needed here.
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/$t-" "$out/$t" "fuzz/corpus/$t" > "$out/$t.log" 2>&1 || true
}

echo "Running ${#targets[@]} targets for $seconds s each, $jobs at a time; findings in $out"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run "$t" &
  running=$((running + 1))
done
wait

found=0
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -n 1)
  artifacts=$(find "$out" -maxdepth 1 -name "$t-*" -newer "$started" -printf '%f ' 2>/dev/null || true)
  if [ -n "$artifacts" ]; then
    found=1
    printf '%-28s FOUND %s(log %s)\n' "$t" "$artifacts" "$out/$t.log"
  else
    printf '%-28s ok, %s runs\n' "$t" "${runs:-?}"
  fi
done
exit "$found"
