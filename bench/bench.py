#!/usr/bin/env python3
"""Side-by-side benchmark of velm against the I/O floor (dd) and against
the sed and mawk one-liners a user would write instead.

    python3 bench/bench.py --velm build/velm           # full run, writes bench/results.md
    python3 bench/bench.py --velm build/velm --smoke   # tiny sizes, for CI

Every command runs on a fresh copy of the same file; runs are interleaved
and reported as medians. The sed and mawk versions must produce exactly
velm's bytes, or the benchmark fails.
"""
import argparse
import datetime
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

SUFFIX = "\tfalse\tnull.invalid\t1"
SED_BUILD = r"/.\t.*\t.*\t/!{s/\r+$//;s/^/i/;s/$/" + SUFFIX.replace("\t", r"\t") + "/}"
SED_DECONSTRUCT = r"/^i.*\t.*\t.*\t/s/^i([^\t]*)\t.*$/\1/"
AWK_BUILD = (r'{ if ($0 ~ /.\t.*\t.*\t/) print; '
             r'else { sub(/\r+$/, ""); print "i" $0 "' + SUFFIX.replace("\t", r"\t") + '" } }')
AWK_DECONSTRUCT = r'{ if ($0 ~ /^i.*\t.*\t.*\t/) { t = $0; sub(/\t.*/, "", t); print substr(t, 2) } else print }'

WORDS = ("gopher hole phlog burrow menu server text plain note about links "
         "archive weather log the a of and to in on for with from").split()
TYPES = "0179h"


def gophermap(size, rng):
    """A deterministic mix: 60% text, 10% blank, 30% menu lines."""
    lines, total = [], 0
    while total < size:
        roll = rng.random()
        if roll < 0.6:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9)))
        elif roll < 0.7:
            line = ""
        else:
            kind = rng.choice(TYPES)
            name = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
            sel = "/" + "/".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))
            if kind == "h":
                sel = "URL:https://example.org" + sel
            line = f"{kind}{name}\t{sel}\texample.org\t70"
        lines.append(line + "\n")
        total += len(lines[-1])
    data = "".join(lines).encode()
    return data[:data.rindex(b"\n", 0, size) + 1] if len(data) > size else data


def one_line(size, rng):
    words = []
    total = 0
    while total < size - 1:
        words.append(rng.choice(WORDS))
        total += len(words[-1]) + 1
    return (" ".join(words)[:size - 1] + "\n").encode()


SPAWN = None  # the launcher that measures one command


def run(argv, stdout=None):
    """Runs argv through the launcher; returns (seconds, peak RSS in KiB)."""
    r, w = os.pipe()
    proc = subprocess.Popen([SPAWN, str(w)] + argv, stdout=stdout, stderr=subprocess.PIPE,
                            pass_fds=(w,))
    os.close(w)
    err = proc.stderr.read()
    proc.wait()
    with os.fdopen(r) as f:
        report = f.read().split()
    if proc.returncode != 0 or len(report) != 3 or report[2] != "0":
        sys.exit(f"failed: {' '.join(argv)}\n{err.decode(errors='replace')}")
    return int(report[0]) / 1e9, int(report[1])


def fresh(src, dst):
    shutil.copyfile(src, dst)
    return dst


def settle():
    """Flushes dirty pages before a timed run, so that no command waits
    for the write-back of the one before it; a user's gophermap is
    normally long written, too."""
    os.sync()


def median_ms(xs):
    return statistics.median(xs) * 1000


def callgrind(argv):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True).stderr.decode()
    m = re.search(r"Collected : (\d+)", out)
    if not m:
        sys.exit("callgrind printed no instruction count:\n" + out)
    return int(m.group(1))


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{platform.system()} {platform.release()} {platform.machine()}, {cpu}, {os.cpu_count()} CPUs"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velm", required=True)
    ap.add_argument("--spawn", required=True, help="the launcher built from bench/spawn.cpp")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that everything runs")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--out", help="where to write the results table")
    ap.add_argument("--only", help="run just the file with this label, e.g. '64 MiB'")
    ap.add_argument("--no-peers", action="store_true", help="time velm and dd only")
    args = ap.parse_args()

    global SPAWN
    SPAWN = os.path.abspath(args.spawn)
    velm = os.path.abspath(args.velm)
    here = os.path.dirname(os.path.abspath(__file__))
    runs = args.runs or (3 if args.smoke else 7)
    out_path = args.out or (os.path.join(os.path.dirname(velm), "bench-smoke.md") if args.smoke
                            else os.path.join(here, "results.md"))
    KiB, MiB = 1024, 1024 * 1024
    if args.smoke:
        sizes = [("4 KiB", 4 * KiB, gophermap), ("64 KiB", 64 * KiB, gophermap),
                 ("one 256 KiB line", 256 * KiB, one_line)]
    else:
        sizes = [("4 KiB", 4 * KiB, gophermap), ("1 MiB", MiB, gophermap),
                 ("64 MiB", 64 * MiB, gophermap), ("one 64 MiB line", 64 * MiB, one_line)]

    if args.only:
        sizes = [s for s in sizes if s[0] == args.only]
    work = tempfile.mkdtemp(prefix="velm-bench-")
    os.environ["LC_ALL"] = "C"  # byte semantics for sed and mawk
    rows = []
    try:
        for label, size, make in sizes:
            text = os.path.join(work, "text")
            with open(text, "wb") as f:
                f.write(make(size, random.Random(size)))
            built = os.path.join(work, "built")
            run([velm, fresh(text, built)])
            for direction, src, flag, sed_script, awk_script in (
                    ("build", text, [], SED_BUILD, AWK_BUILD),
                    ("deconstruct", built, ["-d"], SED_DECONSTRUCT, AWK_DECONSTRUCT)):
                in_size = os.path.getsize(src)
                expect = os.path.join(work, "expect")
                run([velm] + flag + [fresh(src, expect)])
                out_size = os.path.getsize(expect)
                with open(expect, "rb") as f:
                    expected = f.read()

                copy = os.path.join(work, "copy")
                tmp = os.path.join(work, "tmp")

                def velm_cmd():
                    fresh(src, copy)
                    settle()
                    return run([velm] + flag + [copy])

                def dd_cmd():
                    fresh(src, copy)
                    fresh(src, tmp)  # dd writes over a file of the same size, like velm
                    settle()
                    return run(["dd", f"if={copy}", f"of={tmp}", f"bs={max(in_size, 1)}", "status=none"])

                def sed_cmd():
                    fresh(src, copy)
                    settle()
                    return run(["sed", "-i", "-E", sed_script, copy])

                def awk_cmd():
                    fresh(src, copy)
                    settle()
                    with open(tmp, "wb") as f:
                        t = run(["mawk", awk_script, copy], stdout=f)
                    os.rename(tmp, copy)
                    return t

                peers = {"velm": velm_cmd, "dd": dd_cmd, "sed": sed_cmd, "mawk": awk_cmd}
                if args.no_peers:
                    peers = {"velm": velm_cmd, "dd": dd_cmd}
                times = {name: [] for name in peers}
                rss = []
                for _ in range(runs):
                    for name, cmd in peers.items():
                        # Each timed run follows an untimed one of the same
                        # command: what a run leaves behind (freed memory that
                        # a virtual machine hands back to its host within
                        # seconds, write-back) would otherwise cost whichever
                        # command comes next.
                        cmd()
                        t, maxrss = cmd()
                        times[name].append(t)
                        if name == "velm":
                            rss.append(maxrss)
                        if name in ("sed", "mawk"):
                            with open(copy, "rb") as f:
                                if f.read() != expected:
                                    sys.exit(f"{name} disagrees with velm: {label}, {direction}")
                med = {name: median_ms(ts) for name, ts in times.items()}
                rss_mib = max(rss) / 1024
                limit_mib = 1.1 * (in_size + out_size) / MiB + 4
                rows.append(dict(label=label, direction=direction, in_size=in_size,
                                 out_size=out_size, med=med, rss=rss_mib, limit=limit_mib))
                print(f"{label:>16} {direction:<11} " +
                      "  ".join(f"{name} {ms:8.2f} ms" for name, ms in med.items()) +
                      f"  velm rss {rss_mib:6.1f} MiB", flush=True)
                if args.no_peers:
                    continue

        if args.no_peers:
            return
        # Instruction counts for the smallest file, where start-up is all there is.
        small = os.path.join(work, "small")
        with open(small, "wb") as f:
            f.write(gophermap(4 * KiB, random.Random(4 * KiB)))
        ir_velm = callgrind([velm, fresh(small, copy)])
        ir_cat = callgrind(["cat", small])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = []
    lines.append("| file | direction | velm ms | dd ms | velm/dd | sed ms | sed/velm | mawk ms | mawk/velm "
                 "| velm peak RSS MiB | RSS limit MiB |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        m = r["med"]
        lines.append(f"| {r['label']} | {r['direction']} | {m['velm']:.2f} | {m['dd']:.2f} | "
                     f"{m['velm'] / m['dd']:.2f} | {m['sed']:.2f} | {m['sed'] / m['velm']:.1f} | "
                     f"{m['mawk']:.2f} | {m['mawk'] / m['velm']:.1f} | {r['rss']:.1f} | {r['limit']:.1f} |")
    lines.append("")
    lines.append(f"Instructions (callgrind) on the 4 KiB file: velm {ir_velm:,}, cat {ir_cat:,} "
                 f"(velm/cat {ir_velm / ir_cat:.2f}).")

    checks = []
    for r in rows:
        m = r["med"]
        big = r["label"] in ("64 MiB", "one 64 MiB line")
        if big:
            bound = 1.3 if (r["direction"] == "deconstruct" or r["label"] != "64 MiB") else 1.5
            checks.append((f"{r['label']} {r['direction']}: velm/dd <= {bound}", m["velm"] / m["dd"] <= bound))
        if r["label"] == "64 MiB":
            checks.append((f"{r['label']} {r['direction']}: sed and mawk >= 2.5x slower",
                           min(m["sed"], m["mawk"]) / m["velm"] >= 2.5))
        checks.append((f"{r['label']} {r['direction']}: RSS within limit", r["rss"] <= r["limit"]))
    checks.append(("4 KiB: velm instructions <= cat's", ir_velm <= ir_cat))
    lines.append("")
    lines.append("Targets:")
    lines.append("")
    for name, ok in checks:
        lines.append(f"- {'met' if ok else 'MISSED'}: {name}")

    header = [
        "# velm benchmark results",
        "",
        f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {machine()};",
        f"{runs} interleaved runs per command, medians, each timed run right after an untimed one",
        f"of the same command; files in {tempfile.gettempdir()}, synced before each run.",
        f"velm: {velm}; the peers: `dd bs=<file size>`, `sed -i -E`, `mawk`, all with LC_ALL=C.",
        "",
    ]
    text = "\n".join(header + lines) + "\n"
    print()
    print("\n".join(lines))
    with open(out_path, "w") as f:
        f.write(text)
    print(f"\nwritten to {out_path}")


if __name__ == "__main__":
    main()
