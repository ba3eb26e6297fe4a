#!/usr/bin/env python3
"""Side-by-side benchmark of velm against the floor of an in-place
rewrite (bench/floor.c), against dd, and against the sed and mawk
one-liners a user would write instead.

    python3 bench/bench.py --velm build/velm --spawn build/spawn            # full run, writes bench/results.md
    python3 bench/bench.py --velm build/velm --spawn build/spawn --smoke    # tiny sizes, for CI
    ... --velm-o2 build-o2/velm     # a table for the packager's build (CXXFLAGS=-O2)
    ... --velm-base OLD/velm --base-label 52bbce7   # another commit's velm in the same rounds
    ... --velm-musl build-musl/velm --musl-cc "zig cc -target x86_64-linux-musl"
                                    # the musl build, against a floor built for musl

The engines, the rows and the targets are tables below; the runner
times every engine of a row in interleaved rounds, each on fresh copies,
and the report prints medians. velm's output must be the same on every
run and for both builds, the sed and mawk versions must produce exactly
velm's bytes, and where the expected bytes are known without velm (one
long text line, a repeated map) velm must produce them, or the benchmark
fails. A full run reports each target as met or MISSED; a miss does not
fail the run, since timings on a shared machine move from one run to the
next. For the same reason a row is said to have got better or worse than
another commit only from a run that timed that commit's velm (the base)
in the same rounds, and only by more than the spread between two rounds
of one engine in that run. The smoke run judges no target: it shows that
everything runs and agrees.
"""
import argparse
import collections
import datetime
import functools
import math
import os
import platform
import random
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field, replace
from typing import Callable, Optional

KiB, MiB, GiB = 1024, 1024 * 1024, 1024 * 1024 * 1024

SUFFIX = "\tfalse\tnull.invalid\t1"
SED_BUILD = r"/.\t.*\t.*\t/!{s/\r+$//;s/^/i/;s/$/" + SUFFIX.replace("\t", r"\t") + "/}"
SED_DECONSTRUCT = r"/^i.*\t.*\t.*\t/s/^i([^\t]*)\t.*$/\1/"
AWK_BUILD = (r'{ if ($0 ~ /.\t.*\t.*\t/) print; '
             r'else { sub(/\r+$/, ""); print "i" $0 "' + SUFFIX.replace("\t", r"\t") + '" } }')
AWK_DECONSTRUCT = r'{ if ($0 ~ /^i.*\t.*\t.*\t/) { t = $0; sub(/\t.*/, "", t); print substr(t, 2) } else print }'


# ---------------------------------------------------------------- engines
#
# An engine's command is a template. PROGRAM is the program's copy in
# the work folder (velm's builds, the bases, the floors and the empty
# programs, given on the command line or compiled here; dd, sed and
# mawk, from the PATH), FLAG is -d when deconstructing
# and nothing when building, SCRIPT the engine's script for the
# direction; FILE is the fresh copy of the input, SCRATCH a second file
# beside it, IN and OUT the input's and velm's output's sizes. On a
# gopher hole the command runs once per map, FILE and OUT that map's.
PROGRAM, FLAG, SCRIPT = "{program}", "{flag}", "{script}"
FILE, SCRATCH, IN, OUT = "{file}", "{scratch}", "{in}", "{out}"

# What must hold after a run, or the benchmark stops.
OUTPUT = "velm's output"        # FILE holds exactly the bytes velm gives
OUT_SIZE = "velm's output size"  # FILE is as long as velm's output
COPY_SIZE = "a full copy"        # SCRATCH is as long as the input
UNCHANGED = "the input"          # FILE holds the input's bytes still


@dataclass(frozen=True)
class Engine:
    name: str
    argv: tuple
    check: str
    velm: bool = False       # a build of the working tree's velm: each gets a table of its own
    peer: bool = False       # a one-liner, left out by --no-peers
    scripts: dict = field(default_factory=dict)  # direction -> SCRIPT
    scratch: str = ""        # "copy": SCRATCH starts as a copy of the input (dd writes over
    #                          a file of the same size, like velm); "stdout": the command's
    #                          output goes to SCRATCH, which a user would rename over FILE
    only: tuple = ()         # the kinds of row (Row.make) it runs on alone; () for every row
    # For a velm build: the engines built against the same C library that
    # its figures are set against, so that no ratio of it hides or adds a
    # C library's start-up.
    floor: str = ""
    base: str = ""
    empty: str = ""


# An engine whose command is a PROGRAM runs only where that program is
# given. The base is another commit's velm, built as `make` builds velm
# and held to the same output: a before and after of the same work. Its
# figures go beside velm's; it is next in each round, so the two are
# timed as close together as the round allows. The musl build and its
# base are `make musl`'s, and the floor and the empty program are built
# for each C library: on a small map most of a run is the C library's
# start-up, which the empty program, `int main(void) { return 0; }`
# linked statically, shows alone; it runs on the gopher hole, one process
# per map like the others.
ENGINES = (
    Engine("velm", (PROGRAM, FLAG, FILE), OUTPUT, velm=True, floor="floor", base="base",
           empty="empty"),
    Engine("base", (PROGRAM, FLAG, FILE), OUTPUT),
    Engine("velm-musl", (PROGRAM, FLAG, FILE), OUTPUT, velm=True, floor="floor-musl",
           base="base-musl", empty="empty-musl"),
    Engine("base-musl", (PROGRAM, FLAG, FILE), OUTPUT),
    Engine("velm-o2", (PROGRAM, FLAG, FILE), OUTPUT, velm=True, floor="floor", empty="empty"),
    Engine("floor", (PROGRAM, FILE, OUT), OUT_SIZE),
    Engine("floor-musl", (PROGRAM, FILE, OUT), OUT_SIZE),
    Engine("empty", (PROGRAM, FILE), UNCHANGED, only=("hole",)),
    Engine("empty-musl", (PROGRAM, FILE), UNCHANGED, only=("hole",)),
    Engine("dd", (PROGRAM, "if=" + FILE, "of=" + SCRATCH, "bs=" + IN, "status=none"), COPY_SIZE,
           scratch="copy"),
    Engine("sed", (PROGRAM, "-i", "-E", SCRIPT, FILE), OUTPUT, peer=True,
           scripts={"build": SED_BUILD, "deconstruct": SED_DECONSTRUCT}),
    Engine("mawk", (PROGRAM, SCRIPT, FILE), OUTPUT, peer=True, scratch="stdout",
           scripts={"build": AWK_BUILD, "deconstruct": AWK_DECONSTRUCT}),
)
ENGINE = {e.name: e for e in ENGINES}
FLOORS = {e.floor for e in ENGINES if e.velm}


# ---------------------------------------------------------------- targets

@dataclass(frozen=True)
class Target:
    """A claim about a row, judged for each velm build. `value` takes
    the row's results and the build's name and gives (subject, figure)
    pairs, figure None where it was not measured; `subjects` names them
    for a row that was not run."""
    claim: str   # how the line reads after its subject, with {limit}
    shown: str   # how the figure reads after it, with {value}
    limit: float
    at_least: bool
    value: Callable
    subjects: Callable = None  # default: each file and direction of the row


def per_case(figure):
    """A target judged on each file and direction of a row."""
    def value(results, build):
        return [(f"{r.case.label} {r.case.direction}", figure(r, build)) for r in results]
    return value


def case_subjects(row):
    return [f"{label} {direction}" for label, direction in row.cases()]


def ratio(top, bottom):
    """top's median over bottom's; "velm" stands for the build being
    judged, "floor" for its floor."""
    def figure(r, build):
        top_, bottom_ = (build if x == "velm" else ENGINE[build].floor if x == "floor" else x
                         for x in (top, bottom))
        return r.med[top_] / r.med[bottom_] if top_ in r.med and bottom_ in r.med else None
    return figure


def tab_over_plain(results, build):
    plain, tab = (next(r for r in results if r.case.tab is t) for t in (False, True))
    return [(f"{results[0].row.label} line build", tab.med[build] / plain.med[build])]


FLOOR_BIG = Target("velm/floor <= {limit}", "({value:.2f})", 1.15, False,
                   per_case(ratio("velm", "floor")))
FLOOR_MID = Target("velm/floor <= {limit}", "({value:.2f})", 1.25, False,
                   per_case(ratio("velm", "floor")))
TAB = Target("velm with a TAB <= {limit} x without", "({value:.2f})", 1.25, False,
             tab_over_plain, lambda row: [f"{row.label} line build"])
RSS = Target("peak RSS − input <= {limit:g} MiB", "({value:.1f})", 8.0, False,
             per_case(lambda r, build: r.over[build]))
SED_SLOWER = Target("sed >= {limit:g}x slower than velm", "({value:.1f}x)", 3.0, True,
                    per_case(ratio("sed", "velm")))
MAWK_SLOWER = Target("mawk >= {limit:g}x slower than velm", "({value:.1f}x)", 3.0, True,
                     per_case(ratio("mawk", "velm")))
# The order they are listed in.
TARGETS = (FLOOR_BIG, FLOOR_MID, TAB, RSS, SED_SLOWER, MAWK_SLOWER)

# Against the base: the fewest rounds from which a row is said to have
# got better or worse, and the runs each command gets by default when a
# base is given, on the 1 GiB rows and the gopher hole too (sed and mawk
# keep --peer-runs: they are not compared with the base). A row is worse
# when velm/base is above the larger of the two engines' spreads between
# rounds (the 75th percentile of its rounds over the 25th), better when
# it is below its inverse.
JUDGED_ROUNDS = 9
BASE_RUNS = 9

# The size of the map whose system calls are counted.
SYSCALL_MAP = 1 * KiB


# ---------------------------------------------------------------- rows

@dataclass(frozen=True)
class Row:
    """One line of the tables (two when both directions or a pair are
    measured), and the smaller stand-in the smoke run times instead.
    `make` names how its files are made (MAKERS, further down); `size`
    is in bytes, for a gopher hole the number of maps; `runs` names the
    count of timed runs its commands get."""
    label: str
    size: int
    smoke_label: str
    smoke_size: int
    make: str
    targets: tuple = ()
    leaves_out: tuple = ()   # engines not run on it, for the reason in `note`
    note: str = ""
    runs: str = "runs"
    peer_runs: bool = False  # sed and mawk get --peer-runs: they take seconds here
    growth: bool = False     # in the growth table

    def cases(self):
        """The (label, direction) pairs this row measures."""
        if self.make == "tab pair":
            return [(f"{self.label} line", "build"), (f"{self.label} line with TAB", "build")]
        return [(self.label, "build"), (self.label, "deconstruct")]


REPEAT = 16          # the 1 GiB map is the 64 MiB mix this many times over
TAB_FROM_END = 100   # where the TAB goes in the long-line pairs, in bytes before the end
BIG = (FLOOR_BIG, SED_SLOWER, MAWK_SLOWER, RSS)
NO_TAB_PEERS = "neither expands a TAB; velm's output is checked against bytes worked out here"
NO_REPEAT_PEERS = ("they would take minutes; velm's output is checked against its output "
                   f"for one piece, {REPEAT} times over")
NO_HOLE_PEERS = ("`sed -i` is what a user runs over a hole instead; it must give velm's bytes "
                 "for every map")

ROWS = (
    Row("4 KiB", 4 * KiB, "4 KiB", 4 * KiB, "mix", (RSS,)),
    Row("1 MiB", MiB, "16 KiB", 16 * KiB, "mix", (FLOOR_MID, RSS), growth=True),
    Row("64 MiB mix", 64 * MiB, "64 KiB mix", 64 * KiB, "mix", BIG, peer_runs=True,
        growth=True),
    Row("64 MiB single line", 64 * MiB, "256 KiB single line", 256 * KiB, "line", BIG,
        peer_runs=True),
    Row("128 MiB", 128 * MiB, "128 KiB", 128 * KiB, "tab pair", (TAB, RSS), ("sed", "mawk"),
        NO_TAB_PEERS),
    Row("256 MiB", 256 * MiB, "256 KiB", 256 * KiB, "tab pair", (TAB, RSS), ("sed", "mawk"),
        NO_TAB_PEERS),
    Row(f"1 GiB mix (64 MiB mix x {REPEAT})", 64 * MiB, f"1 MiB mix (64 KiB mix x {REPEAT})",
        64 * KiB, "repeat", (RSS,), ("dd", "sed", "mawk"), NO_REPEAT_PEERS, runs="gib",
        growth=True),
    Row("gopher hole, 2,000 maps", 2000, "gopher hole, 40 maps", 40, "hole", (),
        ("dd", "mawk"), NO_HOLE_PEERS, runs="hole"),
)


# The sizes of a gopher hole's maps: the size at each fraction of the
# maps sorted by size, and sizes in between on a logarithmic scale, so
# the median is 1 KiB, nine maps in ten are below 4 KiB and the largest
# is 13 KiB, as in holes people publish.
HOLE_QUANTILES = ((0.0, 100), (0.5, 1 * KiB), (0.9, 4 * KiB), (1.0, 13 * KiB))


# ---------------------------------------------------------------- files

WORDS = ("gopher hole phlog burrow menu server text plain note about links "
         "archive weather log the a of and to in on for with from").split()
TYPES = "0179h"


def gophermap(size, rng):
    """A deterministic mix: 60% text, 10% blank, 30% menu lines.

    No text line holds a TAB: velm expands those into spaces and the sed
    and mawk scripts above do not, so a TAB in text would make them
    disagree with velm. Keep it so, or teach the scripts the expansion.
    Nor does a line begin with a byte of the lines velm keeps for the
    server (# ! = * ~ % - : .), which the scripts would build."""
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


# The bytes a link may begin with. With one or two TABs after one of them
# a line is a link without host or port, which velm keeps as it is. As in
# src/line_rules.h, tests/reference_rules.h, tests/line_rules_test.cpp and
# fuzz/pass_fuzz.cpp, copied on purpose.
ITEM_TYPES = b"0123456789+TgIhis:;<dpPcM"
# The bytes that begin the lines velm may keep for the server (a comment,
# a title, an include, a listing, and in a map with a listing a hidden
# file or an extension's type); a lone "." at the end is one too. As in
# src/line_rules.h, copied on purpose.
DIRECTIVE_STARTS = (b"#", b"!", b"=", b"*", b"~", b"%", b"-", b":")


def as_text(line):
    """The line with the words it begins with that begin with an item
    type moved to its end, so that with a TAB it is still a text line:
    same size, same words."""
    body, at = line[:-1], 0
    while body[at] in ITEM_TYPES:
        at = body.index(b" ", at) + 1
    return body[at:] + b" " + body[:at - 1] + b"\n" if at else line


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
    if b"\t" in body and body[0] in ITEM_TYPES:
        raise ValueError("built_text_line takes a text line, not a link without host or port")
    if body[:1] in DIRECTIVE_STARTS or body == b".":
        raise ValueError("built_text_line takes a text line, not one velm may keep for the server")
    out, col = [], 0
    for i, seg in enumerate(body.split(b"\t")):
        if i:
            pad = 8 - col % 8
            out.append(b" " * pad)
            col += pad
        out.append(seg)
        col += len(seg.translate(None, CONTINUATION))
    return b"i" + b"".join(out) + SUFFIX.encode() + (b"\n" if data.endswith(b"\n") else b"")


def hole_sizes(n):
    """n map sizes following HOLE_QUANTILES, smallest first."""
    sizes = []
    for i in range(n):
        q = i / max(n - 1, 1)
        (q0, s0), (q1, s1) = next((a, b) for a, b in zip(HOLE_QUANTILES, HOLE_QUANTILES[1:])
                                  if q <= b[0])
        sizes.append(round(math.exp(math.log(s0) + (q - q0) / (q1 - q0) * math.log(s1 / s0))))
    return sizes


def write(path, data, times=1):
    with open(path, "wb") as f:
        for _ in range(times):
            f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fresh(src, dst):
    shutil.copyfile(src, dst)
    return dst


def fresh_tree(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst, copy_function=shutil.copyfile)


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


# ---------------------------------------------------------------- cases
#
# A row's files. A case is one file (or one hole) in one direction, with
# velm's expected output beside it.

@dataclass
class Case:
    label: str
    direction: str
    src: str       # the input file; for a hole, the folder of its maps
    expect: str    # velm's output, in the same shape
    in_size: int
    out_size: int
    tab: Optional[bool] = None  # in a long-line pair: whether this is the line with the TAB
    maps: tuple = ()            # for a hole: (path in the folder, input size, output size)


def file_case(label, direction, src, expect, tab=None):
    return Case(label, direction, src, expect, os.path.getsize(src), os.path.getsize(expect), tab)


def velm_output(velm, flag, src, dst):
    """velm's output for src, from an untimed run on a copy at dst."""
    run([velm] + flag + [fresh(src, dst)])
    return dst


def generated(cache, make, size):
    """make(size, ...) with its seed. The mix is kept for the rest of the
    run: the 64 MiB mix is both a row of its own and the piece of the
    1 GiB one. The long lines are made when needed and let go."""
    if make is not gophermap:
        return make(size, random.Random(size))
    if size not in cache:
        cache[size] = make(size, random.Random(size))
    return cache[size]


def both_directions(row, folder, velm, data, expected_build=None):
    """A file in both directions; with expected_build, the bytes velm's
    build must give, worked out here."""
    text = write(os.path.join(folder, "text"), data)
    built = velm_output(velm, [], text, os.path.join(folder, "built"))
    if expected_build is not None and read(built) != expected_build(data):
        sys.exit(f"velm's info line differs from the expected one: {row.label}, build")
    back = velm_output(velm, ["-d"], built, os.path.join(folder, "back"))
    return [file_case(row.label, "build", text, built),
            file_case(row.label, "deconstruct", built, back)]


def make_mix(row, folder, velm, cache):
    return both_directions(row, folder, velm, generated(cache, gophermap, row.size))


def make_line(row, folder, velm, cache):
    return both_directions(row, folder, velm, generated(cache, one_line, row.size),
                           built_text_line)


def make_tab_pair(row, folder, velm, cache):
    """One long text line without and with a TAB near its end, build
    only; the expected bytes are worked out here."""
    plain = as_text(generated(cache, one_line, row.size))
    cases = []
    for (label, _), data, tab in zip(row.cases(), (plain, with_tab(plain)), (False, True)):
        name = "tab" if tab else "plain"
        cases.append(file_case(label, "build", write(os.path.join(folder, name), data),
                               write(os.path.join(folder, name + "-expect"),
                                     built_text_line(data)), tab))
    return cases


def make_repeat(row, folder, velm, cache):
    """The mix of row.size, REPEAT times over, both directions: its
    expected output is velm's for one piece, REPEAT times over."""
    piece = write(os.path.join(folder, "piece"), generated(cache, gophermap, row.size))
    built = read(velm_output(velm, [], piece, os.path.join(folder, "piece-built")))
    back = read(velm_output(velm, ["-d"], os.path.join(folder, "piece-built"),
                            os.path.join(folder, "piece-back")))
    text = write(os.path.join(folder, "text"), read(piece), REPEAT)
    built_all = write(os.path.join(folder, "built"), built, REPEAT)
    back_all = write(os.path.join(folder, "back"), back, REPEAT)
    for p in ("piece", "piece-built", "piece-back"):
        os.remove(os.path.join(folder, p))
    return [file_case(row.label, "build", text, built_all),
            file_case(row.label, "deconstruct", built_all, back_all)]


def make_hole(row, folder, velm, cache):
    """row.size maps of the mix, each a `gophermap` in a folder of its
    own as in a published hole, in both directions: velm's output for
    each, from an untimed run, is what every run must give, and the
    built maps are the input of the deconstruction."""
    text, built, back = (os.path.join(folder, name) for name in ("hole", "hole-built", "hole-back"))
    names = []
    for i, size in enumerate(hole_sizes(row.size)):
        names.append(os.path.join(f"{i:04d}", "gophermap"))
        os.makedirs(os.path.join(text, f"{i:04d}"))
        write(os.path.join(text, names[-1]), gophermap(size, random.Random(f"map {i}")))
    cases = []
    for direction, src, dst, flag in (("build", text, built, []), ("deconstruct", built, back, ["-d"])):
        fresh_tree(src, dst)
        launch([([velm] + flag + [os.path.join(dst, name)], None) for name in names])
        maps = tuple((n, os.path.getsize(os.path.join(src, n)), os.path.getsize(os.path.join(dst, n)))
                     for n in names)
        cases.append(Case(row.label, direction, src, dst, sum(m[1] for m in maps),
                          sum(m[2] for m in maps), maps=maps))
    return cases


MAKERS = {"mix": make_mix, "line": make_line, "tab pair": make_tab_pair,
          "repeat": make_repeat, "hole": make_hole}


# ---------------------------------------------------------------- runner

SPAWN = None  # the launcher, bench/spawn.c compiled into the work folder
LOAD = None   # the load averages when the run began
WORK = None   # the work folder, where the launcher's lists go

# Rows whose input is at most this size are timed in rounds: every run
# of a round from its own copy, all made and synced before the round,
# then the round's runs one after another by the launcher with nothing
# in between. Larger files get their copy made and synced right before
# each run, as a round's copies would not fit in memory.
IN_ROUNDS_UP_TO = 4 * MiB
# The untimed run before a timed one on a gopher hole takes this many
# of its maps, spread over its sizes.
HOLE_WARM_MAPS = 50


def launch(commands):
    """Runs the commands, each (argv, file for its standard output or
    None), one after another through the launcher; returns (seconds,
    peak RSS in KiB) for each. A command that fails stops the benchmark."""
    listed = os.path.join(WORK, "jobs")
    with open(listed, "wb") as f:
        for argv, out in commands:
            f.write(os.fsencode(out or "") + b"\0" +
                    b"".join(os.fsencode(a) + b"\0" for a in argv) + b"\0")
    report = os.path.join(WORK, "report")
    with tempfile.TemporaryFile(dir=WORK) as err:
        r = subprocess.run([SPAWN, listed, report], stdout=subprocess.DEVNULL, stderr=err)
        err.seek(0)
        said = err.read().decode(errors="replace")
    with open(report) as f:
        lines = [line.split() for line in f]
    if r.returncode == 0 and len(lines) == len(commands) and all(w[2] == "0" for w in lines):
        return [(int(w[0]) / 1e9, int(w[1])) for w in lines]
    failed = commands[min(max(len(lines) - 1, 0), len(commands) - 1)][0]
    sys.exit(f"failed: {' '.join(failed)}\n{said}")


def run(argv):
    """One untimed run of argv; stops the benchmark when it fails."""
    launch([(argv, None)])


def settle():
    """Flushes dirty pages before timed runs, so that no command waits
    for the write-back of the one before it; a user's gophermap is
    normally long written, too."""
    os.sync()


def fill(template, engine, programs, direction, values):
    """The engine's command, its placeholders filled."""
    argv = []
    for arg in template:
        if arg == FLAG:
            argv += ["-d"] if direction == "deconstruct" else []
        elif arg == PROGRAM:
            argv.append(programs[engine.name])
        elif arg == SCRIPT:
            argv.append(engine.scripts[direction])
        else:
            for key, value in values.items():
                arg = arg.replace(key, value)
            argv.append(arg)
    return argv


@dataclass
class Job:
    """One engine on one case, and its timed runs' figures."""
    case: Case
    engine: Engine
    runs: int
    programs: dict
    times: list = field(default_factory=list)  # seconds, one per timed run
    over: list = field(default_factory=list)   # peak RSS beyond the input, MiB, per timed run

    def maps(self, warm):
        """A hole's maps for a run: all of them, or, for the untimed run
        before a timed one, HOLE_WARM_MAPS of them spread over the sizes."""
        maps = self.case.maps
        return maps[::max(1, len(maps) // HOLE_WARM_MAPS)] if warm else maps

    def prepare(self, path, warm):
        """A fresh copy of the input at path (for a hole, a folder of
        fresh copies of its maps), and the scratch file beside it."""
        if not self.case.maps:
            fresh(self.case.src, path)
            if self.engine.scratch == "copy":
                fresh(self.case.src, path + ".scratch")
            return
        for name, _, _ in self.maps(warm):
            os.makedirs(os.path.dirname(os.path.join(path, name)), exist_ok=True)
            fresh(os.path.join(self.case.src, name), os.path.join(path, name))

    def commands(self, path, warm):
        """The run's commands on the copy at path: one, or on a hole one
        per map, one after the other as `find -exec` runs them."""
        e, c = self.engine, self.case
        scratch = path + ".scratch"
        out = scratch if e.scratch == "stdout" else None
        if not c.maps:
            values = {FILE: path, SCRATCH: scratch, IN: str(max(c.in_size, 1)),
                      OUT: str(c.out_size)}
            return [(fill(e.argv, e, self.programs, c.direction, values), out)]
        return [(fill(e.argv, e, self.programs, c.direction,
                      {FILE: os.path.join(path, name), OUT: str(size)}), out)
                for name, _, size in self.maps(warm)]

    def record(self, path, got):
        """A timed run's figures, got from launch(), once its output on
        the copy at path is what it must be."""
        wrong = complaint(self, path)
        if wrong:
            sys.exit(wrong)
        self.times.append(sum(t for t, _ in got))
        sizes = [m[1] for m in self.case.maps] or [self.case.in_size]
        self.over.append(max(kib / 1024 - size / MiB for (_, kib), size in zip(got, sizes)))


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    else:
        for p in (path, path + ".scratch"):
            if os.path.exists(p):
                os.remove(p)


@functools.cache
def held(path):
    """The bytes of a small file that does not change, read once."""
    return read(path)


def complaint(j, path):
    """What is wrong with the result of the job's run on the copy at
    path, or None."""
    c, check = j.case, j.engine.check
    scratch = path + ".scratch"
    if j.engine.scratch == "stdout":
        path = scratch  # the one-liner's output, which a user would rename over the map
    files = ([(os.path.join(path, n), os.path.join(c.src, n), os.path.join(c.expect, n), i, o)
              for n, i, o in c.maps]
             or [(path, c.src, c.expect, c.in_size, c.out_size)])
    for got, src, expect, in_size, out_size in files:
        if check in (OUTPUT, UNCHANGED):
            want = expect if check == OUTPUT else src
            # A hole's maps are small: read whole, the expected ones once.
            if not (read(got) == held(want) if c.maps else same_bytes(got, want)):
                return f"{j.engine.name} disagrees with {check}: {c.label}, {c.direction}"
            continue
        file, want = (scratch, in_size) if check == COPY_SIZE else (got, out_size)
        if os.path.getsize(file) != want:
            return (f"{j.engine.name} left {os.path.getsize(file)} bytes instead of {want}: "
                    f"{c.label}, {c.direction}")
    return None


@dataclass
class Result:
    row: Row
    case: Case
    med: dict    # engine -> median ms
    over: dict   # velm builds and the floors -> peak RSS beyond the input, MiB
    runs: dict   # engine -> timed runs
    times: dict  # engine -> ms of each timed run, round by round


def in_rounds(cases):
    return all(c.maps or c.in_size <= IN_ROUNDS_UP_TO for c in cases)


def measure(row, cases, engines, programs, folder, counts):
    """Interleaved rounds of every engine on every case of one row. All
    velm builds run in the same rounds as the peers, so each build's
    table shares the peers' timings and no build gets the quieter
    minute; the two lines of a pair share them too. Each timed run
    follows an untimed one of the same command: what a run leaves
    behind (freed memory that a virtual machine hands back to its host
    within seconds, write-back) would otherwise cost whichever command
    comes next."""
    jobs = []
    for case in cases:
        for e in engines:
            n = counts["peer" if e.peer and row.peer_runs else row.runs]
            jobs.append(Job(case, e, n, programs))
    rounds = in_rounds(cases)
    for i in range(max(j.runs for j in jobs)):
        runs = [(j, warm, os.path.join(folder, f"run-{k}-{'warm' if warm else 'timed'}"))
                for k, j in enumerate(j for j in jobs if i < j.runs) for warm in (True, False)]
        # In rounds, one batch: every copy made, then synced, then every
        # run; otherwise one batch per run.
        for batch in [runs] if rounds else [[r] for r in runs]:
            for j, warm, path in batch:
                j.prepare(path, warm)
            settle()
            commands = [j.commands(path, warm) for j, warm, path in batch]
            got = launch([c for cs in commands for c in cs])
            for (j, warm, path), cs in zip(batch, commands):
                mine, got = got[:len(cs)], got[len(cs):]
                if not warm:
                    j.record(path, mine)
                remove(path)
    results = []
    for case in cases:
        mine = [j for j in jobs if j.case is case]
        # Peak RSS beyond the input's size: what the rewrite needs on top
        # of holding the file once; on a hole, the most over any map.
        over = {j.engine.name: max(j.over) for j in mine
                if j.engine.velm or j.engine.name in FLOORS}
        results.append(Result(row, case, {j.engine.name: statistics.median(j.times) * 1000
                                          for j in mine},
                              over, {j.engine.name: len(j.times) for j in mine},
                              {j.engine.name: [t * 1000 for t in j.times] for j in mine}))
    return results


def callgrind(argv):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode()
    m = re.search(r"Collected : (\d+)", out)
    if not m:
        sys.exit(f"callgrind printed no instruction count for {' '.join(argv)}:\n" + out)
    return int(m.group(1))


def traced_calls(argv, work):
    """The system calls argv makes, by name: each line of `strace -f -o`
    from the execve to the exit_group, both counted. A call that another
    thread's line cuts in two shows as "unfinished" and "resumed" and is
    counted once; signals and exits ("---", "+++") are no calls."""
    log = os.path.join(work, "strace.log")
    r = subprocess.run(["strace", "-f", "-o", log] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"failed under strace: {' '.join(argv)}\n{r.stderr.decode(errors='replace')}")
    with open(log) as f:
        calls = [m.group(1) for m in map(re.compile(r"(?:\d+ +)?(\w+)\(").match, f) if m]
    if "execve" not in calls or "exit_group" not in calls:
        sys.exit(f"strace saw no execve or no exit_group: {' '.join(argv)}")
    start = calls.index("execve")
    return collections.Counter(calls[start:calls.index("exit_group", start) + 1])


def on_small_map(size, names, programs, work, figure):
    """figure(argv) for each named program and for the floors of the
    velm builds among them, each on a fresh copy of a map of `size` in
    both directions; yields (direction, the direction's input, {name:
    figure})."""
    velm = programs["velm"]
    text = write(os.path.join(work, "small"), gophermap(size, random.Random(size)))
    built = velm_output(velm, [], text, os.path.join(work, "small-built"))
    copy = os.path.join(work, "copy")
    for direction, src, flag in (("build", text, []), ("deconstruct", built, ["-d"])):
        out_size = os.path.getsize(velm_output(velm, flag, src, copy))
        n = {b: figure([programs[b]] + flag + [fresh(src, copy)]) for b in names}
        for floor in dict.fromkeys(ENGINE[b].floor for b in names if ENGINE[b].velm):
            n[floor] = figure([programs[floor], fresh(src, copy), str(out_size)])
        yield direction, src, n


def instruction_counts(names, programs, work):
    """Instruction counts for the 4 KiB file, where start-up is all
    there is: each velm build (and its base) against its floor (all
    static, so none pays for a dynamic loader), and cat for comparison."""
    counts = []
    for direction, src, n in on_small_map(4 * KiB, names, programs, work, callgrind):
        n["cat"] = callgrind(["cat", src])
        counts.append((direction, n))
        print(f"{'4 KiB callgrind':>26} {direction:<11} " +
              "  ".join(f"{name} {k:,}" for name, k in n.items()), flush=True)
    return counts


def system_calls(names, programs, work):
    """The system calls of each named program and of the floors on a map
    of SYSCALL_MAP bytes, by name."""
    counts = []
    for direction, _, n in on_small_map(SYSCALL_MAP, names, programs, work,
                                        lambda argv: traced_calls(argv, work)):
        counts.append((direction, n))
        print(f"{f'{SYSCALL_MAP // KiB} KiB system calls':>26} {direction:<11} " +
              "  ".join(f"{name} {sum(k.values())}" for name, k in n.items()), flush=True)
    return counts


# ---------------------------------------------------------------- report

def section(build, title, results, ir, calls, static, targets, base):
    """One velm build's tables; with targets (a full run), their
    verdicts too, and with base (the base's label, in the section of the
    build it is compared with) the base beside it. Returns (lines,
    number of targets missed)."""
    out = [f"## {title}", ""]
    e = ENGINE[build]
    for name, what in ((build, "This velm"), (e.base, "The base"), (e.floor, "The floor")):
        if (base or name != e.base) and not static[name]:
            out += [f"{what} is not linked statically: its instruction count includes the "
                    "dynamic loader's.", ""]
    out += timings(build, results)
    for part in (against_base(build, results, base, targets is not None),
                 growth(build, results), tab_pairs(build, results), holes(build, results, base),
                 instructions(build, ir, base), system_call_counts(build, calls, base)):
        out += [""] + part if part else []
    missed = 0
    if targets is not None:
        out += ["", "Targets:", ""]
        for text, ok in targets:
            word = "not run" if ok is None else "met" if ok else "MISSED"
            missed += ok is False
            out.append(f"- {word}: {text}")
    return out + [""], missed


def markdown(heading, aligns, lines):
    """A table: its heading cells, "l" or "r" per column, its rows."""
    return (["| " + " | ".join(heading) + " |",
             "|" + "".join("---|" if a == "l" else "---:|" for a in aligns)] +
            ["| " + " | ".join(cells) + " |" for cells in lines])


def timings(build, results):
    floor = ENGINE[build].floor

    def cell(r, fmt, top, bottom=None):
        if top not in r.med or (bottom and bottom not in r.med):
            return "–"
        return format(r.med[top] / r.med[bottom] if bottom else r.med[top], fmt)
    return markdown(
        ["file", "direction", "input bytes", "velm ms", "floor ms", "velm/floor", "dd ms",
         "velm/dd", "sed ms", "sed/velm", "mawk ms", "mawk/velm", "velm peak RSS − input MiB",
         "floor peak RSS − input MiB"], "ll" + "r" * 12,
        [[r.case.label, r.case.direction, f"{r.case.in_size:,}", f"{r.med[build]:.2f}",
          f"{r.med[floor]:.2f}", cell(r, ".2f", build, floor), cell(r, ".2f", "dd"),
          cell(r, ".2f", build, "dd"), cell(r, ".2f", "sed"), cell(r, ".1f", "sed", build),
          cell(r, ".2f", "mawk"), cell(r, ".1f", "mawk", build)] +
         [format(r.over[n], ".1f") if n in r.over else "–" for n in (build, floor)]
         for r in results])


def spread(times):
    """How far an engine's rounds move apart: the 75th percentile of its
    times over the 25th, and the slowest over the fastest; None for a
    single round."""
    if len(times) < 2:
        return None
    low, _, high = statistics.quantiles(times, n=4, method="inclusive")
    return high / low, max(times) / min(times)


def against_base(build, results, base, judged):
    """velm beside the base in the same rounds, and whether a row got
    worse or better by more than the spread between two rounds of
    either (see JUDGED_ROUNDS); judged is False in the smoke run."""
    if not base:
        return []
    other, floor = ENGINE[build].base, ENGINE[build].floor

    def verdict(r):
        rounds = min(r.runs[build], r.runs[other])
        if not judged or rounds < JUDGED_ROUNDS:
            return f"not judged ({rounds} rounds)"
        noise = max(spread(r.times[build])[0], spread(r.times[other])[0])
        change = r.med[build] / r.med[other]
        return "worse" if change > noise else "better" if change < 1 / noise else "within the noise"

    def quartiles(r, name):
        got = spread(r.times[name])
        return f"{got[0]:.2f}" if got else "–"

    def slower(r):
        pairs = list(zip(r.times[build], r.times[other]))
        return f"{sum(v > b for v, b in pairs)} of {len(pairs)}"
    return [f"Against the base, {base}, in the same rounds (p75/p25: an engine's 75th "
            "percentile of its rounds over its 25th; a row is worse or better only when "
            "velm/base is beyond the larger of the two, in a row of at least "
            f"{JUDGED_ROUNDS} rounds; \"velm slower\": the rounds in which velm took longer "
            "than the base run right after it):", ""] + markdown(
        ["file", "direction", "rounds", "velm ms", "base ms", "velm/base", "velm/floor",
         "base/floor", "velm p75/p25", "base p75/p25", "velm slower", "verdict"],
        "ll" + "r" * 9 + "l",
        [[r.case.label, r.case.direction, str(r.runs[build]), f"{r.med[build]:.2f}",
          f"{r.med[other]:.2f}", f"{r.med[build] / r.med[other]:.2f}",
          f"{r.med[build] / r.med[floor]:.2f}", f"{r.med[other] / r.med[floor]:.2f}",
          quartiles(r, build), quartiles(r, other), slower(r), verdict(r)]
         for r in results if other in r.med])


def growth(build, results):
    rows_ = sorted((r for r in results if r.row.growth),
                   key=lambda r: (r.case.direction, r.case.in_size))
    if not rows_:
        return []
    floor = ENGINE[build].floor
    return ["Growth, on the mix: milliseconds per MiB of input (the same figure at every size "
            "is linear growth):", ""] + markdown(
        ["file", "direction", "input MiB", "runs", "velm ms", "velm ms/MiB", "floor ms",
         "floor ms/MiB"], "ll" + "r" * 6,
        [[r.case.label, r.case.direction, f"{r.case.in_size / MiB:,.2f}", str(r.runs[build]),
          f"{r.med[build]:.2f}", f"{r.med[build] / (r.case.in_size / MiB):.3f}",
          f"{r.med[floor]:.2f}", f"{r.med[floor] / (r.case.in_size / MiB):.3f}"]
         for r in rows_])


def tab_pairs(build, results):
    pairs = [r for r in results if r.case.tab is not None]
    if not pairs:
        return []
    floor = ENGINE[build].floor
    return [f"One long text line, built, without and with a TAB {TAB_FROM_END} bytes before "
            "its end (the two in the same rounds):", ""] + markdown(
        ["size", "velm ms without TAB", "velm ms with TAB", "with/without", "floor ms without",
         "floor ms with"], "l" + "r" * 5,
        [[a.row.label, f"{a.med[build]:.2f}", f"{b.med[build]:.2f}",
          f"{b.med[build] / a.med[build]:.2f}", f"{a.med[floor]:.2f}", f"{b.med[floor]:.2f}"]
         for a, b in zip(pairs[::2], pairs[1::2])])


# How the hole's table names each engine.
HOLE_NAMES = {"velm": "velm, `make` (glibc)", "velm-musl": "velm, `make musl`",
              "velm-o2": "velm, the packager's build", "floor": "floor, glibc",
              "floor-musl": "floor, musl", "empty": "empty program, glibc",
              "empty-musl": "empty program, musl"}


def holes(build, results, base):
    """The hole's table: this build (and its base) first, then the other
    velm builds, the floors and the empty programs, and sed; each set
    against the floor and the empty program of its own C library, so
    that start-up and velm's own work per map show apart."""
    own = ENGINE[build]
    floor_of, empty_of = {"sed": "floor"}, {"sed": "empty"}
    for e in ENGINES:
        if e.velm:
            for name in (e.name, e.base, e.floor, e.empty):
                floor_of.setdefault(name, e.floor)
                empty_of.setdefault(name, e.empty)
    names = [build, own.base if base else None] + [
        e.name for e in ENGINES if e.velm and e.name != build] + [
        "floor", "floor-musl", "empty", "empty-musl", "sed"]
    out = []
    for r in (r for r in results if r.case.maps):
        sizes = sorted(m[1] for m in r.case.maps)
        n = len(sizes)

        def beyond(name):
            empty = empty_of[name]
            if empty == name or empty not in r.med:
                return "–"
            return f"{(r.med[name] - r.med[empty]) / n * 1000:.0f}"
        out += ([""] if out else []) + [f"A gopher hole, {r.case.direction}: {n:,} maps, {r.case.in_size:,} bytes "
                f"(median {statistics.median(sizes):,.0f}, nine in ten at most "
                f"{sizes[(9 * n - 1) // 10]:,}, largest {sizes[-1]:,}), "
                f"{'built' if r.case.direction == 'build' else 'deconstructed'} with one process "
                "per map, each timed from spawn to reap, one after the other; the total is the "
                "sum of the maps' times; each engine against the floor "
                "and the empty program, `int main(void) { return 0; }` linked statically, "
                "of its own C library (sed's is glibc's):", ""] + markdown(
            ["engine", "total ms", "ms per map", "engine/floor",
             "µs per map beyond the empty program"], "lrrrr",
            [[f"base, {base}" + (", musl" if name.endswith("musl") else "")
              if name == own.base else HOLE_NAMES.get(name, name),
              f"{r.med[name]:.2f}", f"{r.med[name] / n:.3f}",
              f"{r.med[name] / r.med[floor_of[name]]:.2f}", beyond(name)]
             for name in names if name in r.med])
    return out


def instructions(build, ir, base):
    other, floor = ENGINE[build].base, ENGINE[build].floor
    beside = ["base", "velm/base"] if base else []
    return ["Instructions (callgrind) on the 4 KiB file (cat for comparison only; a figure, "
            "not a target: at this size velm's wall time is about the floor's" +
            (f"; the base is {base}" if base else "") + "):", ""] + markdown(
        ["direction", "velm"] + beside + ["floor", "velm/floor", "cat", "velm/cat"],
        "l" + "r" * (5 + len(beside)),
        [[direction, f"{n[build]:,}"] +
         ([f"{n[other]:,}", f"{n[build] / n[other]:.2f}"] if base else []) +
         [f"{n[floor]:,}", f"{n[build] / n[floor]:.2f}", f"{n['cat']:,}",
          f"{n[build] / n['cat']:.2f}"] for direction, n in ir])


def system_call_counts(build, calls, base):
    """The system calls on the small map, in all and by name, in the
    section of the build they were counted for."""
    if not calls or build not in calls[0][1]:
        return []
    names = [build] + ([ENGINE[build].base] if base else []) + [ENGINE[build].floor]
    cases = [(direction, name) for direction, _ in calls for name in names]
    by = {direction: n for direction, n in calls}
    every = sorted({c for direction, name in cases for c in by[direction][name]})
    return [f"System calls on a {SYSCALL_MAP // KiB} KiB map of the mix: the lines of "
            "`strace -f -o FILE` from the execve to the exit_group, both counted, a call "
            "another thread cuts in two counted once" + (f"; the base is {base}" if base else "") +
            ":", ""] + markdown(
        ["call"] + [f"{'velm' if name == build else name.removesuffix('-musl')} {direction}"
                    for direction, name in cases],
        "l" + "r" * len(cases),
        [["all"] + [str(sum(by[d][name].values())) for d, name in cases]] +
        [[c] + [str(by[d][name][c]) if by[d][name][c] else "–" for d, name in cases]
         for c in every])


def spreads(results):
    """Every engine's spread between its rounds on every row."""
    names = [e.name for e in ENGINES if any(e.name in r.times for r in results)]

    def cell(r, name):
        got = spread(r.times[name]) if name in r.times else None
        return f"{got[0]:.2f} / {got[1]:.2f}" if got else "–"
    return ["## The spread between rounds", "",
            "For each engine, its 75th percentile of its rounds over its 25th, then its slowest "
            "round over its fastest (over the runs it had on that row, see the header):",
            ""] + markdown(
        ["file", "direction"] + names, "ll" + "r" * len(names),
        [[r.case.label, r.case.direction] + [cell(r, name) for name in names]
         for r in results]) + [""]


def verdicts(build, all_rows, results):
    """(text, True/False, or None when not measured) for every target of
    every row, in the order of TARGETS; a row left out by --only shows
    its targets as not run."""
    found = []
    for target in TARGETS:
        for row in all_rows:
            if target not in row.targets:
                continue
            mine = [r for r in results if r.row is row]
            figures = (target.value(mine, build) if mine
                       else [(s, None) for s in (target.subjects or case_subjects)(row)])
            for subject, value in figures:
                text = f"{subject}: " + target.claim.format(limit=target.limit)
                if value is None:
                    found.append((text, None))
                    continue
                ok = value >= target.limit if target.at_least else value <= target.limit
                found.append((text + " " + target.shown.format(value=value), ok))
    return found


# ---------------------------------------------------------------- set-up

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


# The empty program: what a process of each C library costs before it
# does anything at all.
EMPTY_C = "int main(void) { return 0; }\n"


def compile_c(cc, src, exe):
    """Compiles a C file with `cc` (a list: the compiler and its own
    arguments) and -O2 -static into exe; returns how, for the header.
    Where static linking fails, it links dynamically and says so."""
    shown = " ".join(os.path.basename(w) if i == 0 else w for i, w in enumerate(cc))
    base = cc + ["-O2", "-Wall", "-Wextra", "-o", exe, src]
    r = subprocess.run(base + ["-static"], stderr=subprocess.PIPE)
    if r.returncode == 0:
        return f"`{shown} -O2 -static`"
    print(f"note: `{shown} -static` failed, building {os.path.basename(exe)} without -static; "
          "its start-up then includes the dynamic loader's\n" + r.stderr.decode(errors="replace"),
          file=sys.stderr)
    subprocess.run(base, check=True)
    return f"`{shown} -O2`, as `-static` failed"


def build_c_programs(args, work, here, programs):
    """The floor and the empty program for glibc (the system's `cc`) and,
    with --musl-cc, for musl, into the work folder (the glibc floor is
    --floor's where given); returns what the header says of them."""
    empty = write(os.path.join(work, "empty.c"), EMPTY_C.encode())
    compilers = [("glibc", "", ["cc"])]
    if args.musl_cc:
        compilers.append(("musl", "-musl", shlex.split(args.musl_cc)))
    notes = []
    for libc, suffix, cc in compilers:
        hows = []
        for name, src in (("floor", os.path.join(here, "floor.c")), ("empty", empty)):
            if name + suffix == "floor" and args.floor:
                programs["floor"] = os.path.abspath(args.floor)
                hows.append(f"the floor `{args.floor}`, given with --floor")
                continue
            programs[name + suffix] = os.path.join(work, name + suffix)
            hows.append(compile_c(cc, src, programs[name + suffix]))
        hows = list(dict.fromkeys(hows))
        notes.append(f"for {libc} with " + " and ".join(hows))
    return "; ".join(notes)


def copied_for_the_run(programs, work):
    """Each program the run times, the ones compiled here too, copied
    into the work folder by reading and writing its bytes, so that all
    start alike: the same executable starts slower as the linker wrote
    it than as a copy of it (two page faults more, about 40 µs a
    process), and slower again once the system has dropped its pages and
    read them back from disk, and which of these a velm in a build
    folder is depends on what ran before."""
    copies = {}
    for name, path in programs.items():
        copies[name] = os.path.join(work, "program-" + name)
        write(copies[name], read(path))
        os.chmod(copies[name], 0o755)
    return copies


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


SMOKE_SAYS = ("Smoke run: it checks only that every command of the benchmark runs and that "
              "their outputs agree. Its files are tiny, so its times say nothing about the "
              "targets, and none is judged.")


def arguments():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velm", required=True, help="velm as `make` builds it (Release, static)")
    ap.add_argument("--velm-o2", help="velm built with CXXFLAGS=-O2 and no build type, as a "
                                      "packager would; adds a table")
    ap.add_argument("--velm-base", help="another commit's velm, built as `make` builds velm; "
                                        "timed in the same rounds and shown beside velm")
    ap.add_argument("--base-label", help="what the base is called in the report, e.g. its "
                                         "commit (default: its path)")
    ap.add_argument("--floor", help="a floor program built from bench/floor.c "
                                    "(default: compile it with cc -O2 -static)")
    ap.add_argument("--velm-musl", help="velm as `make musl` builds it; adds a table, against "
                                        "the floor and the empty program built for musl "
                                        "(needs --musl-cc)")
    ap.add_argument("--velm-base-musl", help="the base's velm as `make musl` builds it; timed "
                                             "in the same rounds and shown beside the musl velm")
    ap.add_argument("--musl-cc", help="the C compiler for musl, with its arguments, e.g. "
                                      "'zig cc -target x86_64-linux-musl': builds the floor "
                                      "and the empty program for musl")
    ap.add_argument("--smoke", action="store_true",
                    help="tiny sizes; checks that everything runs and agrees, judges no target")
    ap.add_argument("--runs", type=int, help="timed runs per command (default 7, "
                                             f"{BASE_RUNS} with --velm-base, smoke 3)")
    ap.add_argument("--peer-runs", type=int, default=3,
                    help="timed runs of sed and mawk on the 64 MiB rows, where each takes "
                         "seconds (default 3, at most --runs)")
    ap.add_argument("--gib-runs", type=int,
                    help=f"timed runs per command on the 1 GiB rows (default 3, {BASE_RUNS} with "
                         "--velm-base; at most --runs)")
    ap.add_argument("--hole-runs", type=int,
                    help="timed runs per command on the gopher hole, each a few thousand "
                         f"processes (default 3, {BASE_RUNS} with --velm-base; at most --runs)")
    ap.add_argument("--out", help="where to write the results")
    ap.add_argument("--only", action="append",
                    help="run just the rows whose label starts with this, e.g. '64 MiB' "
                         "(both 64 MiB rows), '128 MiB' (the 128 MiB line with and without "
                         "its TAB), 'gopher' or '4 KiB'; may be given more than once")
    ap.add_argument("--no-peers", action="store_true", help="leave out sed and mawk")
    ap.add_argument("--note", help="a sentence for the header, e.g. what else the machine ran")
    return ap.parse_args()


def header(args, counts, results, c_note, static, elapsed):
    notes = []
    for what, key, rows_of in (("sed and mawk {n} runs on the {rows} rows, where they take seconds",
                                "peer", lambda r: r.row.peer_runs and not args.no_peers),
                               ("{n} runs on the {rows} rows", "gib", lambda r: r.row.runs == "gib"),
                               ("{n} runs on the {rows}", "hole", lambda r: r.row.runs == "hole")):
        labels = list(dict.fromkeys(r.row.label for r in results if rows_of(r)))
        if labels and counts[key] < counts["runs"]:
            notes.append(what.format(n=counts[key], rows=" and ".join(labels)))
    lines = [
        "# velm benchmark results" + (" (smoke run)" if args.smoke else ""),
        "",
    ]
    if args.smoke:
        lines += [SMOKE_SAYS, ""]
    lines += [
        f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {machine()}, "
        f"in {elapsed / 60:.1f} minutes; the load average (1 minute) was "
        f"{LOAD[0]:.1f} at the start and {os.getloadavg()[0]:.1f} at the end." +
        (f" {args.note}" if args.note else ""),
        f"{counts['runs']} interleaved timed runs per command ({'; '.join(notes + ['medians'])}), "
        f"each right after an untimed run of the same command (on a gopher hole, over "
        f"{HOLE_WARM_MAPS} of its maps); files in {tempfile.gettempdir()}. Every run is timed "
        "from its spawn to its reap by `bench/spawn.c` (posix_spawnp, then wait4, the monotonic "
        "clock read around the two), each on a fresh copy of its file. On the rows up to "
        f"{IN_ROUNDS_UP_TO // MiB} MiB and the gopher hole, every copy of a round is made and "
        "synced before the round, whose runs (on a hole one process per map) the launcher then "
        "starts one after another with nothing in between; on the larger rows each copy is made "
        "and synced right before its run. Every program timed, the floors, the empty programs, "
        "dd, sed and mawk included, runs from a copy made in the work folder.",
        "The floor, `bench/floor.c`, reads the file whole with velm's calls (one open for "
        "reading and writing, fstat, a buffer on the stack up to 8 KiB, else one whose pages "
        "are had in one call from 128 KiB, malloc and MADV_POPULATE_WRITE with glibc, mmap "
        "with MAP_POPULATE with musl, before one pread), writes velm's "
        "output size back over it in 1 MiB pwrites and truncates it where it got shorter; the "
        "empty program, `int main(void) { return 0; }`, is what a process costs before it does "
        f"anything, and runs on the gopher hole alone. Both are compiled here, {c_note}" +
        "".join(f"; {name} is not static" for name in static
                if (name in FLOORS or name.startswith("empty")) and not static[name]) + ".",
        "The peers: `dd bs=<file size>` into a file of the same size" +
        (" (sed and mawk left out)." if args.no_peers else
         ", `sed -i -E`, `mawk`, all with LC_ALL=C; sed and mawk produce velm's exact bytes "
         "on every run."),
    ]
    for row in dict.fromkeys(r.row for r in results):
        if row.leaves_out:
            *most, last = row.leaves_out
            names = ", ".join(most) + (" or " if most else "") + last
            labels = dict.fromkeys(label for label, _ in row.cases())
            lines.append(f"{' and '.join(labels)}: no {names} ({row.note}).")
    if len([e for e in ENGINES if e.velm and getattr(args, e.name.replace("-", "_"))]) > 1:
        lines.append("Every velm build ran in the same interleaved rounds as the floors and the "
                     "peers, so the tables share their timings.")
    if args.velm_base:
        lines.append(f"The base, {base_label(args)}: another commit's velm, built as `make` "
                     "builds velm" + (" and as `make musl` does" if args.velm_base_musl else "") +
                     ", ran in the same rounds right after velm (each build after its own) and "
                     "gave velm's bytes on every run. A claim that a row got better or worse than the base is made "
                     "from this run alone, where both were timed side by side, and only by more "
                     "than the spread between two rounds of one engine that this run shows: "
                     "timings on a shared machine move by 10–40% from one run to the next.")
    else:
        lines.append("No base was given (`make bench BASE=<commit>`): nothing here says that a "
                     "row got better or worse than another commit. Such a claim is made only "
                     "from one run that times both in the same rounds; figures of two runs are "
                     "not compared, since timings on a shared machine move by 10–40% from one "
                     "run to the next.")
    return lines


def base_label(args):
    return args.base_label or f"`{args.velm_base}`"


def measure_rows(chosen, programs, builds, counts, no_peers, work):
    """Every chosen row, each in a folder of its own that is removed when
    it is done: the 1 GiB rows need several gigabytes of their own."""
    results, cache = [], {}
    for row in chosen:
        folder = tempfile.mkdtemp(dir=work)
        cases = MAKERS[row.make](row, folder, programs["velm"], cache)
        engines = [e for e in ENGINES if (PROGRAM not in e.argv or e.name in programs)
                   and e.name not in row.leaves_out and not (e.peer and no_peers)
                   and (not e.only or row.make in e.only)]
        got = measure(row, cases, engines, programs, folder, counts)
        shutil.rmtree(folder, ignore_errors=True)
        for r in got:
            print(f"{r.case.label:>26} {r.case.direction:<11} " +
                  "  ".join(f"{name} {ms:8.2f} ms" for name, ms in r.med.items()) +
                  "".join(f"  {b} rss-in {r.over[b]:5.1f} MiB" for b in builds if b in r.over),
                  flush=True)
        results += got
    return results


def write_report(args, out_path, programs, builds, all_rows, results, ir, calls, counts,
                 c_note, static, elapsed):
    titles = {"velm": f"velm as `make` builds it (Release): `{programs['velm']}`",
              "velm-musl": (f"velm as `make musl` builds it (Release, static musl), against the "
                            f"floor built for musl: `{programs.get('velm-musl')}`"),
              "velm-o2": (f"velm as a packager builds it (CXXFLAGS=-O2, no build type): "
                          f"`{programs.get('velm-o2')}`")}
    body, missed = [], 0
    for b in builds:
        judged = None if args.smoke else verdicts(b, all_rows, results)
        base = base_label(args) if ENGINE[b].base in programs else None
        lines, n = section(b, titles[b], results, ir, calls, static, judged, base)
        body += lines
        missed += n
    body += spreads(results)
    text = "\n".join(header(args, counts, results, c_note, static, elapsed) + [""] + body)
    print()
    print("\n".join(body))
    with open(out_path, "w") as f:
        f.write(text)
    verdict = ("every command ran and the outputs agreed; no target judged" if args.smoke
               else f"{missed} target(s) missed")
    print(f"written to {out_path}; {verdict}; {elapsed / 60:.1f} minutes")


def main():
    args = arguments()
    started = time.monotonic()
    global LOAD
    LOAD = os.getloadavg()
    if args.smoke:
        print(SMOKE_SAYS, flush=True)

    programs = {"velm": os.path.abspath(args.velm)}
    if args.velm_o2:
        programs["velm-o2"] = os.path.abspath(args.velm_o2)
    if args.velm_base:
        programs["base"] = os.path.abspath(args.velm_base)
    if args.velm_musl:
        if not args.musl_cc:
            sys.exit("--velm-musl needs --musl-cc, to build its floor and empty program for musl")
        programs["velm-musl"] = os.path.abspath(args.velm_musl)
    if args.velm_base_musl:
        if not (args.velm_base and args.velm_musl):
            sys.exit("--velm-base-musl needs --velm-base and --velm-musl")
        programs["base-musl"] = os.path.abspath(args.velm_base_musl)
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")
    here = os.path.dirname(os.path.abspath(__file__))
    runs = args.runs or (3 if args.smoke else BASE_RUNS if args.velm_base else 7)
    few = BASE_RUNS if args.velm_base else 3  # the 1 GiB rows' and the gopher hole's default
    counts = {"runs": runs, "peer": max(1, min(args.peer_runs, runs)),
              "gib": max(1, min(args.gib_runs or few, runs)),
              "hole": max(1, min(args.hole_runs or few, runs))}
    out_path = args.out or (os.path.join(os.path.dirname(programs["velm"]), "bench-smoke.md")
                            if args.smoke else os.path.join(here, "results.md"))
    all_rows = [replace(row, label=row.smoke_label, size=row.smoke_size) if args.smoke else row
                for row in ROWS]
    chosen = [row for row in all_rows
              if not args.only or any(label.startswith(o) for o in args.only
                                      for label, _ in row.cases())]
    if not chosen:
        sys.exit("--only matches no row; the labels are: " +
                 ", ".join(dict.fromkeys(repr(label) for row in all_rows
                                         for label, _ in row.cases())))
    builds = [e.name for e in ENGINES if e.velm and e.name in programs]
    bases = [ENGINE[b].base for b in builds if ENGINE[b].base in programs]

    for name in ("dd",) + (() if args.no_peers else ("sed", "mawk")):
        programs[name] = shutil.which(name)
        if programs[name] is None:
            sys.exit(f"{name} is not on the PATH" +
                     ("" if name == "dd" else " (--no-peers leaves sed and mawk out)"))

    global SPAWN, WORK
    work = WORK = tempfile.mkdtemp(prefix="velm-bench-")
    os.environ["LC_ALL"] = "C"  # byte semantics for sed and mawk
    try:
        # A child's peak RSS counts the launcher's memory, which it starts
        # in: a static musl launcher's is too small to show; a glibc one's
        # is about half a MiB.
        SPAWN = os.path.join(work, "spawn")
        compile_c(shlex.split(args.musl_cc) if args.musl_cc else ["cc"],
                  os.path.join(here, "spawn.c"), SPAWN)
        c_note = build_c_programs(args, work, here, programs)
        static = {name: is_static(path) for name, path in programs.items()}
        timed = copied_for_the_run(programs, work)

        results = measure_rows(chosen, timed, builds, counts, args.no_peers, work)
        ir = instruction_counts(builds + bases, timed, work)
        # The packager's build may be linked dynamically: its calls would be the loader's.
        static_builds = [b for b in builds if b != "velm-o2"]
        calls = system_calls(static_builds + [ENGINE[b].base for b in static_builds
                                              if ENGINE[b].base in programs], timed, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    write_report(args, out_path, programs, builds, all_rows, results, ir, calls, counts,
                 c_note, static, time.monotonic() - started)


if __name__ == "__main__":
    main()
