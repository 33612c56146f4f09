#!/usr/bin/env python3
"""What the landing gate costs on the lines agents write every day: the median time of one `pretooluse` answer
(gate on) for each of the shared everyday lines that land nothing, in a repository with a staged change that
was never reviewed, summed over the lines.

Usage: scripts/bench_gate_lines.py [--repeat 15] [--lfs] [--files N] [--hooks] [--keys N] GATE_DIR
GATE_DIR holds ordinary-lines.txt. --lfs sets the repository up as a large-file filter
installation leaves it (the filter in the user's configuration, an attributes file naming it, and the four hooks
it installs), so that every git command of a line has settings and hooks to read. --files adds N files in
folders of 50 (each folder with an attributes file), --hooks puts a shell script the gate reads whole at every
hook git documents, --keys adds N configuration keys to the repository's configuration. The last line gives the
median of the lines' medians (p50). Run it pinned to one core
(`taskset -c N`) with a Python that imports the module to measure."""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import _quarvel as q

LFS_HOOK = """#!/bin/sh
command -v git-lfs >/dev/null 2>&1 || { echo >&2 "git-lfs was not found"; exit 2; }
git lfs {name} "$@"
"""


def git(d, *a, env=None):
    subprocess.run(['git', '-C', d, *a], check=True, capture_output=True, env=env)


HOOKS = ("applypatch-msg pre-applypatch post-applypatch pre-commit pre-merge-commit prepare-commit-msg commit-msg "
         "post-commit pre-rebase post-checkout post-merge pre-push pre-receive update proc-receive post-receive "
         "post-update reference-transaction push-to-checkout pre-auto-gc post-rewrite sendemail-validate "
         "fsmonitor-watchman p4-changelist p4-prepare-changelist p4-post-changelist p4-pre-submit "
         "post-index-change").split()


def make_repo(base, lfs, files=0, hooks=False, keys=0):
    d = os.path.join(base, 'repo')
    os.makedirs(os.path.join(d, 'app'))
    git(d, 'init', '-q')
    git(d, 'config', 'user.email', 'a@b.c')
    git(d, 'config', 'user.name', 'A')
    with open(os.path.join(d, 'app', 'core.py'), 'w') as f:
        f.write('def area(w, h):\n    return w * h\n')
    with open(os.path.join(d, 'app', 'use.py'), 'w') as f:
        f.write('from app.core import area\n\n\ndef report(w, h):\n    return area(w, h)\n')
    if lfs:
        with open(os.path.join(d, '.gitattributes'), 'w') as f:
            f.write('*.bin filter=lfs diff=lfs merge=lfs -text\n')
        home = os.path.join(base, 'home')
        os.makedirs(home)
        with open(os.path.join(home, '.gitconfig'), 'w') as f:
            f.write('[filter "lfs"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n'
                    '\tprocess = git-lfs filter-process\n\trequired = true\n')
        os.environ['HOME'] = home
        for name in ('post-checkout', 'post-commit', 'post-merge', 'pre-push'):
            path = os.path.join(d, '.git', 'hooks', name)
            with open(path, 'w') as f:
                f.write(LFS_HOOK.replace('{name}', name))
            os.chmod(path, 0o755)
    for k in range(files):
        folder = os.path.join(d, 'pkg', f'p{k // 50}')
        if k % 50 == 0:
            os.makedirs(folder)
            with open(os.path.join(folder, '.gitattributes'), 'w') as f:
                f.write('*.txt text\n')
        with open(os.path.join(folder, f'm{k}.py'), 'w') as f:
            f.write(f'def f{k}():\n    return {k}\n')
    if hooks:
        for name in HOOKS:
            path = os.path.join(d, '.git', 'hooks', name)
            with open(path, 'w') as f:
                f.write(f'#!/bin/sh\necho "{name}" >/dev/null\n')
            os.chmod(path, 0o755)
    if keys:
        with open(os.path.join(d, '.git', 'config'), 'a') as f:
            f.write('[bench]\n' + ''.join(f'\tkey{k} = value {k}\n' for k in range(keys)))
    git(d, 'add', '-A')
    git(d, 'commit', '-qm', '1')
    with open(os.path.join(d, 'app', 'core.py'), 'w') as f:
        f.write('def area(w, h, s=1):\n    return w * h * s\n')
    git(d, 'add', '-A')
    return d


def lines(gate_dir, name):
    with open(os.path.join(gate_dir, name), encoding='utf-8') as f:
        for raw in f:
            raw = raw.rstrip('\n')
            if raw and not raw.startswith('#'):
                yield raw.replace('\\n', '\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('gate_dir')
    ap.add_argument('--repeat', type=int, default=15)
    ap.add_argument('--lfs', action='store_true')
    ap.add_argument('--files', type=int, default=0)
    ap.add_argument('--hooks', action='store_true')
    ap.add_argument('--keys', type=int, default=0)
    a = ap.parse_args()
    base = tempfile.mkdtemp()
    d = make_repo(base, a.lfs, a.files, a.hooks, a.keys)
    state = tempfile.mkdtemp(dir=base)
    os.environ['QUARVEL_CACHE_DIR'] = os.environ['XDG_CACHE_HOME'] = state
    for name in ('ordinary-lines.txt',):
        total, answers, medians = 0.0, {}, []
        for line in lines(a.gate_dir, name):
            event = json.dumps({'session_id': 's', 'cwd': d, 'tool_input': {'command': line}})
            times = []
            for _ in range(a.repeat):
                t = time.perf_counter()
                out = q.hook_respond('pretooluse', event, gate=True)
                times.append(time.perf_counter() - t)
            kind = 'silent' if out is None else (json.loads(out)['hookSpecificOutput'].get('permissionDecision') or 'note')
            answers[kind] = answers.get(kind, 0) + 1
            total += statistics.median(times)
            medians.append(statistics.median(times))
        print(f'{name}: {sum(answers.values())} lines, sum of medians {total * 1000:.2f} ms, answers {answers}')
        print(f'p50 of the lines {statistics.median(medians) * 1000:.2f} ms, slowest line {max(medians) * 1000:.2f} ms')


if __name__ == '__main__':
    main()
