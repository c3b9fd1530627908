#!/usr/bin/env python3
"""Cold CPU-seconds of a tree's test objects, per area.

Runs each compile command of the tree's compile_commands.json whose source lies
under tests/ (the fuzz targets' own project aside) again, without ccache, into a
scratch folder, and reads the compiler's user+system time from wait4(). A tree
that compiles test files in batches lists the batch units (build/.../Unity/*.cxx)
instead (counted in the folder of the files they include), so the same
command measures before and after.

  tools/compilecost/compilecost.py [LABEL=]TREE... [-j N] [--csv FILE]

TREE is a build folder or a copy of its compile_commands.json.

Run it under taskset with fewer jobs than cores so that the measured CPU time is
not inflated by oversubscription; say the machine's load beside the figures.
"""
import argparse, collections, json, os, re, shlex, subprocess, sys, tempfile, threading, time
from concurrent.futures import ThreadPoolExecutor

def area_of(entry):
    out = entry['output'] if 'output' in entry else entry['command'].split(' -o ')[1].split()[0]
    program = re.search(r'CMakeFiles/([^/]+)\.dir/', out).group(1)
    source = entry['file']
    rel = source.split('/tests/', 1)[1] if '/tests/' in source else source
    if '/Unity/' in source:  # a batch: the folder of the files it includes
        first = re.search(r'#include "([^"]+)"', open(source).read()).group(1)
        rel = first.split('/tests/', 1)[1]
    folder = os.path.dirname(rel) or '.'
    return folder, program

def measure(entry, scratch):
    args = shlex.split(entry['command']) if 'command' in entry else list(entry['arguments'])
    if os.path.basename(args[0]) == 'ccache':
        args = args[1:]
    i = args.index('-o')
    args[i + 1] = tempfile.mktemp(suffix='.o', dir=scratch)
    start = time.monotonic()
    proc = subprocess.Popen(args, cwd=entry['directory'], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors='replace')
    proc.stderr.close()
    if status != 0:
        sys.exit(f'compile failed: {entry["file"]}\n{err}')
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start, usage.ru_maxrss / 1024

def load(path):
    if not path.endswith('.json'):
        path = os.path.join(path, 'compile_commands.json')
    return [e for e in json.load(open(path))
            if '/tests/' in e['file'] and '/tests/fuzz/' not in e['file']
            and ('/Unity/' in e['file'] or re.search(r'/tests/.*\.cpp$', e['file']))]

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('trees', nargs='+', metavar='[LABEL=]TREE')
    ap.add_argument('-j', type=int, default=3)
    ap.add_argument('--csv', help='one line per unit, written as each finishes')
    ap.add_argument('--only', help='regular expression: measure only the folders it matches')
    opts = ap.parse_args()
    # Several trees are measured in one pool, their units interleaved, so that
    # each sees the same load over the run.
    queues = []
    for tree in opts.trees:
        label, _, path = tree.rpartition('=')
        queues.append([(label or path, e) for e in load(path)
                       if not opts.only or re.search(opts.only, area_of(e)[0])])
    jobs = []
    while any(queues):
        for q in queues:
            if q:
                jobs.append(q.pop(0))
    rows = []
    lock = threading.Lock()
    csv = open(opts.csv, 'w') if opts.csv else None
    if csv:
        csv.write('tree,area,file,program,cpu_s,wall_s,maxrss_mb\n')
    def run(job):
        label, e = job
        cpu, wall, rss = measure(e, scratch)
        row = (label, *area_of(e)[:1], e['file'], area_of(e)[1], cpu, wall, rss)
        with lock:
            rows.append(row)
            if csv:
                csv.write('%s,%s,%s,%s,%.2f,%.2f,%.0f\n' % row)
                csv.flush()
    with tempfile.TemporaryDirectory() as scratch, ThreadPoolExecutor(opts.j) as pool:
        list(pool.map(run, jobs))
    for label in dict.fromkeys(r[0] for r in rows):
        mine = [r for r in rows if r[0] == label]
        per_area = collections.defaultdict(lambda: [0, 0.0, 0.0])
        for r in mine:
            a = per_area[r[1]]
            a[0] += 1; a[1] += r[4]; a[2] = max(a[2], r[6])
        print('%s\n%-36s %6s %9s %10s' % (label, 'area', 'units', 'cpu_s', 'max_rss_mb'))
        for area in sorted(per_area):
            n, cpu, rss = per_area[area]
            print('%-36s %6d %9.1f %10.0f' % (area, n, cpu, rss))
        cpus = sorted(r[4] for r in mine)
        print('%-36s %6d %9.1f' % ('total', len(mine), sum(cpus)))
        print('per unit: median %.1f s, worst %.1f s\n' % (cpus[len(cpus) // 2], cpus[-1]))

if __name__ == '__main__':
    main()
