#!/usr/bin/env bash
# Times every leg of CI's run (.ci/run, each command line of it a leg, in its order) the way CI
# meets it: a clean clone of HEAD, no compiler cache, on the given cores. Prints each leg's wall
# and processor time (user+sys, children included) with the load average before and after it,
# and the whole run's wall time. A leg that fails is shown with the end of its output, and the
# run stops there, as CI's would.
#   bench/ci_time.sh [cores] [legs]     (default cores: 0,1; legs: an extended regular expression,
#                                        only the legs that match it, e.g. 'first-command|fuzz')
# With CI_TIME_LOCK=<file>, each leg runs holding that lock (flock), so that timings others take
# on the same cores wait between legs rather than share the cores with one.
# The end-to-end client (tests/e2e/node_modules) and the Windows build's fetched sources
# (build/deps) are copied from this tree when it has them, so the legs do not wait on the network
# for them.
set -euo pipefail
cores=${1:-0,1}
only=${2:-.}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone --quiet "$root" "$work/src"
[ -d "$root/tests/e2e/node_modules" ] && cp -a "$root/tests/e2e/node_modules" "$work/src/tests/e2e/"
[ -d "$root/build/deps" ] && mkdir -p "$work/src/build" && cp -a "$root/build/deps" "$work/src/build/"
cd "$work/src"
export CCACHE_DISABLE=1

# The legs: .ci/run's lines that run something (not comments, `set` or `cd`).
mapfile -t legs < <(grep -vE '^[[:space:]]*(#|$|set |cd )' .ci/run)
echo "$(git rev-parse --short HEAD), cores $cores, $(nproc) cores in all"
total=0
for leg in "${legs[@]}"; do
  grep -qE -- "$only" <<<"$leg" || continue
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  status=ok
  lock=()
  [ -n "${CI_TIME_LOCK:-}" ] && lock=(flock "$CI_TIME_LOCK")
  "${lock[@]}" taskset -c "$cores" /usr/bin/time -o "$work/leg.time" -f "%e %U %S" bash -c "set -euo pipefail; $leg" \
    >"$work/leg.log" 2>&1 || status=FAILED
  after=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r wall user sys < <(tail -1 "$work/leg.time")
  total=$(echo "$total + $wall" | bc)
  printf '%-48s wall %7.1f s  cpu %7.1f s  load %s -> %s  %s\n' "$leg" "$wall" "$(echo "$user + $sys" | bc)" \
    "$before" "$after" "$status"
  if [ "$status" != ok ]; then tail -40 "$work/leg.log"; exit 1; fi
done
printf 'all legs: %.1f s (%d min %d s)\n' "$total" "$(echo "$total / 60" | bc)" "$(echo "$total % 60 / 1" | bc)"
