#!/usr/bin/env python3
"""Sums up endpoint_floods.sh runs in the security audit's form: for each limit (and the endpoint's
slots there) and attack, the valid launches answered 200 of those tried and the others' answers,
the median and worst time to the answers 200, the busiest thread's share of a core, the program's
threads and descriptors (before / most / 5 s after), the slowest connect of all (a full accept
queue drops the SYN, which is sent again 1 s, 3 s, 7 s later), and the machine's load (1-minute
average) before and after the attack; from latency_probe.py's and attacks6.sh's lines.
   bench/endpoint_floods_table.py <scratch> [<scratch> ...]"""
import glob, os, re, statistics, sys

LINE = re.compile(r'^(.{28}) connect\s+(-?[\d.]+)s answer\s+([\d.]+)s')
ARTIFACT = re.compile(r'busiest thread (\d+)/100 s over (\d+) s .*threads (\d+) / most (\d+) / (\d+) 5 s after; '
                      r'fds (\d+) / most (\d+) / (\d+) 5 s after')
ORDER = ['noread', 'pipe', 'post', 'churn', 'hold', 'zero', 'postclose', 'preclose']
# The runs after the 24 s attacks, each in a folder of its own, in the order the script makes them.
FOLDERS = {'signed': 'signed token, ', 'src2': 'from 127.0.0.2, ', 'own': "the person's ",
           'clients': 'loopback_flood_clients ', 'hold500': ''}


def slots(limit):
    # What MaxConnections gives: the limit less 56 descriptors kept, at most 64.
    return min(64, limit - 56)


def rank(probe):
    mode = os.path.basename(probe).split('-')[1]
    folder = os.path.basename(os.path.dirname(probe))
    later = list(FOLDERS).index(folder) + 1 if folder in FOLDERS else 0
    return (later, ORDER.index(mode) if mode in ORDER else len(ORDER), probe)


def row(run, limit, probe):
    folder, name = os.path.split(probe)
    attack = name[len('probe-'):-len('.out')]
    mode, threads = attack.split('-')
    where = os.path.basename(folder)
    if where == 'clients':
        label = f'{mode} ×{int(threads) * 100}'
    elif where == 'hold500':
        label = f'{mode} {threads}×500'
    else:
        label = f'{mode} {threads}×100' if mode in ('hold', 'zero') else f'{mode} ×{threads}'
    label = FOLDERS.get(where, '') + label
    rows = [m for m in (LINE.match(l) for l in open(probe)) if m]
    ok = sorted(float(m[3]) for m in rows if m[1].startswith('HTTP/1.1 200'))
    others = {}
    for m in rows:
        if not m[1].startswith('HTTP/1.1 200'):
            answer = m[1].strip().replace('HTTP/1.1 ', '')
            others[answer] = others.get(answer, 0) + 1
    answered = f'{len(ok)}/{len(rows)}' + ''.join(f', {n}× {a}' for a, n in others.items())
    times = f'{statistics.median(ok):.2f} / {ok[-1]:.2f}' if ok else '-'
    connect = max((float(m[2]) for m in rows), default=0)
    share = thread_counts = fds = '?'
    log = os.path.join(folder, f'attacks6-{mode}-{threads}.log')
    if os.path.exists(log):
        m = ARTIFACT.search(open(log).read())
        if m:
            share = f'{int(m[1]) / int(m[2]):.1f} %'
            thread_counts = f'{m[3]}/{m[4]}/{m[5]}'
            fds = f'{m[6]}/{m[7]}/{m[8]}'
    load = '?'
    loads = os.path.join(folder, f'load-{mode}-{threads}')
    if os.path.exists(loads):
        lines = [l.split()[0] for l in open(loads) if l.strip()]
        load = ' → '.join(lines)
    return (f'| {run} | {limit} ({slots(limit)}) | {label} | {answered} | {times} | {connect:.2f} | {share} | '
            f'{thread_counts} | {fds} | {load} |')


print('| run | limit (slots) | attack | 200s of tried | median / worst s | slowest connect s | poll thread '
      '| threads | fds | load |')
print('|---|---|---|---|---|---:|---:|---|---|---|')
for scratch in sys.argv[1:]:
    for d in sorted(glob.glob(os.path.join(scratch, 'L*')), key=lambda p: -int(p.rsplit('L', 1)[1])):
        limit = int(d.rsplit('L', 1)[1])
        probes = glob.glob(os.path.join(d, 'probe-*.out'))
        for folder in FOLDERS:
            probes += glob.glob(os.path.join(d, folder, 'probe-*.out'))
        for f in sorted(probes, key=rank):
            print(row(os.path.basename(scratch.rstrip('/')), limit, f))
