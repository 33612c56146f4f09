#!/usr/bin/env python3
"""Deep and long inputs for every pinned grammar whose external scanner keeps state, parsed under the address
sanitizer, before and after the grammar patches of scripts/grammar_patches.

The state a scanner keeps between tokens (an indentation stack, heredoc words, nested string delimiters, a tag
stack, a raw string's delimiter) is written after each of its tokens into a buffer of the parser's of 1,024
bytes. A scanner that writes past it, or hands the parser a longer state, ends the host (the runtime's check of
the length is an assertion); one that cuts the state short reports it (the engine then parses the file with its
fallback). Each construct below is grown to a depth or length on both sides of the point where its state fills
the buffer.

Each grammar's scanner and the runtime are compiled with -fsanitize=address; the parse tables are taken from the
compiled grammar library of the dependency cache. The scanner's serialize function writes into a heap buffer of
exactly the runtime's size (scripts/scanner_state_driver.c), so an overflow is reported where it is written.

Usage: scripts/sweep_scanner_state.py [--grammar KEY]... [--variant before|after|both] [--work DIR]
  --grammar  sweep only these grammars (repeatable; default: all below)
  --variant  before: the sources as published; after: with the patches applied (as scripts/fetch_deps.sh
             unpacks them); both (default): one column each
  --work     where objects and inputs go (default: a temporary directory)
Prints a table: grammar, construct, depth or length, the outcome before and after. Needs scripts/fetch_deps.sh
to have run and a grammar library in the dependency cache (any build does both).
"""
import argparse
import glob
import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("QV_DEPS_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quarvel-deps")
BUF = 1024


def nest_lines(n, line, bottom):
    return "".join(line(i) + "\n" for i in range(n)) + bottom(n) + "\n"


def heredocs_bash(n):
    return "cat " + " ".join(f"<<H{i}" for i in range(n)) + "\n" + "".join(f"x\nH{i}\n" for i in range(n))


def heredocs_ruby(n):
    return "f(" + ", ".join(f"<<H{i}" for i in range(n)) + ")\n" + "".join(f"x\nH{i}\n" for i in range(n))


def heredocs_php(n):
    return "<?php\nf(" + ", ".join(f"<<<H{i}\nx\nH{i}" for i in range(n)) + ");\n"


# grammar -> [(construct, [sizes], text(size))]
CONSTRUCTS = {
    "yaml": [
        ("block mappings, one level a line", [253, 254, 600],
         lambda n: nest_lines(n, lambda i: " " * i + f"k{i}:", lambda n: " " * n + "v")),
        ("block sequences, one level a line", [253, 254, 600],
         lambda n: nest_lines(n, lambda i: " " * i + "-", lambda n: " " * n + "x")),
        ("flow sequences", [300, 3000], lambda n: "[" * n + "]" * n + "\n"),
    ],
    "python": [
        ("nested blocks", [600, 1100],
         lambda n: nest_lines(n, lambda i: " " * i + "if x:", lambda n: " " * n + "pass")),
        ("nested blocks, f-string at the bottom", [510, 511, 600, 1100],
         lambda n: nest_lines(n, lambda i: " " * i + "if x:", lambda n: " " * n + 'f"{x}"')),
        ("nested f-strings", [254, 255, 256, 300],
         lambda n: "x = " + 'f"{' * n + "1" + '}"' * n + "\n"),
    ],
    "ruby": [
        ("nested string interpolation", [203, 204, 300], lambda n: "x = " + '"#{' * n + "1" + '}"' * n + "\n"),
        ("heredoc word length", [255, 256, 1019, 1020, 1100],
         lambda n: "x = <<" + "A" * n + "\nbody\n" + "A" * n + "\n"),
        ("heredocs in one call", [100, 300], heredocs_ruby),
    ],
    "kotlin": [
        ("nested string templates", [1023, 1024, 1100],
         lambda n: "val x = " + '"${' * n + "1" + '}"' * n + "\n"),
    ],
    "bash": [
        ("heredocs in one command", [100, 300], heredocs_bash),
        ("heredoc delimiter length", [1000, 1100], lambda n: "cat <<" + "E" * n + "\nx\n" + "E" * n + "\n"),
    ],
    "hcl": [
        ("nested template interpolation", [100, 300],
         lambda n: 'a = "' + '${"' * n + "x" + '"}' * n + '"\n'),
        ("heredoc identifier length", [1000, 1100], lambda n: "a = <<" + "E" * n + "\nx\n" + "E" * n + "\n"),
    ],
    "html": [
        ("nested elements", [1100, 3000], lambda n: "<div>" * n + "</div>" * n + "\n"),
        ("nested custom elements, 200-byte names", [5, 100],
         lambda n: ("<x" + "y" * 199 + ">") * n + ("</x" + "y" * 199 + ">") * n + "\n"),
    ],
    "svelte": [
        ("nested elements", [1100, 3000], lambda n: "<div>" * n + "</div>" * n + "\n"),
        ("nested custom elements, 200-byte names", [5, 100],
         lambda n: ("<x" + "y" * 199 + ">") * n + ("</x" + "y" * 199 + ">") * n + "\n"),
    ],
    "c_sharp": [
        ("nested interpolated strings", [255, 256, 300],
         lambda n: "var x = " + '$"{' * n + "1" + '}"' * n + ";\n"),
    ],
    "cpp": [
        ("raw string delimiter length", [16, 17, 1100],
         lambda n: 'auto s = R"' + "d" * n + "(x)" + "d" * n + '";\n'),
    ],
    "scala": [
        ("nested indented blocks", [508, 509, 600],
         lambda n: "object A:\n" + "".join(" " * (i + 2) + "if x then\n" for i in range(n)) + " " * (n + 2) + "1\n"),
    ],
    "haskell": [
        ("nested layout blocks", [100, 300],
         lambda n: "f = do\n" + "".join(" " * (i + 2) + "do\n" for i in range(n)) + " " * (n + 2) + "x\n"),
    ],
    "r": [
        ("nested brackets", [1023, 1024, 1100], lambda n: "x <- " + "(" * n + "1" + ")" * n + "\n"),
    ],
    "php": [
        ("heredoc word length", [1000, 1100], lambda n: "<?php\n$x = <<<" + "E" * n + "\nx\n" + "E" * n + ";\n"),
        ("heredocs in one call", [100, 300], heredocs_php),
    ],
    "ocaml": [
        ("quoted string id length", [1022, 1023, 1100],
         lambda n: "let s = {" + "q" * n + "|x|" + "q" * n + "}\n"),
    ],
    "lua": [
        ("long bracket level", [255, 256, 300], lambda n: "x = [" + "=" * n + "[a]" + "=" * n + "]\n"),
    ],
    "rust": [
        ("raw string hashes", [255, 256, 300], lambda n: "let s = r" + "#" * n + '"x"' + "#" * n + ";\n"),
    ],
    "swift": [
        ("raw string hashes", [255, 256, 70000], lambda n: "let s = " + "#" * n + '"x"' + "#" * n + "\n"),
    ],
    "cmake": [
        ("bracket argument level", [255, 256, 1100], lambda n: "f([" + "=" * n + "[x]" + "=" * n + "])\n"),
    ],
    "dart": [
        ("nested annotations", [100, 1100], lambda n: "".join("@a(" for _ in range(n)) + ")" * n + " class A {}\n"),
    ],
}

# Grammars whose scanner writes no state (serialize returns 0) or none that grows: listed in the table only.
STATELESS = ["javascript", "typescript", "tsx", "css", "elixir", "julia", "nix", "erlang"]


def read_lock():
    """grammar key -> (source dir as published, source dir as patched or None)"""
    out = {}
    with open(os.path.join(HERE, "deps.lock")) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#") or len(fields) < 4:
                continue
            name, registry, pkg, ver = fields[:4]
            subdir = fields[4] if len(fields) > 4 else "."
            patch = fields[5] if len(fields) > 5 else None
            base = os.path.join(CACHE, registry, pkg.replace("/", "__") + "@" + ver) if registry == "npm" else \
                os.path.join(CACHE, registry, pkg + "@" + ver)
            patched = None
            if patch:
                with open(os.path.join(HERE, "grammar_patches", patch), "rb") as p:
                    digest = hashlib.sha256(p.read()).hexdigest()[:12]
                patched = os.path.join(base + "+" + digest, subdir, "src")
            out[name] = (os.path.join(base, subdir, "src"), patched)
    return out


def runtime_dir():
    with open(os.path.join(HERE, "deps.lock")) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "runtime":
                return os.path.join(CACHE, "npm", fields[2] + "@" + fields[3], fields[4])
    sys.exit("no runtime line in deps.lock")


def grammar_library():
    libs = [p for p in glob.glob(os.path.join(CACHE, "build", "grammars-*", "lib", "libqv_grammars.a"))
            if os.path.exists(os.path.join(os.path.dirname(os.path.dirname(p)), ".done"))]
    if not libs:
        sys.exit("no compiled grammar library in the dependency cache: build the project first")
    return max(libs, key=os.path.getmtime)


def language_symbol(src):
    with open(os.path.join(src, "parser.c"), errors="replace") as f:
        for line in f:
            m = re.search(r"TSLanguage \*(tree_sitter_[A-Za-z0-9_]+)\(void\)", line)
            if m:
                return m.group(1)
    sys.exit(f"no language function in {src}/parser.c")


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{r.stderr[-3000:]}")


SAN = ["-fsanitize=address", "-fno-omit-frame-pointer", "-g", "-O1"]


def build_driver(work, tag, src, runtime_obj, lib, rt):
    exe = os.path.join(work, f"driver-{tag}")
    if os.path.exists(exe):
        return exe
    lang = language_symbol(src)
    serialize = lang + "_external_scanner_serialize"
    scanner_obj = os.path.join(work, f"scanner-{tag}.o")
    run(["gcc", "-std=c11", "-w", *SAN, "-I", src, f"-D{serialize}=qv_real_serialize", "-c",
         os.path.join(src, "scanner.c"), "-o", scanner_obj])
    driver_obj = os.path.join(work, f"driver-{tag}.o")
    run(["gcc", "-std=c11", *SAN, "-I", os.path.join(rt, "include"), f"-DQV_LANGUAGE={lang}",
         f"-DQV_SERIALIZE={serialize}", "-c", os.path.join(HERE, "scanner_state_driver.c"), "-o", driver_obj])
    run(["gcc", *SAN, driver_obj, scanner_obj, runtime_obj, lib, "-o", exe])
    return exe


def outcome(exe, path):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
    try:
        r = subprocess.run([exe, path], capture_output=True, text=True, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        return "no answer in 120 s"
    m = re.search(r"ERROR: AddressSanitizer: ([a-z-]+)", r.stderr)
    if m:
        w = re.search(r"WRITE of size (\d+)", r.stderr)
        return f"ASan {m.group(1)}" + (f" (write of {w.group(1)})" if w else "")
    if r.returncode != 0:
        a = re.search(r"Assertion `([^']+)' failed", r.stderr)
        sig = -r.returncode if r.returncode < 0 else None
        what = f"signal {sig}" if sig else f"exit {r.returncode}"
        return f"{what}" + (f": assertion {a.group(1)}" if a else "")
    m = re.search(r"state_max=(\d+) truncated=(\d+) error=(\d)", r.stdout)
    if not m:
        return "no report"
    state, truncated, error = int(m.group(1)), int(m.group(2)), m.group(3) == "1"
    if truncated:
        return f"state cut at {state} B: fallback"
    return f"ok, state {state} B" + (", tree has errors" if error else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--grammar", action="append")
    ap.add_argument("--variant", choices=["before", "after", "both"], default="both")
    ap.add_argument("--work")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qv-scanner-sweep-")
    os.makedirs(work, exist_ok=True)
    lock = read_lock()
    rt = runtime_dir()
    lib = grammar_library()
    runtime_obj = os.path.join(work, "runtime.o")
    if not os.path.exists(runtime_obj):
        run(["gcc", "-std=c11", "-w", *SAN, "-D_POSIX_C_SOURCE=200112L", "-D_DEFAULT_SOURCE",
             "-I", os.path.join(rt, "include"), "-I", os.path.join(rt, "src"), "-c",
             os.path.join(rt, "src", "lib.c"), "-o", runtime_obj])
    keys = args.grammar or list(CONSTRUCTS)
    rows = []
    for key in keys:
        published, patched = lock[key]
        variants = {"before": published, "after": patched or published}
        wanted = ["before", "after"] if args.variant == "both" else [args.variant]
        exes = {}
        for v in wanted:
            src = variants[v]
            tag = key + ("-patched" if src == patched else "")
            if not os.path.exists(os.path.join(src, "scanner.c")):
                sys.exit(f"{key}: no scanner in {src} (run scripts/fetch_deps.sh)")
            exes[v] = build_driver(work, tag, src, runtime_obj, lib, rt)
        for construct, sizes, make in CONSTRUCTS[key]:
            for n in sizes:
                path = os.path.join(work, f"{key}-{abs(hash(construct))}-{n}.txt")
                with open(path, "w") as f:
                    f.write(make(n))
                results = {}
                for v in wanted:
                    if v == "after" and "before" in exes and exes["after"] == exes["before"]:
                        results[v] = results["before"] + " (unpatched)"
                    else:
                        results[v] = outcome(exes[v], path)
                rows.append((key, construct, str(n), *[results[v] for v in wanted]))
                print(" | ".join(rows[-1]), file=sys.stderr, flush=True)
    for key in STATELESS:
        rows.append((key, "(scanner keeps no state)", "-", *["-" for _ in (["before", "after"] if args.variant ==
                                                                          "both" else [args.variant])]))
    head = ("grammar", "construct", "depth/length", *(["before", "after"] if args.variant == "both" else
                                                      [args.variant]))
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


if __name__ == "__main__":
    main()
