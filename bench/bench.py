#!/usr/bin/env python3
"""Side-by-side benchmark of velm against the floor of an in-place
rewrite (bench/floor.c), against dd, and against the sed and mawk
one-liners a user would write instead.

    python3 bench/bench.py --velm build/velm --spawn build/spawn            # full run, writes bench/results.md
    python3 bench/bench.py --velm build/velm --spawn build/spawn --smoke    # tiny sizes, for CI
    ... --velm-o2 build-o2/velm     # a second table for the packager's build (CXXFLAGS=-O2)

Every command runs on a fresh copy of the same file; runs are interleaved
and reported as medians. velm's output must be the same on every run and
for both builds, and the sed and mawk versions must produce exactly
velm's bytes, or the benchmark fails. Targets are reported as met or
MISSED; a miss does not fail the run, since timings on a shared machine
move from one run to the next.
"""
import argparse
import datetime
import os
import platform
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SUFFIX = "\tfalse\tnull.invalid\t1"
SED_BUILD = r"/.\t.*\t.*\t/!{s/\r+$//;s/^/i/;s/$/" + SUFFIX.replace("\t", r"\t") + "/}"
SED_DECONSTRUCT = r"/^i.*\t.*\t.*\t/s/^i([^\t]*)\t.*$/\1/"
AWK_BUILD = (r'{ if ($0 ~ /.\t.*\t.*\t/) print; '
             r'else { sub(/\r+$/, ""); print "i" $0 "' + SUFFIX.replace("\t", r"\t") + '" } }')
AWK_DECONSTRUCT = r'{ if ($0 ~ /^i.*\t.*\t.*\t/) { t = $0; sub(/\t.*/, "", t); print substr(t, 2) } else print }'

WORDS = ("gopher hole phlog burrow menu server text plain note about links "
         "archive weather log the a of and to in on for with from").split()
TYPES = "0179h"

KiB, MiB = 1024, 1024 * 1024

# Targets, checked for each table.
FLOOR_RATIO = 1.25      # velm/floor on the 64 MiB rows
RSS_OVER_INPUT = 8.0    # MiB of peak RSS beyond the input's size, every row
IR_OVER_FLOOR = 1.3     # callgrind instructions at 4 KiB, velm/floor
IR_OVER_CAT = 0.20      # the same, velm/cat, as the target was set
# velm/cat of the build this benchmark first measured (one buffer for
# the whole output), in the same setting: "no worse than before".
IR_OVER_CAT_BEFORE = 0.43
PEERS_SLOWER = 3.0      # sed/velm and mawk/velm on the 64 MiB mix


def gophermap(size, rng):
    """A deterministic mix: 60% text, 10% blank, 30% menu lines.

    No text line holds a TAB: velm expands those into spaces and the sed
    and mawk scripts above do not, so a TAB in text would make them
    disagree with velm. Keep it so, or teach the scripts the expansion."""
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
    """One text line of words, no TAB (see gophermap)."""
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
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode()
    m = re.search(r"Collected : (\d+)", out)
    if not m:
        sys.exit(f"callgrind printed no instruction count for {' '.join(argv)}:\n" + out)
    return int(m.group(1))


def is_static(path):
    """True when the ELF executable asks for no program interpreter,
    which is what a static (or static-pie) link leaves out."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            return False  # only 64-bit little-endian is looked into
        phoff, = struct.unpack_from("<Q", head, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3  # PT_INTERP
               for i in range(phnum))


def build_floor(work, here):
    """Compiles bench/floor.c into the work folder; returns (path, note)."""
    src = os.path.join(here, "floor.c")
    exe = os.path.join(work, "floor")
    base = ["cc", "-O2", "-Wall", "-Wextra", "-o", exe, src]
    r = subprocess.run(base[:2] + ["-static"] + base[2:], stderr=subprocess.PIPE)
    if r.returncode == 0:
        return exe, "compiled here with `cc -O2 -static`"
    print("note: `cc -static` failed, building the floor without -static; its start-up "
          "instructions then include the dynamic loader's\n" + r.stderr.decode(errors="replace"),
          file=sys.stderr)
    subprocess.run(base, check=True)
    return exe, "compiled here with `cc -O2`; `cc -static` failed"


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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def measure_row(label, src, flag, out_size, expected, builds, floor, work, runs, peer_runs,
                with_peers, sed_script, awk_script):
    """Interleaved rounds of every command on one file and direction.
    All velm builds run in the same rounds as the peers, so each build's
    table shares the peers' timings and no build gets the quieter minute."""
    in_size = os.path.getsize(src)
    copy = os.path.join(work, "copy")
    tmp = os.path.join(work, "tmp")

    def in_place(argv):
        def cmd():
            fresh(src, copy)
            settle()
            return run(argv + [copy])
        return cmd

    def dd_cmd():
        fresh(src, copy)
        fresh(src, tmp)  # dd writes over a file of the same size, like velm
        settle()
        return run(["dd", f"if={copy}", f"of={tmp}", f"bs={max(in_size, 1)}", "status=none"])

    def awk_cmd():
        fresh(src, copy)
        settle()
        with open(tmp, "wb") as f:
            t = run(["mawk", awk_script, copy], stdout=f)
        os.rename(tmp, copy)
        return t

    def same_as_velm(name):
        def check():
            if read(copy) != expected:
                sys.exit(f"{name} disagrees with velm: {label}")
        return check

    def sized(name, path, want):
        def check():
            got = os.path.getsize(path)
            if got != want:
                sys.exit(f"{name} left {got} bytes instead of {want}: {label}")
        return check

    # name -> (command, check of its result, number of timed runs)
    cmds = {}
    for name, path in builds:
        cmds[name] = (in_place([path] + flag), same_as_velm(name), runs)

    def floor_cmd():
        fresh(src, copy)
        settle()
        return run([floor, copy, str(out_size)])
    cmds["floor"] = (floor_cmd, sized("floor", copy, out_size), runs)
    cmds["dd"] = (dd_cmd, sized("dd", tmp, in_size), runs)
    if with_peers:
        cmds["sed"] = (in_place(["sed", "-i", "-E", sed_script]), same_as_velm("sed"), peer_runs)
        cmds["mawk"] = (awk_cmd, same_as_velm("mawk"), peer_runs)

    times = {name: [] for name in cmds}
    rss = {name: [] for name in cmds}
    for i in range(runs):
        for name, (cmd, check, n) in cmds.items():
            if i >= n:
                continue
            # Each timed run follows an untimed one of the same command:
            # what a run leaves behind (freed memory that a virtual
            # machine hands back to its host within seconds, write-back)
            # would otherwise cost whichever command comes next.
            cmd()
            t, maxrss = cmd()
            check()
            times[name].append(t)
            rss[name].append(maxrss)
    med = {name: median_ms(ts) for name, ts in times.items()}
    # Peak RSS beyond the input's size: what the rewrite needs on top of
    # holding the file once.
    over = {name: max(ks) / 1024 - in_size / MiB for name, ks in rss.items()}
    return dict(in_size=in_size, out_size=out_size, med=med, over=over)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velm", required=True, help="velm as `make` builds it (Release, static)")
    ap.add_argument("--velm-o2", help="velm built with CXXFLAGS=-O2 and no build type, as a "
                                      "packager would; adds a second table")
    ap.add_argument("--spawn", required=True, help="the launcher built from bench/spawn.cpp")
    ap.add_argument("--floor", help="a floor program built from bench/floor.c "
                                    "(default: compile it with cc -O2 -static)")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that everything runs")
    ap.add_argument("--runs", type=int, help="timed runs per command (default 7, smoke 3)")
    ap.add_argument("--peer-runs", type=int, default=3,
                    help="timed runs of sed and mawk on the 64 MiB rows, where each takes "
                         "seconds (default 3, at most --runs)")
    ap.add_argument("--out", help="where to write the results")
    ap.add_argument("--only", action="append",
                    help="run just the files whose label starts with this, e.g. '64 MiB' "
                         "(both 64 MiB rows) or '4 KiB'; may be given more than once")
    ap.add_argument("--no-peers", action="store_true", help="leave out sed and mawk")
    args = ap.parse_args()
    started = time.monotonic()

    global SPAWN
    SPAWN = os.path.abspath(args.spawn)
    builds = [("velm", os.path.abspath(args.velm))]
    if args.velm_o2:
        builds.append(("velm-o2", os.path.abspath(args.velm_o2)))
    for _, path in builds:
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")
    here = os.path.dirname(os.path.abspath(__file__))
    runs = args.runs or (3 if args.smoke else 7)
    peer_runs = max(1, min(args.peer_runs, runs))
    out_path = args.out or (os.path.join(os.path.dirname(builds[0][1]), "bench-smoke.md")
                            if args.smoke else os.path.join(here, "results.md"))
    # role: which targets a row answers for. The smoke run gives its
    # stand-ins the same roles, so that every check runs, on sizes where
    # the numbers mean little.
    if args.smoke:
        sizes = [("4 KiB", 4 * KiB, gophermap, "small"),
                 ("64 KiB mix", 64 * KiB, gophermap, "big mix"),
                 ("256 KiB single line", 256 * KiB, one_line, "big line")]
    else:
        sizes = [("4 KiB", 4 * KiB, gophermap, "small"), ("1 MiB", MiB, gophermap, "mid"),
                 ("64 MiB mix", 64 * MiB, gophermap, "big mix"),
                 ("64 MiB single line", 64 * MiB, one_line, "big line")]
    if args.only:
        chosen = [s for s in sizes if any(s[0].startswith(o) for o in args.only)]
        if not chosen:
            sys.exit("--only matches no file; the labels are: " + ", ".join(repr(s[0]) for s in sizes))
        sizes = chosen
    # sed and mawk take 5 to 100 times velm's time on the big rows; fewer
    # runs there keep the full run within about a quarter of an hour.
    slow_roles = set() if args.smoke else {"big mix", "big line"}

    work = tempfile.mkdtemp(prefix="velm-bench-")
    os.environ["LC_ALL"] = "C"  # byte semantics for sed and mawk
    rows = []
    try:
        if args.floor:
            floor, floor_note = os.path.abspath(args.floor), f"`{args.floor}` given with --floor"
        else:
            floor, floor_note = build_floor(work, here)
        static = {name: is_static(path) for name, path in builds + [("floor", floor)]}

        for label, size, make, role in sizes:
            text = os.path.join(work, "text")
            with open(text, "wb") as f:
                f.write(make(size, random.Random(size)))
            built = os.path.join(work, "built")
            run([builds[0][1], fresh(text, built)])
            for direction, src, flag, sed_script, awk_script in (
                    ("build", text, [], SED_BUILD, AWK_BUILD),
                    ("deconstruct", built, ["-d"], SED_DECONSTRUCT, AWK_DECONSTRUCT)):
                expect = os.path.join(work, "expect")
                run([builds[0][1]] + flag + [fresh(src, expect)])
                expected = read(expect)
                r = measure_row(f"{label}, {direction}", src, flag, len(expected), expected, builds,
                                floor, work, runs, peer_runs if role in slow_roles else runs,
                                not args.no_peers, sed_script, awk_script)
                r.update(label=label, direction=direction, role=role)
                rows.append(r)
                m = r["med"]
                print(f"{label:>20} {direction:<11} " +
                      "  ".join(f"{name} {ms:8.2f} ms" for name, ms in m.items()) + "  " +
                      "  ".join(f"{name} rss-in {r['over'][name]:5.1f} MiB"
                                for name, _ in builds), flush=True)

        # Instruction counts for the 4 KiB file, where start-up is all
        # there is: velm against the floor (both static, so neither pays
        # for a dynamic loader) and against cat.
        small = os.path.join(work, "small")
        small_built = os.path.join(work, "small-built")
        copy = os.path.join(work, "copy")
        with open(small, "wb") as f:
            f.write(gophermap(4 * KiB, random.Random(4 * KiB)))
        run([builds[0][1], fresh(small, small_built)])
        ir = []
        for direction, src, flag in (("build", small, []), ("deconstruct", small_built, ["-d"])):
            run([builds[0][1]] + flag + [fresh(src, copy)])
            out_size = os.path.getsize(copy)
            counts = {name: callgrind([path] + flag + [fresh(src, copy)]) for name, path in builds}
            counts["floor"] = callgrind([floor, fresh(src, copy), str(out_size)])
            counts["cat"] = callgrind(["cat", src])
            ir.append(dict(direction=direction, counts=counts))
            print(f"{'4 KiB callgrind':>20} {direction:<11} " +
                  "  ".join(f"{name} {n:,}" for name, n in counts.items()), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    elapsed = time.monotonic() - started
    titles = {"velm": f"velm as `make` builds it (Release): `{builds[0][1]}`"}
    if args.velm_o2:
        titles["velm-o2"] = (f"velm as a packager builds it (CXXFLAGS=-O2, no build type): "
                             f"`{builds[1][1]}`")
    body = []
    missed = 0
    for name, _ in builds:
        lines, n_missed = table(name, titles[name], rows, ir, static, not args.no_peers)
        body += lines
        missed += n_missed

    slow_note = (f"sed and mawk {peer_runs} runs on the 64 MiB rows, where they take seconds; "
                 if slow_roles and any(r["role"] in slow_roles for r in rows) and not args.no_peers
                 and peer_runs < runs else "")
    header = [
        "# velm benchmark results" + (" (smoke run: tiny files, the targets mean little here)"
                                      if args.smoke else ""),
        "",
        f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {machine()}, "
        f"in {elapsed / 60:.1f} minutes.",
        f"{runs} interleaved timed runs per command ({slow_note}medians), each right after an "
        f"untimed run of the same command; files in {tempfile.gettempdir()}, synced before each run.",
        f"The floor, `bench/floor.c` ({floor_note}{'' if static['floor'] else '; not static'}), "
        f"reads the file whole, writes velm's output size back over it in 1 MiB pwrites and "
        f"truncates it.",
        "The peers: `dd bs=<file size>` into a file of the same size" +
        (" (sed and mawk left out)." if args.no_peers else
         ", `sed -i -E`, `mawk`, all with LC_ALL=C; sed and mawk produce velm's exact bytes "
         "on every run."),
    ]
    if args.velm_o2:
        header.append("Both velm builds ran in the same interleaved rounds as the floor and the "
                      "peers, so the two tables share the peers' timings.")
    text = "\n".join(header + [""] + body)
    print()
    print("\n".join(body))
    with open(out_path, "w") as f:
        f.write(text)
    print(f"written to {out_path}; {missed} target(s) missed; {elapsed / 60:.1f} minutes")


def table(name, title, rows, ir, static, with_peers):
    """The results of one velm build: the timing table, the instruction
    counts and the targets. Returns (lines, number of targets missed)."""
    out = [f"## {title}", ""]
    if not static[name]:
        out += ["This velm is not linked statically: its instruction count includes the "
                "dynamic loader's.", ""]
    if not static["floor"]:
        out += ["The floor is not linked statically: its instruction count includes the "
                "dynamic loader's.", ""]
    cols = ["file", "direction", "input bytes", "velm ms", "floor ms", "velm/floor", "dd ms",
            "velm/dd", "sed ms", "sed/velm", "mawk ms", "mawk/velm",
            "velm peak RSS − input MiB", "floor peak RSS − input MiB"]
    out.append("| " + " | ".join(cols) + " |")
    out.append("|---|---|" + "---:|" * (len(cols) - 2))

    def peer(m, p):
        if p not in m:
            return "–", "–"
        return f"{m[p]:.2f}", f"{m[p] / m[name]:.1f}"

    for r in rows:
        m = r["med"]
        sed_ms, sed_x = peer(m, "sed")
        awk_ms, awk_x = peer(m, "mawk")
        out.append(f"| {r['label']} | {r['direction']} | {r['in_size']:,} | {m[name]:.2f} | "
                   f"{m['floor']:.2f} | {m[name] / m['floor']:.2f} | {m['dd']:.2f} | "
                   f"{m[name] / m['dd']:.2f} | {sed_ms} | {sed_x} | {awk_ms} | {awk_x} | "
                   f"{r['over'][name]:.1f} | {r['over']['floor']:.1f} |")
    out += ["", "Instructions (callgrind) on the 4 KiB file:", "",
            "| direction | velm | floor | velm/floor | cat | velm/cat |", "|---|---:|---:|---:|---:|---:|"]
    for c in ir:
        n = c["counts"]
        out.append(f"| {c['direction']} | {n[name]:,} | {n['floor']:,} | {n[name] / n['floor']:.2f} | "
                   f"{n['cat']:,} | {n[name] / n['cat']:.2f} |")

    checks = []  # (text, True/False, or None when its rows were not run)
    by_role = {}
    for r in rows:
        by_role.setdefault(r["role"], []).append(r)
    for role, want in (("big mix", "64 MiB mix"), ("big line", "64 MiB single line")):
        for direction in ("build", "deconstruct"):
            hit = [r for r in by_role.get(role, []) if r["direction"] == direction]
            lab = hit[0]["label"] if hit else want
            ratio = hit[0]["med"][name] / hit[0]["med"]["floor"] if hit else None
            checks.append((f"{lab} {direction}: velm/floor <= {FLOOR_RATIO} "
                           + (f"({ratio:.2f})" if hit else ""),
                           ratio <= FLOOR_RATIO if hit else None))
    for r in rows:
        checks.append((f"{r['label']} {r['direction']}: peak RSS − input <= {RSS_OVER_INPUT:g} MiB "
                       f"({r['over'][name]:.1f})", r["over"][name] <= RSS_OVER_INPUT))
    for c in ir:
        n = c["counts"]
        checks.append((f"4 KiB {c['direction']}: velm instructions <= {IR_OVER_FLOOR} x the floor's "
                       f"({n[name] / n['floor']:.2f})", n[name] <= IR_OVER_FLOOR * n["floor"]))
        checks.append((f"4 KiB {c['direction']}: velm/cat instructions <= {IR_OVER_CAT:.2f} "
                       f"({n[name] / n['cat']:.2f})", n[name] <= IR_OVER_CAT * n["cat"]))
        checks.append((f"4 KiB {c['direction']}: velm/cat instructions no worse than before, "
                       f"{IR_OVER_CAT_BEFORE:.2f} ({n[name] / n['cat']:.2f})",
                       n[name] <= IR_OVER_CAT_BEFORE * n["cat"]))
    for direction in ("build", "deconstruct"):
        hit = [r for r in by_role.get("big mix", []) if r["direction"] == direction]
        for p in ("sed", "mawk"):
            lab = hit[0]["label"] if hit else "64 MiB mix"
            if hit and with_peers:
                x = hit[0]["med"][p] / hit[0]["med"][name]
                checks.append((f"{lab} {direction}: {p} >= {PEERS_SLOWER:g}x slower than velm ({x:.1f}x)",
                               x >= PEERS_SLOWER))
            else:
                checks.append((f"{lab} {direction}: {p} >= {PEERS_SLOWER:g}x slower than velm", None))

    out += ["", "Targets:", ""]
    missed = 0
    for text, ok in checks:
        word = "not run" if ok is None else "met" if ok else "MISSED"
        missed += ok is False
        out.append(f"- {word}: {text.rstrip()}")
    out.append("")
    return out, missed


if __name__ == "__main__":
    main()
