#!/usr/bin/env bash
# Times the README's test command the way a new user meets it: a clean clone of HEAD, no
# compiler cache, two cores. Prints wall and processor time (user+sys) of the configure, build
# and test phases, then the ten slowest compile units and the ten slowest tests.
#   bench/test_command_time.sh [cores]     (default cores: 0,1)
#   KEEP_LOGS=<dir> also copies the ninja log, ctest's timings and the tests' output there.
set -euo pipefail
cores=${1:-0,1}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP_LOGS:-}" ] && cp "$work/src/build/asan/.ninja_log" "$work/src/build/asan/Testing/Temporary/CTestCostData.txt" "$work/src/build/asan/Testing/Temporary/LastTest.log" "$KEEP_LOGS"/ 2>/dev/null; rm -rf "$work"' EXIT

git clone --quiet "$root" "$work/src"
if [ -d "$root/tests/e2e/node_modules" ]; then
  cp -a "$root/tests/e2e/node_modules" "$work/src/tests/e2e/"
fi
cd "$work/src"
export CCACHE_DISABLE=1

phase() {
  local name=$1; shift
  local load; load=$(cut -d' ' -f1-3 /proc/loadavg)
  local status=ok
  taskset -c "$cores" /usr/bin/time -o "$work/$name.time" -f "%e %U %S" "$@" > "$work/$name.log" 2>&1 ||
    { status=FAILED; tail -40 "$work/$name.log"; }
  read -r wall user sys < <(tail -1 "$work/$name.time")
  printf '%-9s wall %7.1f s   cpu %7.1f s   (load before: %s) %s\n' "$name" "$wall" "$(echo "$user + $sys" | bc)" "$load" "$status"
  [ "$status" = ok ] || [ "$name" = test ]
}
phase configure cmake --preset asan
phase build cmake --build --preset asan
phase test ctest --preset asan

# head closes the pipes early; that is not a failure of the script.
set +o pipefail
echo "ten slowest compile units (s):"
awk 'NR > 1 { printf "%8.1f %s\n", ($2 - $1) / 1000, $4 }' build/asan/.ninja_log | sort -rn | head -10
echo "ten slowest tests (s):"
sort -k3 -rn build/asan/Testing/Temporary/CTestCostData.txt | awk 'NF == 3 { printf "%8.1f %s\n", $3, $1 }' | head -10
