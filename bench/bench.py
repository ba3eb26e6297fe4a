#!/usr/bin/env python3
"""Side-by-side benchmark of velm against the floor of an in-place
rewrite (bench/floor.c), against dd, and against the sed and mawk
one-liners a user would write instead.

    python3 bench/bench.py --velm build/velm --spawn build/spawn            # full run, writes bench/results.md
    python3 bench/bench.py --velm build/velm --spawn build/spawn --smoke    # tiny sizes, for CI
    ... --velm-o2 build-o2/velm     # a second table for the packager's build (CXXFLAGS=-O2)

Every command runs on a fresh copy of the same file; runs are interleaved
and reported as medians. velm's output must be the same on every run and
for both builds, the sed and mawk versions must produce exactly velm's
bytes, and where the expected bytes are known without velm (one long
text line, a repeated map) velm must produce them, or the benchmark
fails. Targets are reported as met or MISSED; a miss does not fail the
run, since timings on a shared machine move from one run to the next.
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

KiB, MiB, GiB = 1024, 1024 * 1024, 1024 * 1024 * 1024

# Targets, checked for each table.
FLOOR_RATIO_BIG = 1.15  # velm/floor on the 64 MiB rows
FLOOR_RATIO_MID = 1.25  # velm/floor on the 1 MiB row
RSS_OVER_INPUT = 8.0    # MiB of peak RSS beyond the input's size, every row
IR_OVER_FLOOR = 1.2     # callgrind instructions at 4 KiB, velm/floor
TAB_RATIO = 1.25        # one long line: velm's time with a TAB near its end / without it
PEERS_SLOWER = 3.0      # sed/velm and mawk/velm on the 64 MiB rows

TAB_FROM_END = 100      # where the TAB goes in the long-line pairs, in bytes before the end
REPEAT = 16             # the 1 GiB map is the 64 MiB mix this many times over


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
    """One text line of plain ASCII words, no TAB (see gophermap), with LF."""
    parts, total = [], 0
    while total < size - 1:
        parts.append(" ".join(rng.choices(WORDS, k=4096)) + " ")
        total += len(parts[-1])
    return ("".join(parts)[:size - 1] + "\n").encode()


def with_tab(line):
    """The same line with the last space at least TAB_FROM_END bytes
    before its end turned into a TAB: same size, one TAB to expand."""
    at = line.rindex(b" ", 0, len(line) - TAB_FROM_END)
    return line[:at] + b"\t" + line[at + 1:]


CONTINUATION = bytes(range(0x80, 0xC0))


def built_text_line(data):
    """What velm makes of a file that holds one plain-text line, worked
    out here rather than taken from velm: the line without its trailing
    CR and LF bytes, each TAB expanded with spaces to the next multiple
    of 8 columns (a UTF-8 character is one column, so bytes 0x80-0xBF
    take none), after an "i" and before the info line's fields, with an
    LF when the input ended in one."""
    body = data.rstrip(b"\r\n")
    if b"\n" in body or body.count(b"\t") >= 3:
        raise ValueError("built_text_line takes one line with fewer than three TABs")
    out, col = [], 0
    for i, seg in enumerate(body.split(b"\t")):
        if i:
            pad = 8 - col % 8
            out.append(b" " * pad)
            col += pad
        out.append(seg)
        col += len(seg.translate(None, CONTINUATION))
    return b"i" + b"".join(out) + SUFFIX.encode() + (b"\n" if data.endswith(b"\n") else b"")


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


def write(path, data, times=1):
    with open(path, "wb") as f:
        for _ in range(times):
            f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_bytes(a, b):
    """True when the two files hold the same bytes; reads them in pieces,
    so a gigabyte costs no gigabyte of this process's memory."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(16 * MiB), fb.read(16 * MiB)
            if x != y:
                return False
            if not x:
                return True


def velm_output(velm, flag, src, dst):
    """velm's output for src, from an untimed run on a copy at dst."""
    run([velm] + flag + [fresh(src, dst)])
    return dst


# The rows. A group's cases are measured in the same interleaved rounds,
# so that the with-TAB and without-TAB lines, whose times are compared
# with each other, get the same minute of the machine.
#   role: which targets a case answers for
#   pair: for the long-line pairs, the size they share
def both_directions(label, size, role, make, expected_build=None):
    """A file built by make, in both directions; with expected_build, the
    bytes velm's build must give, worked out here."""
    def prepare(folder, velm, cache):
        data = generated(cache, make, size)
        text = write(os.path.join(folder, "text"), data)
        built = velm_output(velm, [], text, os.path.join(folder, "built"))
        if expected_build is not None and read(built) != expected_build(data):
            sys.exit(f"velm's info line differs from the expected one: {label}, build")
        back = velm_output(velm, ["-d"], built, os.path.join(folder, "back"))
        return [dict(label=label, direction="build", role=role, src=text, expect=built,
                     peers=(SED_BUILD, AWK_BUILD)),
                dict(label=label, direction="deconstruct", role=role, src=built, expect=back,
                     peers=(SED_DECONSTRUCT, AWK_DECONSTRUCT))]
    return dict(labels=[label], role=role, prepare=prepare)


def mix_group(label, size, role):
    return both_directions(label, size, role, gophermap)


def line_group(label, size, role):
    return both_directions(label, size, role, one_line, built_text_line)


def tab_pair_group(size_label, size):
    """One long text line without and with a TAB near its end, build
    only. sed and mawk cannot expand a TAB, so the expected bytes are
    worked out here and the peers are left out."""
    plain_label, tab_label = f"{size_label} line", f"{size_label} line with TAB"

    def prepare(folder, velm, cache):
        plain = generated(cache, one_line, size)
        cases = []
        for label, data, tab in ((plain_label, plain, False), (tab_label, with_tab(plain), True)):
            name = "tab" if tab else "plain"
            cases.append(dict(label=label, direction="build", role="tab", pair=size_label, tab=tab,
                              src=write(os.path.join(folder, name), data),
                              expect=write(os.path.join(folder, name + "-expect"),
                                           built_text_line(data))))
        return cases
    return dict(labels=[plain_label, tab_label], role="tab", pair=size_label, prepare=prepare)


def repeated_group(label, piece_size):
    """The mix of piece_size, REPEAT times over, both directions: its
    expected output is velm's for one piece, REPEAT times over. No sed,
    mawk or dd: this row shows how velm's time grows, and those would
    take minutes."""
    def prepare(folder, velm, cache):
        piece = write(os.path.join(folder, "piece"), generated(cache, gophermap, piece_size))
        built = read(velm_output(velm, [], piece, os.path.join(folder, "piece-built")))
        back = read(velm_output(velm, ["-d"], os.path.join(folder, "piece-built"),
                                os.path.join(folder, "piece-back")))
        text = write(os.path.join(folder, "text"), read(piece), REPEAT)
        built_all = write(os.path.join(folder, "built"), built, REPEAT)
        back_all = write(os.path.join(folder, "back"), back, REPEAT)
        for p in ("piece", "piece-built", "piece-back"):
            os.remove(os.path.join(folder, p))
        return [dict(label=label, direction="build", role="huge", src=text, expect=built_all,
                     dd=False, few=True),
                dict(label=label, direction="deconstruct", role="huge", src=built_all,
                     expect=back_all, dd=False, few=True)]
    return dict(labels=[label], role="huge", prepare=prepare)


def generated(cache, make, size):
    """make(size, ...) with its seed. The mix is kept for the rest of the
    run: the 64 MiB mix is both a row of its own and the piece of the
    1 GiB one. The long lines are made when needed and let go."""
    if make is not gophermap:
        return make(size, random.Random(size))
    if size not in cache:
        cache[size] = make(size, random.Random(size))
    return cache[size]


def measure(cases, builds, floor, folder, runs, peer_runs, few_runs, with_peers):
    """Interleaved rounds of every command on every case of one group.
    All velm builds run in the same rounds as the peers, so each build's
    table shares the peers' timings and no build gets the quieter minute."""
    copy = os.path.join(folder, "copy")
    tmp = os.path.join(folder, "tmp")
    entries = []  # (case, command name, command, check of its result, timed runs)
    for case in cases:
        src, label = case["src"], f"{case['label']}, {case['direction']}"
        flag = ["-d"] if case["direction"] == "deconstruct" else []
        in_size, out_size = os.path.getsize(src), os.path.getsize(case["expect"])
        case.update(in_size=in_size, out_size=out_size)
        n = few_runs if case.get("few") else runs

        def in_place(argv, src=src):
            def cmd():
                fresh(src, copy)
                settle()
                return run(argv + [copy])
            return cmd

        def dd_cmd(src=src, in_size=in_size):
            fresh(src, copy)
            fresh(src, tmp)  # dd writes over a file of the same size, like velm
            settle()
            return run(["dd", f"if={copy}", f"of={tmp}", f"bs={max(in_size, 1)}", "status=none"])

        def awk_cmd(script, src=src):
            def cmd():
                fresh(src, copy)
                settle()
                with open(tmp, "wb") as f:
                    t = run(["mawk", script, copy], stdout=f)
                os.rename(tmp, copy)
                return t
            return cmd

        def floor_cmd(src=src, out_size=out_size):
            fresh(src, copy)
            settle()
            return run([floor, copy, str(out_size)])

        def expected(name, expect=case["expect"], label=label):
            def check():
                if not same_bytes(copy, expect):
                    sys.exit(f"{name} disagrees with the expected output: {label}")
            return check

        def sized(name, path, want, label=label):
            def check():
                got = os.path.getsize(path)
                if got != want:
                    sys.exit(f"{name} left {got} bytes instead of {want}: {label}")
            return check

        for name, path in builds:
            entries.append((case, name, in_place([path] + flag), expected(name), n))
        entries.append((case, "floor", floor_cmd, sized("floor", copy, out_size), n))
        if case.get("dd", True):
            entries.append((case, "dd", dd_cmd, sized("dd", tmp, in_size), n))
        if with_peers and case.get("peers"):
            sed_script, awk_script = case["peers"]
            pn = peer_runs if case["role"] in ("big mix", "big line") else n
            entries.append((case, "sed", in_place(["sed", "-i", "-E", sed_script]),
                            expected("sed"), pn))
            entries.append((case, "mawk", awk_cmd(awk_script), expected("mawk"), pn))

    times, rss = {}, {}
    for i in range(max(e[4] for e in entries)):
        for case, name, cmd, check, n in entries:
            if i >= n:
                continue
            # Each timed run follows an untimed one of the same command:
            # what a run leaves behind (freed memory that a virtual
            # machine hands back to its host within seconds, write-back)
            # would otherwise cost whichever command comes next.
            cmd()
            t, maxrss = cmd()
            check()
            times.setdefault((id(case), name), []).append(t)
            rss.setdefault((id(case), name), []).append(maxrss)
    for path in (copy, tmp):
        if os.path.exists(path):
            os.remove(path)

    rows = []
    for case in cases:
        mine = {name: ts for (cid, name), ts in times.items() if cid == id(case)}
        med = {name: median_ms(ts) for name, ts in mine.items()}
        # Peak RSS beyond the input's size: what the rewrite needs on top
        # of holding the file once.
        over = {name: max(ks) / 1024 - case["in_size"] / MiB
                for (cid, name), ks in rss.items() if cid == id(case)}
        rows.append(dict(label=case["label"], direction=case["direction"], role=case["role"],
                         pair=case.get("pair"), tab=case.get("tab"), in_size=case["in_size"],
                         out_size=case["out_size"], med=med, over=over,
                         runs={name: len(ts) for name, ts in mine.items()}))
    return rows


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
    ap.add_argument("--gib-runs", type=int, default=3,
                    help="timed runs per command on the 1 GiB rows (default 3, at most --runs)")
    ap.add_argument("--out", help="where to write the results")
    ap.add_argument("--only", action="append",
                    help="run just the rows whose label starts with this, e.g. '64 MiB' "
                         "(both 64 MiB rows), '128 MiB' (the 128 MiB line with and without "
                         "its TAB) or '4 KiB'; may be given more than once")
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
    gib_runs = max(1, min(args.gib_runs, runs))
    out_path = args.out or (os.path.join(os.path.dirname(builds[0][1]), "bench-smoke.md")
                            if args.smoke else os.path.join(here, "results.md"))
    # The smoke run gives its stand-ins the same roles, so that every
    # check runs, on sizes where the numbers mean little.
    if args.smoke:
        groups = [mix_group("4 KiB", 4 * KiB, "small"), mix_group("16 KiB", 16 * KiB, "mid"),
                  mix_group("64 KiB mix", 64 * KiB, "big mix"),
                  line_group("256 KiB single line", 256 * KiB, "big line"),
                  tab_pair_group("128 KiB", 128 * KiB), tab_pair_group("256 KiB", 256 * KiB),
                  repeated_group(f"1 MiB mix (64 KiB mix x {REPEAT})", 64 * KiB)]
    else:
        groups = [mix_group("4 KiB", 4 * KiB, "small"), mix_group("1 MiB", MiB, "mid"),
                  mix_group("64 MiB mix", 64 * MiB, "big mix"),
                  line_group("64 MiB single line", 64 * MiB, "big line"),
                  tab_pair_group("128 MiB", 128 * MiB), tab_pair_group("256 MiB", 256 * MiB),
                  repeated_group(f"1 GiB mix (64 MiB mix x {REPEAT})", 64 * MiB)]
    all_labels = [label for g in groups for label in g["labels"]]
    # What each target names, so that a target whose rows --only left
    # out still shows, as "not run".
    wanted = {g["role"]: g["labels"][0] for g in groups if g["role"] != "tab"}
    wanted["pairs"] = [g["pair"] for g in groups if g["role"] == "tab"]
    if args.only:
        groups = [g for g in groups if any(label.startswith(o) for o in args.only
                                           for label in g["labels"])]
        if not groups:
            sys.exit("--only matches no row; the labels are: " + ", ".join(map(repr, all_labels)))

    work = tempfile.mkdtemp(prefix="velm-bench-")
    os.environ["LC_ALL"] = "C"  # byte semantics for sed and mawk
    rows = []
    cache = {}
    try:
        if args.floor:
            floor, floor_note = os.path.abspath(args.floor), f"`{args.floor}` given with --floor"
        else:
            floor, floor_note = build_floor(work, here)
        static = {name: is_static(path) for name, path in builds + [("floor", floor)]}

        for group in groups:
            # Each group in a folder of its own, removed when it is done:
            # the 1 GiB rows need several gigabytes of their own.
            folder = tempfile.mkdtemp(dir=work)
            cases = group["prepare"](folder, builds[0][1], cache)
            got = measure(cases, builds, floor, folder, runs, peer_runs, gib_runs,
                          not args.no_peers)
            shutil.rmtree(folder, ignore_errors=True)
            for r in got:
                m = r["med"]
                print(f"{r['label']:>26} {r['direction']:<11} " +
                      "  ".join(f"{name} {ms:8.2f} ms" for name, ms in m.items()) + "  " +
                      "  ".join(f"{name} rss-in {r['over'][name]:5.1f} MiB"
                                for name, _ in builds), flush=True)
            rows += got
        cache.clear()

        # Instruction counts for the 4 KiB file, where start-up is all
        # there is: velm against the floor (both static, so neither pays
        # for a dynamic loader), and cat for comparison.
        small = write(os.path.join(work, "small"), gophermap(4 * KiB, random.Random(4 * KiB)))
        small_built = velm_output(builds[0][1], [], small, os.path.join(work, "small-built"))
        copy = os.path.join(work, "copy")
        ir = []
        for direction, src, flag in (("build", small, []), ("deconstruct", small_built, ["-d"])):
            out_size = os.path.getsize(velm_output(builds[0][1], flag, src, copy))
            counts = {name: callgrind([path] + flag + [fresh(src, copy)]) for name, path in builds}
            counts["floor"] = callgrind([floor, fresh(src, copy), str(out_size)])
            counts["cat"] = callgrind(["cat", src])
            ir.append(dict(direction=direction, counts=counts))
            print(f"{'4 KiB callgrind':>26} {direction:<11} " +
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
        lines, n_missed = table(name, titles[name], rows, ir, static, not args.no_peers, wanted)
        body += lines
        missed += n_missed

    big = "64 KiB" if args.smoke else "64 MiB"
    huge = [r for r in rows if r["role"] == "huge"]
    notes = []
    if not args.no_peers and peer_runs < runs and any(r["role"] in ("big mix", "big line")
                                                      for r in rows):
        notes.append(f"sed and mawk {peer_runs} runs on the {big} rows, where they take seconds")
    if huge and gib_runs < runs:
        notes.append(f"{gib_runs} runs on the {huge[0]['label'].split(' (')[0]} rows")
    header = [
        "# velm benchmark results" + (" (smoke run: tiny files, the targets mean little here)"
                                      if args.smoke else ""),
        "",
        f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {machine()}, "
        f"in {elapsed / 60:.1f} minutes.",
        f"{runs} interleaved timed runs per command ({'; '.join(notes + ['medians'])}), each "
        f"right after an untimed run of the same command; files in {tempfile.gettempdir()}, "
        f"synced before each run.",
        f"The floor, `bench/floor.c` ({floor_note}{'' if static['floor'] else '; not static'}), "
        f"reads the file whole, writes velm's output size back over it in 1 MiB pwrites and "
        f"truncates it.",
        "The peers: `dd bs=<file size>` into a file of the same size" +
        (" (sed and mawk left out)." if args.no_peers else
         ", `sed -i -E`, `mawk`, all with LC_ALL=C; sed and mawk produce velm's exact bytes "
         "on every run."),
    ]
    left_out = []
    if any(r["role"] == "tab" for r in rows):
        left_out.append("the long lines with and without a TAB have no sed or mawk (neither "
                        "expands a TAB)")
    if huge:
        left_out.append(f"the {huge[0]['label']} rows no sed, mawk or dd (they would take "
                        "minutes)")
    if left_out:
        said = " and ".join(left_out)
        header.append(said[0].upper() + said[1:] + "; velm's output there is checked against "
                      "bytes worked out by the benchmark itself.")
    if args.velm_o2:
        header.append("Both velm builds ran in the same interleaved rounds as the floor and the "
                      "peers, so the two tables share the peers' timings.")
    text = "\n".join(header + [""] + body)
    print()
    print("\n".join(body))
    with open(out_path, "w") as f:
        f.write(text)
    print(f"written to {out_path}; {missed} target(s) missed; {elapsed / 60:.1f} minutes")


def table(name, title, rows, ir, static, with_peers, wanted):
    """The results of one velm build: the timing table, the growth and
    TAB tables, the instruction counts and the targets. Returns (lines,
    number of targets missed)."""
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

    def other(m, p, ratio):
        if p not in m:
            return "–", "–"
        return f"{m[p]:.2f}", ratio(m[p])

    for r in rows:
        m = r["med"]
        dd_ms, dd_x = other(m, "dd", lambda t: f"{m[name] / t:.2f}")
        sed_ms, sed_x = other(m, "sed", lambda t: f"{t / m[name]:.1f}")
        awk_ms, awk_x = other(m, "mawk", lambda t: f"{t / m[name]:.1f}")
        out.append(f"| {r['label']} | {r['direction']} | {r['in_size']:,} | {m[name]:.2f} | "
                   f"{m['floor']:.2f} | {m[name] / m['floor']:.2f} | {dd_ms} | {dd_x} | "
                   f"{sed_ms} | {sed_x} | {awk_ms} | {awk_x} | "
                   f"{r['over'][name]:.1f} | {r['over']['floor']:.1f} |")

    growth = [r for r in rows if r["role"] in ("mid", "big mix", "huge")]
    if growth:
        out += ["", "Growth, on the mix: milliseconds per MiB of input (the same figure at "
                "every size is linear growth):", "",
                "| file | direction | input MiB | runs | velm ms | velm ms/MiB | floor ms | "
                "floor ms/MiB |", "|---|---|---:|---:|---:|---:|---:|---:|"]
        for r in sorted(growth, key=lambda r: (r["direction"], r["in_size"])):
            m, mib = r["med"], r["in_size"] / MiB
            out.append(f"| {r['label']} | {r['direction']} | {mib:,.2f} | {r['runs'][name]} | "
                       f"{m[name]:.2f} | {m[name] / mib:.3f} | {m['floor']:.2f} | "
                       f"{m['floor'] / mib:.3f} |")

    pairs = {}
    for r in rows:
        if r["role"] == "tab":
            pairs.setdefault(r["pair"], {})[r["tab"]] = r
    if pairs:
        out += ["", f"One long text line, built, without and with a TAB {TAB_FROM_END} bytes "
                "before its end (the two in the same rounds):", "",
                "| size | velm ms without TAB | velm ms with TAB | with/without | "
                "floor ms without | floor ms with |", "|---|---:|---:|---:|---:|---:|"]
        for size, p in pairs.items():
            a, b = p[False]["med"], p[True]["med"]
            out.append(f"| {size} | {a[name]:.2f} | {b[name]:.2f} | {b[name] / a[name]:.2f} | "
                       f"{a['floor']:.2f} | {b['floor']:.2f} |")

    out += ["", "Instructions (callgrind) on the 4 KiB file (cat for comparison only):", "",
            "| direction | velm | floor | velm/floor | cat | velm/cat |", "|---|---:|---:|---:|---:|---:|"]
    for c in ir:
        n = c["counts"]
        out.append(f"| {c['direction']} | {n[name]:,} | {n['floor']:,} | {n[name] / n['floor']:.2f} | "
                   f"{n['cat']:,} | {n[name] / n['cat']:.2f} |")

    checks = []  # (text, True/False, or None when its rows were not run)

    def find(label, direction):
        return next((r for r in rows if r["label"] == label and r["direction"] == direction), None)

    for label, limit in ((wanted["big mix"], FLOOR_RATIO_BIG), (wanted["big line"], FLOOR_RATIO_BIG),
                         (wanted["mid"], FLOOR_RATIO_MID)):
        for direction in ("build", "deconstruct"):
            r = find(label, direction)
            ratio = r["med"][name] / r["med"]["floor"] if r else None
            checks.append((f"{label} {direction}: velm/floor <= {limit} "
                           + (f"({ratio:.2f})" if r else ""), ratio <= limit if r else None))
    for c in ir:
        n = c["counts"]
        checks.append((f"{wanted['small']} {c['direction']}: velm instructions <= {IR_OVER_FLOOR} x "
                       f"the floor's ({n[name] / n['floor']:.2f})", n[name] <= IR_OVER_FLOOR * n["floor"]))
    for size in wanted["pairs"]:
        p = pairs.get(size, {})
        if False in p and True in p:
            x = p[True]["med"][name] / p[False]["med"][name]
            checks.append((f"{size} line build: velm with a TAB <= {TAB_RATIO} x without ({x:.2f})",
                           x <= TAB_RATIO))
        else:
            checks.append((f"{size} line build: velm with a TAB <= {TAB_RATIO} x without", None))
    for r in rows:
        checks.append((f"{r['label']} {r['direction']}: peak RSS − input <= {RSS_OVER_INPUT:g} MiB "
                       f"({r['over'][name]:.1f})", r["over"][name] <= RSS_OVER_INPUT))
    for label in (wanted["big mix"], wanted["big line"]):
        for direction in ("build", "deconstruct"):
            r = find(label, direction)
            for p in ("sed", "mawk"):
                if r and with_peers:
                    x = r["med"][p] / r["med"][name]
                    checks.append((f"{label} {direction}: {p} >= {PEERS_SLOWER:g}x slower than velm "
                                   f"({x:.1f}x)", x >= PEERS_SLOWER))
                else:
                    checks.append((f"{label} {direction}: {p} >= {PEERS_SLOWER:g}x slower than velm",
                                   None))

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
