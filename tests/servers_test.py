#!/usr/bin/env python3
"""Serve a gophermap written by velm from real Gopher servers and read it back.

Usage: python3 tests/servers_test.py --velm PATH/TO/velm

Installs Debian's pygopherd, gophernicus, socat, curl, lynx, tmux and sacc
when they are missing (as root only), runs velm over a small gopher hole (two
pages and a map the first one includes), serves the result from our own
instance of each server on a free loopback port and checks, with curl, that
every line of each map arrives as the item it should be: the same from both
servers for text and links, and for the lines gophernicus reads as its own
(titles, comment, include, listing and the lines that shape it, end of the
menu) what each server makes of them. Then it reads each page as a reader would, in lynx (a dump) and in sacc
(a screen in tmux), and checks that every text line shows as text, every
link as a link to where the map points, and that no line is lost.
"""

import argparse
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PACKAGES = ["pygopherd", "gophernicus", "socat", "curl", "lynx", "tmux", "sacc"]
PYGOPHERD_CONF = "/etc/pygopherd/pygopherd.conf"
POLICY_RC = "/usr/sbin/policy-rc.d"

START_TIMEOUT = 15      # seconds for a server to accept connections
CURL_TIMEOUT = 10       # curl's own --max-time
CLIENT_TIMEOUT = 20     # lynx's run, or sacc's showing a page or a link
APT_TIMEOUT = 900       # per apt-get call
LOCK_WAIT = 600         # for another apt-get or dpkg to let go of its lock
VELM_TIMEOUT = 30

# Stands for the serving server's own host or port in an expected link.
OWN = "(own)"


class Listed(str):
    """The display text of an entry that gophernicus lists for a "*": the
    name, then spaces and, for a file, its date and size."""


class Served:
    """A line that the two servers serve differently: for each, the items it
    sends for the line, none when it acts on the line and shows nothing."""

    def __init__(self, pygopherd, gophernicus):
        self.items = {"pygopherd": pygopherd, "gophernicus": gophernicus}


# The lines gophernicus reads as its own, which velm keeps as they are. On
# pygopherd, which reads none of them, a line without TAB shows as text and
# the commented-out link, which has TABs, as an item of an unknown type "#".
TITLE = (b"!velm's test hole\n",
         Served([("i", "!velm's test hole")], [("i", "velm's test hole")]))
COMMENT = (b"# Only the author reads this\n", Served([("i", "# Only the author reads this")], []))
COMMENTED_LINK = (b"#0Draft\t/draft.txt\n",
                  Served([("#", "0Draft", "/draft.txt", OWN, OWN)], []))

# A map that the first page includes, which velm converts too: served in
# its place by gophernicus, and as the text of the "=" line by pygopherd.
INCLUDED = ("components/header", b"Included from another map\nIts last line, no LF",
            [("i", "Included from another map"), ("i", "Its last line, no LF")])
INCLUDE = (b"=components/header\n", Served([("i", "=components/header")], INCLUDED[2]))

# The lone "." that ends the menu, and a blank line after it, which
# gophernicus does not serve.
END_OF_MENU = [(b".\n", Served([("i", ".")], [])), (b"\n", Served([("i", "")], []))]

# (line as written to the map, expected item). An item is ("i", text) for a
# line that velm turns into an info line or one the map already has, or
# (type, text, selector, host, port) for a menu line that velm copies as it
# is, as the server sends it; or a Served. Expected texts are worked out by
# hand: TABs go to the next multiple of 8 columns, and a UTF-8 character
# takes one column however many bytes it has.
ROOT = [
        TITLE,
    (b"   Leading spaces\n", ("i", "   Leading spaces")),
    (b"Name\tSize\tDate\n", ("i", "Name    Size    Date")),
    (b"\tStarts with a TAB\n", ("i", "        Starts with a TAB")),
    # 10 characters in 12 bytes: the TAB makes 6 spaces (column 10 to 16);
    # counting bytes would make 4.
    ("Café crème\tau lait\n".encode(), ("i", "Café crème      au lait")),
    (b"CR LF text line\r\n", ("i", "CR LF text line")),
    (b"\n", ("i", "")),
    (b"0About\t/about.txt\texample.org\t70\n",
     ("0", "About", "/about.txt", "example.org", "70")),
    (b"1Phlog\t/phlog\texample.org\t70\r\n",
     ("1", "Phlog", "/phlog", "example.org", "70")),
    (b"7Search\t/search\texample.org\t7070\n",
     ("7", "Search", "/search", "example.org", "7070")),
    (b"hWeb page\tURL:http://example.org/\texample.org\t70\n",
     ("h", "Web page", "URL:http://example.org/", "example.org", "70")),
    # Not "Trailing TAB:": a line of one or two TABs that starts with a
    # type byte ("T") is a short link, below.
    (b"Ends in TAB:\t\n", ("i", "Ends in TAB:    ")),
    # A table in text: three TABs with a first byte that is not a TAB, like
    # a menu line, but its fourth field is no port, so the row is text. As a
    # link it would lose the row, and pygopherd the whole page (its int() of
    # the port fails).
    (b"Name\tSize\tOwner\tDate\n", ("i", "Name    Size    Owner   Date")),
    (b"gophermap\t4 KiB\tfred\t2026-12-01\n",
     ("i", "gophermap       4 KiB   fred    2026-12-01")),
    (b"notes.txt\t12 KiB\tanna\t2026-11-30\r\n",
     ("i", "notes.txt       12 KiB  anna    2026-11-30")),
    # The port field is a number with spaces at most around it: a sign or a
    # space inside makes it text.
    (b"Reds\t7\t2\t+70\n", ("i", "Reds    7       2       +70")),
    (b"Blues\t5\t4\t7 0\n", ("i", "Blues   5       4       7 0")),
    # ... and these stay links: spaces around the port, a Gopher+ fifth
    # field after it. (1Phlog above has the port before a CR LF.)
    (b"0Spaced port\t/notes.txt\texample.org\t 70 \n",
     ("0", "Spaced port", "/notes.txt", "example.org", "70")),
    (b"1Gopher+ menu\t/plus\texample.org\t70\t+\n",
     ("1", "Gopher+ menu", "/plus", "example.org", "70")),
    # Short links, as most maps are written: a type, the text, a TAB and
    # the selector, a host at most. Both servers fill in their own host and
    # port, their own port after a host too, and put the map's folder ("/"
    # here) before a selector that does not start with one.
    (b"1Phlog\t/phlog\n", ("1", "Phlog", "/phlog", OWN, OWN)),
    (b"0About\tabout.txt\n", ("0", "About", "/about.txt", OWN, OWN)),
    (b"9File\t/file.zip\r\n", ("9", "File", "/file.zip", OWN, OWN)),
    # Text among them, whose first byte is no type: still an info line.
    (b"Open:\tMon-Fri\n", ("i", "Open:   Mon-Fri")),
    (b"hWeb\tURL:https://example.org/\n",
     ("h", "Web", "URL:https://example.org/", OWN, OWN)),
    (b"IPicture\t/picture.png\n", ("I", "Picture", "/picture.png", OWN, OWN)),
    (b"0Elsewhere\t/notes.txt\texample.org\n",
     ("0", "Elsewhere", "/notes.txt", "example.org", OWN)),
    # An info line the map has already, in the short form: its text is
    # "hello", not "ihello" (an info line of an info line).
    (b"ihello\t\n", ("i", "hello")),
    (b"iWelcome, with a host\t/\texample.org\n", ("i", "Welcome, with a host")),
    (b"Day\tOpen\tClose\n", ("i", "Day     Open    Close")),
    COMMENT,
    COMMENTED_LINK,
    INCLUDE,
    # ASCII art drawn with TABs from the start of the line: no item type, so
    # text, or pygopherd would fail on the whole page.
    (b"\t\t\t\t\t\t\t _\n", ("i", " " * 57 + "_")),
    # Info lines with nothing to show, which the author wrote: pygopherd
    # fails on the whole page when the selector is empty too, so velm
    # writes them again as its own, the display text kept.
    (b"i\t\tgopher.example\t70\n", ("i", "")),
    (b"i  \t\r\n", ("i", "  ")),
    # An empty port is a menu line too, but not one to serve here:
    # pygopherd fails on the whole page when the selector is empty as well
    # (a\t\t\t), and gophernicus fills in port 0 for any empty port, a
    # link that sacc cannot follow. The unit tests keep those lines.
    (b"Last line of the menu\n", ("i", "Last line of the menu")),
] + END_OF_MENU

# A second page, in a folder of its own, that ends in "*" without LF: the
# folder's files, listed by gophernicus after the map's lines. Before it, a
# title further down the map, which gophernicus shows as its own info line,
# and the lines that shape the listing, which velm keeps because the map
# has its "*": a file left out, and a type for the files of an extension
# (gophernicus would list data.velm as type 0).
SECOND = [
    (b"Second page, the folder's files below\n", ("i", "Second page, the folder's files below")),
    (b"# The listing leaves hidden.txt out\n",
     Served([("i", "# The listing leaves hidden.txt out")], [])),
    (b"!The second page\n", Served([("i", "!The second page")], [("i", "The second page")])),
    (b"-hidden.txt\n", Served([("i", "-hidden.txt")], [])),
    (b":velm=9\r\n", Served([("i", ":velm=9")], [])),
    (b"0Notes\tnotes.txt\n", ("0", "Notes", "/second/notes.txt", OWN, OWN)),
    (b"*", Served([("i", "*")], [("1", Listed(".."), "/", OWN, OWN),
                                 ("9", Listed("data.velm"), "/second/data.velm", OWN, OWN),
                                 ("0", Listed("notes.txt"), "/second/notes.txt", OWN, OWN)])),
]

# (selector, map path under the root, lines).
PAGES = [("/", "gophermap", ROOT), ("/second/", "second/gophermap", SECOND)]
OTHER_FILES = [(INCLUDED[0], INCLUDED[1]), ("second/notes.txt", b"Notes.\n"),
               ("second/hidden.txt", b"Hidden.\n"), ("second/data.velm", b"Data.\n")]

# pygopherd strips the white space around every field of a map line, so a
# display text that ends in spaces (a trailing TAB, once expanded), or is
# spaces alone, arrives without them. That is the server's doing, not velm's.
SERVER_QUIRKS = {
    ("pygopherd", "Ends in TAB:    "): "Ends in TAB:",
    ("pygopherd", "  "): "",
}


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL: {what}", flush=True)
        return ok

    def skip(self, what):
        self.skipped += 1
        print(f"SKIP: {what}", flush=True)

    def summary(self):
        skipped = f", {self.skipped} skipped" if self.skipped else ""
        return f"{self.passed} passed, {self.failed} failed{skipped}"


# ---------------------------------------------------------------- packages

def installed(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                             capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0 and out.stdout.strip().endswith(" installed")


def install_missing():
    missing = [p for p in PACKAGES if not installed(p)]
    if not missing:
        return True
    if os.geteuid() != 0:
        print("missing Debian packages (install them as root): " + " ".join(missing))
        return False
    print("installing: " + " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Keep the packages' own services (pygopherd on port 70, gophernicus'
    # socket unit) from starting: we talk only to instances we start.
    own_policy = not os.path.exists(POLICY_RC)
    if own_policy:
        with open(POLICY_RC, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(POLICY_RC, 0o755)
    # apt-get install waits for dpkg's lock, which another install may
    # hold; apt-get update does not wait for the package lists' lock, and
    # is tried again meanwhile.
    lock = ["-o", f"DPkg::Lock::Timeout={LOCK_WAIT}"]
    try:
        for cmd in (["apt-get", *lock, "update"],
                    ["apt-get", *lock, "install", "-y", "--no-install-recommends"] + missing):
            deadline = time.monotonic() + LOCK_WAIT
            while True:
                try:
                    run = subprocess.run(cmd, env=dict(env, LC_ALL="C"), stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True, timeout=APT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    print(f"{' '.join(cmd)} took more than {APT_TIMEOUT}s")
                    return False
                if (run.returncode == 0 or "E: Could not get lock" not in run.stderr
                        or time.monotonic() > deadline):
                    break
                time.sleep(5)
            if run.returncode != 0:
                last = (run.stderr.strip().splitlines() or [""])[-1]
                print(f"{' '.join(cmd)} failed ({run.returncode}): {last}")
                return False
    finally:
        if own_policy:
            os.remove(POLICY_RC)
    still = [p for p in PACKAGES if not installed(p)]
    if still:
        print("still missing after apt-get: " + " ".join(still))
        return False
    return True


# ---------------------------------------------------------------- servers

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unprivileged():
    """subprocess arguments that run a server as nobody when we are root."""
    if os.geteuid() != 0:
        return {}
    nobody = pwd.getpwnam("nobody")
    return {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}


class Server:
    """One server process group, started in its own session so that it and
    every child it forks per connection are stopped together."""

    def __init__(self, name, argv, port, workdir):
        self.name = name
        self.argv = argv
        self.port = port
        self.log_path = os.path.join(workdir, name + ".log")
        self.proc = None

    def start(self):
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd="/",
                                     **unprivileged())
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode(errors="replace").strip().splitlines()
                return " | ".join(lines[-2:])
        except OSError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            # Children forked per connection may outlive the leader; the group
            # id stays theirs while any of them is left.
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            print(f"{self.name} (pid {proc.pid}) did not stop")
        self.log.close()


def pygopherd_server(root, workdir):
    port = free_port()
    # Our own copy of Debian's configuration: bound to loopback at our port,
    # no chroot (we drop to nobody ourselves), no pid file, no syslog.
    settings = {
        "pygopherd": {"port": str(port), "interface": "127.0.0.1",
                      "servername": "127.0.0.1", "root": root,
                      "usechroot": "no", "detach": "no"},
        "logger": {"logmethod": "none"},
    }
    dropped = {"pygopherd": {"pidfile", "setuid", "setgid"}}
    with open(PYGOPHERD_CONF) as f:
        lines = f.read().splitlines()
    out, section, found = [], None, set()
    for line in lines:
        if line.startswith("["):
            section = line.strip()[1:-1]
            out.append(line)
            if section in settings:
                found.add(section)
                out.extend(f"{k} = {v}" for k, v in settings[section].items())
            continue
        # Only a line that starts a key matters; comments and continuation
        # lines (which start with white space) are kept as they are.
        if line[:1] not in ("", "#", ";", " ", "\t") and "=" in line:
            key = line.split("=", 1)[0].strip()
            if key in settings.get(section, {}) or key in dropped.get(section, ()):
                continue
        out.append(line)
    if found != set(settings):
        raise RuntimeError(f"{PYGOPHERD_CONF} lacks a section: "
                           + " ".join(sorted(set(settings) - found)))
    conf = os.path.join(workdir, "pygopherd.conf")
    with open(conf, "w") as f:
        f.write("\n".join(out) + "\n")
    os.chmod(conf, 0o644)
    return Server("pygopherd", ["/usr/sbin/pygopherd", conf], port, workdir)


def gophernicus_server(root, workdir):
    port = free_port()
    # gophernicus serves one connection on stdin/stdout, as inetd runs it.
    # -nh/-nf: no header and footer lines; -nv: no virtual hosts; -ns: no
    # syslog; -nx: never execute a map.
    exec_cmd = (f"/usr/sbin/gophernicus -h 127.0.0.1 -p {port} -r {root} "
                "-nv -nh -nf -ns -nx")
    argv = ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
            f"EXEC:{exec_cmd}"]
    return Server("gophernicus", argv, port, workdir)


# ---------------------------------------------------------------- checks

def fetch_menu(port, selector):
    run = subprocess.run(["curl", "-s", "--max-time", str(CURL_TIMEOUT),
                          f"gopher://127.0.0.1:{port}/1{selector}"],
                         capture_output=True, timeout=CURL_TIMEOUT + 10)
    return run.returncode, run.stdout


def parse_menu(body):
    """Menu lines as lists of fields, without the "." that may end them."""
    text = body.decode("utf-8", errors="surrogateescape")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    if lines and lines[-1] == ".":
        lines.pop()
    items = []
    for line in lines:
        fields = line.split("\t")
        # A fifth field "+" marks a Gopher+ item; it says nothing about the map.
        if len(fields) == 5 and fields[4] == "+":
            fields.pop()
        items.append(fields)
    return items


def show(item):
    return "\\t".join(item) if isinstance(item, list) else repr(item)


def served_text(name, text):
    return SERVER_QUIRKS.get((name, text), text)


def display_ok(want, got):
    return got == want or (isinstance(want, Listed) and got.startswith(want + " "))


def expected(name, lines):
    """(label, item) for each item that server `name` should send for the
    map's lines, in order."""
    out = []
    for n, (raw, want) in enumerate(lines):
        items = want.items[name] if isinstance(want, Served) else [want]
        for k, item in enumerate(items):
            label = f"map line {n + 1} {raw!r}" + (f", item {k + 1}" if len(items) > 1 else "")
            out.append((label, item))
    return out


def served_link(server, want):
    """An expected link with OWN made the server's own host or port."""
    kind, display, selector, host, port = want
    return (kind, display, selector, "127.0.0.1" if host == OWN else host,
            str(server.port) if port == OWN else port)


def check_menu(results, server, page, wants, items):
    name = f"{server.name} {page}"
    # The only line allowed on top of the map's is the "." that ends a menu
    # (gophernicus sends it, pygopherd does not); the servers run with their
    # own header and footer lines switched off.
    results.check(len(items) == len(wants),
                  f"{name}: {len(items)} items for {len(wants)} expected")
    errors = [item for item in items if item[0][:1] == "3"]
    results.check(not errors, f"{name}: error items {' | '.join(map(show, errors))}")
    for n, (where, want) in enumerate(wants):
        got = items[n] if n < len(items) else None
        label = f"{name}: {where}"
        if got is None:
            results.check(False, f"{label}: missing")
            continue
        if want[0] == "i":
            text = served_text(server.name, want[1])
            # The selector, host and port of an info line carry nothing; only
            # its type and text are the map's.
            ok = len(got) >= 4 and got[0][:1] == "i" and got[0][1:] == text
            results.check(ok, f"{label}: want info text {text!r}, got {show(got)}")
        else:
            kind, display, selector, host, port = served_link(server, want)
            ok = (len(got) == 4 and got[0][:1] == kind and display_ok(display, got[0][1:])
                  and got[1:] == [selector, host, port])
            results.check(ok, f"{label}: want {kind}{display}\\t{selector}\\t{host}\\t{port},"
                              f" got {show(got)}")


# ---------------------------------------------------------------- readers

# What a reader sees is worked out from the expected items: each client has a word for
# each item type, and a text line shows its text. Both clients below drop
# the blanks at the end of a screen line (lynx's dump and tmux's capture
# alike), so a text's trailing spaces cannot be seen there; curl checks them.
LYNX_LABELS = {"0": "FILE", "1": "DIR", "7": "?", "9": "BIN", "I": "IMG",
               "h": "HTML", "#": "UNKN"}
SACC_LABELS = {"0": "Txt", "1": "Dir", "7": "Ind", "9": "Bin", "I": "Img",
               "h": "URL", "#": " ? "}

LYNX_LINK = re.compile(r" *\((.+?)\) +\[(\d+)\](.*)")
LYNX_REFERENCE = re.compile(r" *(\d+)\. (.*)")


def links(server, wants):
    return [served_link(server, want) for _, want in wants if want[0] != "i"]


def gopher_url(kind, selector, host, port):
    # Both clients leave out the default port. The selectors in the maps
    # need no %-escapes.
    return f"gopher://{host}{'' if port == '70' else ':' + port}/{kind}{selector}"


def reader_env(home):
    # An empty home: no ~/.lynxrc or the like; one UTF-8 locale.
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
            "LC_ALL": "C.UTF-8", "TERM": "dumb"}


def lynx_dump(port, page, home):
    # Lynx with no configuration but its built-in one, no style sheet, a
    # fixed width wide enough for every line, UTF-8 out. The link list at the
    # end (References) tells where each link points.
    argv = ["lynx", "-dump", "-cfg=/dev/null", "-lss=/dev/null", "-width=200",
            "-display_charset=utf-8", "-assume_charset=utf-8",
            "-connect_timeout=10", "-read_timeout=10",
            f"gopher://127.0.0.1:{port}/1{page}"]
    run = subprocess.run(argv, capture_output=True, env=reader_env(home),
                         cwd=home, timeout=CLIENT_TIMEOUT)
    return run.returncode, run.stdout.decode("utf-8", errors="surrogateescape")


def check_lynx(results, server, page, wants, home):
    name = f"{server.name} {page} in lynx"
    # A dump ends with the page's last line that is not blank.
    wants = list(wants)
    while wants and wants[-1][1] == ("i", ""):
        wants.pop()
    code, out = lynx_dump(server.port, page, home)
    if not results.check(code == 0 and out.strip(),
                         f"{name}: lynx exit {code}, {len(out)} characters"):
        return
    lines = out.rstrip("\n").split("\n")
    # Lynx heads a menu with its own title, then a blank line; when there
    # are links, a blank line and "References" follow the menu. The first
    # and last items are not empty, so those blanks are lynx's.
    start = next((n for n, l in enumerate(lines) if l.strip()), len(lines))
    if not results.check(start < len(lines) and lines[start].strip() == "Gopher Menu",
                         f"{name}: no \"Gopher Menu\" title: {lines[:3]}"):
        return
    end = max((n for n, l in enumerate(lines) if l == "References"), default=len(lines))
    body = lines[start + 1:end]
    if body and body[0] == "":
        body.pop(0)
    if body and end < len(lines) and body[-1] == "":
        body.pop()
    references = {}
    for line in lines[end + 1:]:
        m = LYNX_REFERENCE.fullmatch(line)
        if m:
            references[int(m.group(1))] = m.group(2)

    if not results.check(body, f"{name}: an empty menu"):
        return
    results.check(len(body) == len(wants),
                  f"{name}: {len(body)} menu lines for {len(wants)} expected")
    number = 0
    for n, (where, want) in enumerate(wants):
        label = f"{name}: {where}"
        got = body[n] if n < len(body) else None
        if got is None:
            results.check(False, f"{label}: missing")
            continue
        if want[0] == "i":
            # Lynx puts a text line where link texts start, after the
            # 7 columns of a link's "(TYPE) " word.
            text = (" " * 7 + served_text(server.name, want[1])).rstrip()
            results.check(got == text, f"{label}: want text {text!r}, got {got!r}")
            continue
        number += 1
        kind, display, selector, host, port = served_link(server, want)
        url = gopher_url(kind, selector, host, port)
        m = LYNX_LINK.fullmatch(got)
        ok = (m is not None and m.group(1) == LYNX_LABELS[kind]
              and int(m.group(2)) == number and display_ok(display, m.group(3))
              and references.get(number) == url)
        results.check(ok, f"{label}: want ({LYNX_LABELS[kind]}) [{number}]{display}"
                          f" to {url}, got {got!r} to {references.get(number)!r}")
    results.check(len(references) == len(links(server, wants)),
                  f"{name}: {len(references)} links listed for {len(links(server, wants))} expected")


class Tmux:
    """A tmux server of our own (its own socket and configuration) that
    runs one program in a pane of a fixed size."""

    def __init__(self, workdir, home):
        self.socket = os.path.join(workdir, "tmux.socket")
        self.conf = os.path.join(workdir, "tmux.conf")
        self.env = reader_env(home)
        # No status line of tmux's own, so the pane is the whole window; a
        # program that ends leaves its last screen to read; a terminal type
        # that every Debian system has (ncurses-base).
        with open(self.conf, "w") as f:
            f.write("set -g status off\nset -g remain-on-exit on\n"
                    "set -g default-terminal screen\n")

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", self.conf, *args],
                              capture_output=True, env=self.env, timeout=10)

    def start(self, argv, width, height):
        run = self.run("new-session", "-d", "-s", "reader", "-x", str(width),
                       "-y", str(height), shlex.join(argv))
        return run.returncode == 0

    def keys(self, *keys):
        self.run("send-keys", "-t", "reader", *keys)

    def screen(self):
        run = self.run("capture-pane", "-p", "-t", "reader")
        return run.stdout.decode("utf-8", errors="surrogateescape").split("\n")

    def wait(self, ready):
        """The screen once ready(screen) holds, or the last one and False."""
        deadline = time.monotonic() + CLIENT_TIMEOUT
        while True:
            screen = self.screen()
            if ready(screen):
                return screen, True
            if time.monotonic() > deadline:
                return screen, False
            time.sleep(0.1)

    def stop(self):
        self.run("kill-server")


def status(screen):
    """sacc's status line: the last one on its screen."""
    lines = [l for l in screen if l]
    return lines[-1] if lines else ""


def sacc_folder_why_not():
    """Why sacc cannot make its folder here, or None. sacc makes it under
    /tmp, whatever TMPDIR says."""
    try:
        os.rmdir(tempfile.mkdtemp(prefix="velm-sacc-", dir="/tmp"))
        return None
    except OSError as e:
        return f"sacc makes its folder under /tmp, whatever TMPDIR says: {e.strerror}"


def check_sacc(results, server, selector, wants, workdir, home):
    name = f"{server.name} {selector} in sacc"
    why_not = sacc_folder_why_not()
    if why_not:
        results.skip(f"{name}: {why_not}")
        return
    page = f"127.0.0.1:{server.port}/1{selector}"
    tmux = Tmux(workdir, home)
    try:
        height = len(wants) + 5
        if not results.check(tmux.start(["sacc", "gopher://" + page], 200, height),
                             f"{name}: tmux did not start"):
            return
        # sacc names the page in its status line once it shows it, and
        # waits for a key under a message when it cannot.
        screen, ok = tmux.wait(lambda s: len(s) >= height and (
            s[height - 1].endswith(page) or "Press a key" in s[height - 1]))
        ok = ok and screen[height - 1].endswith(page)
        if not results.check(ok, f"{name}: no page shown: "
                                 f"{' | '.join(l for l in screen if l)}"):
            return
        shown = screen[:height - 1]
        for n, (where, want) in enumerate(wants):
            label = f"{name}: {where}"
            got = shown[n] if n < len(shown) else None
            if want[0] == "i":
                text = ("   | " + served_text(server.name, want[1])).rstrip()
                ok = got == text
            else:
                prefix = f"{SACC_LABELS[want[0]]}+ "
                text = prefix + want[1]
                ok = got is not None and got.startswith(prefix) and display_ok(want[1], got[len(prefix):])
            results.check(ok, f"{label}: want {text!r}, got {got!r}")
        extra = [l for l in shown[len(wants):] if l]
        results.check(not extra, f"{name}: lines past the map's: {extra}")

        # Where each link points, in turn: J moves to the next link, u shows
        # its address in the status line, U the page's, between two links so
        # that every change of the status line is seen. The first line of
        # each page is text; J would pass over a link there.
        for kind, display, selector, host, port in links(server, wants):
            want = (selector[4:] if kind == "h" and selector.startswith("URL:")
                    else gopher_url(kind, selector, host, port))
            tmux.keys("U")
            _, ok = tmux.wait(lambda s: status(s) == "gopher://" + page)
            if not results.check(ok, f"{name}: U did not show the page's address"):
                return
            tmux.keys("J", "u")
            screen, ok = tmux.wait(lambda s: status(s) != "gopher://" + page)
            got = status(screen) if ok else None
            results.check(got == want, f"{name}: link {display!r}: want {want}, got {got}")
        tmux.keys("q")
    finally:
        tmux.stop()


def run_server(results, server, workdir, home):
    try:
        started = server.start()
        results.check(started, f"{server.name} did not accept connections on port "
                               f"{server.port} within {START_TIMEOUT}s: {server.log_tail()}")
        if not started:
            return
        for page, _, lines in PAGES:
            wants = expected(server.name, lines)
            code, body = fetch_menu(server.port, page)
            # The readers look at the page even when curl finds it broken:
            # what they show of it tells how badly.
            if results.check(code == 0 and body,
                             f"{server.name} {page}: curl exit {code}, {len(body)} bytes; "
                             f"server log: {server.log_tail()}"):
                check_menu(results, server, page, wants, parse_menu(body))
            check_lynx(results, server, page, wants, home)
            check_sacc(results, server, page, wants, workdir, home)
    finally:
        server.stop()


def convert(results, velm, root):
    """Runs velm over every map of the hole as a publisher would, then
    checks that a second run changes nothing and that -d gives back every
    line velm kept for the server. False when velm failed."""
    maps = {path: lines for _, path, lines in PAGES}
    maps[INCLUDED[0]] = []
    for path in maps:
        run = subprocess.run([velm, os.path.join(root, path)], capture_output=True,
                             timeout=VELM_TIMEOUT)
        if not results.check(run.returncode == 0, f"velm {path}: exit {run.returncode}: "
                                                  f"{run.stdout.decode(errors='replace')}"):
            return False
    scratch = os.path.join(root, "scratch")
    for path, lines in maps.items():
        with open(os.path.join(root, path), "rb") as f:
            once = f.read()
        with open(scratch, "wb") as f:
            f.write(once)
        run = subprocess.run([velm, scratch], capture_output=True, timeout=VELM_TIMEOUT)
        with open(scratch, "rb") as f:
            results.check(run.returncode == 0 and f.read() == once,
                          f"velm {path} a second time: exit {run.returncode} or a change")
        subprocess.run([velm, "-d", scratch], capture_output=True, timeout=VELM_TIMEOUT)
        with open(scratch, "rb") as f:
            back = f.read().splitlines(keepends=True)
        os.remove(scratch)
        for n, (raw, want) in enumerate(lines):
            if isinstance(want, Served):
                got = back[n] if n < len(back) else None
                results.check(got == raw, f"velm -d {path}: map line {n + 1}: "
                                          f"want {raw!r} back, got {got!r}")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velm", required=True, help="the velm binary to test")
    args = parser.parse_args()
    velm = os.path.abspath(args.velm)
    if not os.access(velm, os.X_OK):
        print(f"not an executable: {velm}")
        return 2
    if not install_missing():
        return 1

    results = Results()
    # Under TMPDIR, else /tmp: not the other folders Python would try
    # when that one cannot be written.
    tmp = os.environ.get("TMPDIR") or "/tmp"
    try:
        workdir = tempfile.mkdtemp(prefix="velm-servers-", dir=tmp)
    except OSError as e:
        print(f"cannot make a folder {e.filename or tmp}: {e.strerror}")
        return 1
    servers = []
    try:
        # Servers run as nobody: the tree must be readable by everyone.
        os.chmod(workdir, 0o755)
        root = os.path.join(workdir, "root")
        os.mkdir(root, 0o755)
        os.chmod(root, 0o755)
        files = [(path, b"".join(raw for raw, _ in lines)) for _, path, lines in PAGES]
        for path, data in files + OTHER_FILES:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), mode=0o755, exist_ok=True)
            os.chmod(os.path.dirname(full), 0o755)
            with open(full, "wb") as f:
                f.write(data)
            os.chmod(full, 0o644)

        if not convert(results, velm, root):
            print(results.summary())
            return 1

        home = os.path.join(workdir, "home")
        os.mkdir(home)
        for make in (pygopherd_server, gophernicus_server):
            server = make(root, workdir)
            servers.append(server)
            run_server(results, server, workdir, home)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print(results.summary())
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
