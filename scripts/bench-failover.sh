#!/usr/bin/env bash
# Failover of a three-member "ha" cluster on loopback: the leader is killed
# (SIGKILL) again and again, and each time the seconds until a survivor's log
# says "taking the lead" are measured (the killed member is started again
# and follows before the next kill). One run per heartbeat interval H of the
# list; each prints its times, their min, median and max, and the range the
# election's timing gives. Runs the e2e binary's disabled case
# ClusterE2eTest.DISABLED_FailoverTimes (real agents, the test's console as
# the witness). Not part of the tests.
#
# The range: the election base is B = H + 4 for H < 6, else H + H/2 + 1; a
# follower stands once a random timeout T in [B + 1, 2B - 1] has passed since
# the last heartbeat it heard, which came 0 to H before the kill; the winner
# still needs the dead leader's approval, so it counts down three heartbeats
# and takes the lead 2H after winning. The election's timers run on the
# core's one-second tick: the timeout may end up to a second early, the first
# countdown tick comes up to a second late. A failover thus takes from B + H
# to 2B + 2H seconds; more when both survivors stand at once and neither
# wins, which costs another timeout.
#
# Usage: bench-failover.sh [--kills N] [--heartbeats LIST] [E2E_BINARY]
#   N default 20; LIST comma-separated seconds, default 2,7;
#   E2E_BINARY default build/tests/e2e_tests
set -euo pipefail
kills=20
heartbeats=2,7
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) kills=$2; shift 2 ;;
    --heartbeats) heartbeats=$2; shift 2 ;;
    *) break ;;
  esac
done
binary=$(realpath "${1:-build/tests/e2e_tests}")
[ -x "$binary" ] || { echo "no e2e binary at $binary" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-failover-XXXXXX)
trap 'rm -rf "$work"' EXIT

IFS=, read -r -a beat_list <<<"$heartbeats"
summary=""
for h in "${beat_list[@]}"; do
  if [ "$h" -lt 6 ]; then base=$((h + 4)); else base=$((h + h / 2 + 1)); fi
  low=$((base + h))
  high=$((2 * base + 2 * h))
  out="$work/h$h.txt"
  echo "== H=$h s, $kills kills (election base $base s, timeouts $((base + 1))..$((2 * base - 1)) s)"
  if ! QUORBEL_FAILOVER_KILLS=$kills QUORBEL_FAILOVER_HEARTBEAT=$h \
      "$binary" --gtest_also_run_disabled_tests --gtest_filter='ClusterE2eTest.DISABLED_FailoverTimes' \
      >"$out" 2>&1; then
    grep -E '^failover ' "$out" || true
    echo "the run failed; its last lines:" >&2
    tail -n 40 "$out" >&2
    exit 1
  fi
  grep -E '^failover ' "$out"
  stats=$(awk -v low="$low" -v high="$high" '/^failover / { t[n++] = $3 }
    END {
      if (n == 0) { print "no failovers"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      median = n % 2 ? t[(n - 1) / 2] : (t[n / 2 - 1] + t[n / 2]) / 2
      outside = 0
      for (i = 0; i < n; i++) if (t[i] < low || t[i] > high) outside++
      printf "min %.2f s, median %.2f s, max %.2f s over %d; expected %d..%d s, %d outside", \
             t[0], median, t[n - 1], n, low, high, outside
    }' "$out")
  echo "H=$h: $stats"
  summary+="H=$h: $stats"$'\n'
done
echo "== summary"
printf '%s' "$summary"
