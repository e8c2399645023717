#!/usr/bin/env bash
# Valid web launches through floods of the watch daemon's loopback endpoint from another local
# account, at several descriptor limits, with the security audits' probes (read from PROBES, not
# copied into the tree): harness.mjs and loopback_attack.py (the first audit's), latency_probe.py
# (t5's), attacks6.sh (t6's: each attack's busiest thread, threads and descriptors) and attack7.c
# (the latest: attack6.c's, t5's attacks plus `hold`, clients that each send one byte and reconnect
# when closed, with `zero`, the same sending nothing, `postclose`, a junk launch sent whole and
# closed before it is taken, `preclose`, preflights then close; SRC= binds the client to another
# 127.x address, BODY= replaces the launch's body). For each limit the program alone runs under
# `ulimit -n <limit>` (the harness's node keeps its own); each attack then runs as the other
# account for 24 s while latency_probe.py, as this account, sends a valid launch every 2 s (40 s
# bound), with the machine's load read before and after it; then `postclose` whose body is a
# well-formed token for the person's task signed by another key; `hold` from 127.0.0.2; `hold` and
# `zero` by this account (the person's own programs); the project's loopback_flood_clients in its
# `zero` and `postclose` modes; `hold` with 8 × 500 clients for 40 s (the attacker's soft limit
# raised to 8192); then a 10 s connect flood with each of the program's threads' processor time
# read before and after. Everything (daemon, harness, attacker, probe) is pinned to CPUS.
#   bench/endpoint_floods.sh <build> <scratch> [limits] [cpus] [account]
#   defaults: limits "1024 64 32", cpus 6,7, account nobody; summary: endpoint_floods_table.py
#   SOFT=1 lowers the soft limit alone (the hard one stays as it is, and the program may raise it).
#   ATTACKS= the 24 s attacks (default "noread:70 pipe:70 post:70 churn:8 churn:24 hold:8 zero:8
#   postclose:16 postclose:32 preclose:16"); MORE= the runs after them (default "signed src2 own
#   clients", each named by its folder), BIG_HOLD=0 leaves out the 8 × 500 one.
set -uo pipefail
build=$(cd "$1" && pwd); scratch=$2; limits=${3:-"1024 64 32"}; cpus=${4:-6,7}; other=${5:-nobody}
root=$(cd "$(dirname "$0")/.." && pwd)
probes=${PROBES:-/work/shared/audits/probes}
attacks=${ATTACKS-"noread:70 pipe:70 post:70 churn:8 churn:24 hold:8 zero:8 postclose:16 postclose:32 preclose:16"}

mkdir -p "$scratch" && chmod 755 "$scratch" && cd "$scratch" || exit 1
cp "$probes/security/harness.mjs" "$probes/security/loopback_attack.py" \
   "$probes/t5-security/latency_probe.py" "$probes/t6-security/attacks6.sh" . || exit 1
chmod 755 attacks6.sh
ln -sfn "$root/tests/e2e/node_modules" node_modules
# The one change to the harness: while it waits for the daemon it keeps the last status it read,
# so that a daemon that never gets ready says why.
sed -i 's|if (s.structuredContent.daemon.ready) daemon|writeFileSync(`${out}/daemon-wait.json`, JSON.stringify(s.structuredContent.daemon)); &|' harness.mjs
grep -q daemon-wait harness.mjs || { echo "harness.mjs changed: the daemon wait is not where expected"; exit 1; }
# The other: the harness ends after 20 minutes, less than the attacks of one limit take.
sed -i 's|Date.now() - t0 < 20 \* 60 \* 1000|Date.now() - t0 < 90 * 60 * 1000|' harness.mjs
grep -q '90 \* 60 \* 1000' harness.mjs || { echo "harness.mjs changed: its time limit is not where expected"; exit 1; }
cc -O2 -pthread "$probes/t7-security/attack7.c" -o attack7 && chmod 755 attack7 || exit 1
# The attacker with room for 8 × 500 connections (its hard limit is this shell's), and from 127.0.0.2.
printf '#!/bin/sh\nulimit -n 8192 || exit 1\nexec %s/attack7 "$@"\n' "$scratch" > attack7big && chmod 755 attack7big
printf '#!/bin/sh\nSRC=127.0.0.2 exec %s/attack7 "$@"\n' "$scratch" > attack7src && chmod 755 attack7src
# The project's flood clients as attacks6.sh starts an attacker (port, mode, threads, seconds,
# origin), 100 clients a thread.
cp "$build/tests/loopback/loopback_flood_clients" . && chmod 755 loopback_flood_clients || exit 1
printf '#!/bin/sh\nexec timeout "$4" %s/loopback_flood_clients "$1" "$(($3 * 100))" "$2" "$5"\n' \
  "$scratch" > floodclients && chmod 755 floodclients
export ATTACK=$scratch/attack7

load() { cut -d' ' -f1-3 /proc/loadavg; }

# One attack MODE:THREADS for SECS seconds by attacks6.sh into DIR, with the load before and after.
attack() {
  local dir=$1 a=$2 secs=$3 mode=${2%%:*} n=${2##*:} as=${4:-$other}
  echo "$(load)" > "$dir/load-$mode-$n"
  taskset -c "$cpus" ./attacks6.sh "$dir" "$as" "$a" "$secs" | tee "$dir/attacks6-$mode-$n.log"
  echo "$(load)" >> "$dir/load-$mode-$n"
  echo "   load before / after: $(paste -sd'/' "$dir/load-$mode-$n")"
}

# The serving thread's share of a core: the thread with the most processor time over a 10 s
# connect flood (the workers only answer launches), beside the whole process and the threads made.
serve_share() {
  local out=$1 pid=$2 port=$3 origin=$4
  ticks() { for t in /proc/"$pid"/task/*; do echo "${t##*/} $(awk '{print $14+$15}' "$t/stat")"; done | sort; }
  ticks > "$out/ticks-before"
  local c0; c0=$(awk '{print $14+$15}' /proc/"$pid"/stat)
  perf stat -e sched:sched_process_fork -p "$pid" -o "$out/perf-churn.txt" -- sleep 10 &
  local perfpid=$!
  taskset -c "$cpus" runuser -u "$other" -- ./attack7 "$port" churn 8 10 "$origin" > "$out/attack-share.out" 2>&1
  wait "$perfpid"
  local c1; c1=$(awk '{print $14+$15}' /proc/"$pid"/stat)
  ticks > "$out/ticks-after"
  echo "serve share (churn x8, 10 s; load $(load)): $(cat "$out/attack-share.out")"
  echo "   process processor $((c1 - c0))/100 s; threads made: $(awk '/sched_process_fork/{print $1}' "$out/perf-churn.txt")"
  echo "   busiest threads (tid ticks/100 s): $(join "$out/ticks-before" "$out/ticks-after" | awk '{print $1, $3-$2}' | sort -k2 -nr | head -3 | paste -sd';')"
}

for limit in $limits; do
  out=$scratch/L$limit; rm -rf "$out"; mkdir -p "$out"
  printf '#!/bin/sh\nulimit -%sn %s\nexec %s/artifact "$@"\n' "${SOFT:+S}" "$limit" "$build" > "$scratch/artifact-nofile$limit"
  chmod 755 "$scratch/artifact-nofile$limit"
  ( ARTIFACT=$scratch/artifact-nofile$limit BUILD=$build STUB=$build/tests/hostlaunch/stub_host OUT=$out \
      taskset -c "$cpus" setsid node harness.mjs > "$out/harness.log" 2>&1 ) &
  hpid=$!
  for _ in $(seq 1 90); do [ -s "$out/live.json" ] && break; kill -0 "$hpid" 2>/dev/null || break; sleep 1; done
  echo "#### limit $limit (cpus $cpus, load at start $(load))"
  if [ ! -s "$out/live.json" ]; then
    echo "no daemon ready; its last status: $(cat "$out/daemon-wait.json" 2>/dev/null)"
    echo "the harness: $(grep -m1 Error "$out/harness.log")"
    touch "$out/stop"; wait "$hpid"; continue
  fi
  J() { python3 -c "import json;print(json.load(open('$out/live.json'))['$1'])"; }
  pid=$(J pid); port=$(J loopbackPort); origin=$(J appOrigin)
  echo "program $pid: $(grep 'open files' /proc/"$pid"/limits)"
  for a in $attacks; do attack "$out" "$a" 24; done
  # Each in a folder of its own, beside the other runs' files: attacks6.sh names its files by mode
  # and threads.
  sub() {
    mkdir -p "$out/$1"
    for f in live.json daemon-changes.log mcp-latency.log; do ln -sfn "../$f" "$out/$1/$f"; done
    echo "### $1"
  }
  more=" ${MORE-signed src2 own clients} "
  if [[ $more == *" signed "* ]]; then
    sub signed
    body=$(cd "$scratch" && python3 -c "
import sys; sys.argv=['x','$out/live.json']
import loopback_attack as la
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
print(la.launch_body(la.token(key=Ed25519PrivateKey.generate())))")
    printf '#!/bin/sh\nBODY=%s exec %s/attack7 "$@"\n' "'$body'" "$scratch" > "$scratch/attack7sig"
    chmod 755 "$scratch/attack7sig"
    [ -n "$body" ] && ATTACK=$scratch/attack7sig attack "$out/signed" postclose:16 24
  fi
  if [[ $more == *" src2 "* ]]; then sub src2; ATTACK=$scratch/attack7src attack "$out/src2" hold:8 24; fi
  if [[ $more == *" own "* ]]; then
    sub own; attack "$out/own" hold:8 24 "$(id -un)"; attack "$out/own" zero:8 24 "$(id -un)"
  fi
  if [[ $more == *" clients "* ]]; then
    sub clients
    for a in zero:8 postclose:1; do ATTACK=$scratch/floodclients attack "$out/clients" "$a" 24; done
  fi
  if [ "${BIG_HOLD:-1}" = 1 ]; then
    sub hold500
    HOLD=500 ATTACK=$scratch/attack7big attack "$out/hold500" hold:8 40
  fi
  echo "load at end of attacks $(load)"
  serve_share "$out" "$pid" "$port" "$origin"
  touch "$out/stop"; wait "$hpid"
done
