#!/usr/bin/env python3
"""Sums up endpoint_floods.sh runs: for each limit and attack, the valid launches answered 200
(of those tried), the median and worst time to their answer, and the slowest connect of all of them
(a full accept queue drops the SYN, which is sent again 1 s, 3 s, 7 s later), from
latency_probe.py's lines.
   bench/endpoint_floods_table.py <scratch> [<scratch> ...]"""
import glob, os, re, statistics, sys

LINE = re.compile(r'^(.{28}) connect\s+(-?[\d.]+)s answer\s+([\d.]+)s')

ORDER = ['noread', 'pipe', 'post', 'churn']


def rank(probe):
    mode = os.path.basename(probe).split('-')[1]
    return (ORDER.index(mode) if mode in ORDER else len(ORDER), probe)


print('| run | limit | attack | 200 of tried | median | worst | slowest connect | not 200 |')
print('|---|---:|---|---:|---:|---:|---:|---|')
for scratch in sys.argv[1:]:
    for d in sorted(glob.glob(os.path.join(scratch, 'L*')), key=lambda p: -int(p.rsplit('L', 1)[1])):
        probes = glob.glob(os.path.join(d, 'probe-*.out'))
        for f in sorted(probes, key=rank):
            attack = os.path.basename(f)[len('probe-'):-len('.out')]
            rows = [m for m in (LINE.match(l) for l in open(f)) if m]
            ok = sorted(float(m[3]) for m in rows if m[1].startswith('HTTP/1.1 200'))
            other = [f'{m[1].strip()} {float(m[3]):.2f}s' for m in rows if not m[1].startswith('HTTP/1.1 200')]
            med = f'{statistics.median(ok):.2f} s' if ok else '-'
            worst = f'{ok[-1]:.2f} s' if ok else '-'
            connect = max((float(m[2]) for m in rows), default=0)
            print(f'| {os.path.basename(scratch)} | {d.rsplit("L", 1)[1]} | {attack} | {len(ok)} of {len(rows)} | '
                  f'{med} | {worst} | {connect:.2f} s | {"; ".join(other) or "-"} |')
