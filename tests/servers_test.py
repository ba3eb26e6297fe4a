#!/usr/bin/env python3
"""Serve a gophermap written by velm from real Gopher servers and read it back.

Usage: python3 tests/servers_test.py --velm PATH/TO/velm

Installs Debian's pygopherd, gophernicus, socat and curl when they are
missing (as root only), runs velm over a small map, serves the result from
our own instance of each server on a free loopback port and checks, with
curl, that every line of the map arrives as the item it should be.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PACKAGES = ["pygopherd", "gophernicus", "socat", "curl"]
PYGOPHERD_CONF = "/etc/pygopherd/pygopherd.conf"
POLICY_RC = "/usr/sbin/policy-rc.d"

START_TIMEOUT = 15      # seconds for a server to accept connections
CURL_TIMEOUT = 10       # curl's own --max-time
APT_TIMEOUT = 900       # per apt-get call
VELM_TIMEOUT = 30

# (line as written to the map, expected item). An item is ("i", text) for a
# line that velm turns into an info line, or (type, text, selector, host,
# port) for a menu line that velm copies as it is. Expected texts are worked
# out by hand: TABs go to the next multiple of 8 columns, and a UTF-8
# character takes one column however many bytes it has.
CASES = [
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
    (b"Trailing TAB:\t\n", ("i", "Trailing TAB:   ")),
    (b"Last line, no LF", ("i", "Last line, no LF")),
]

# pygopherd strips the white space around every field of a map line, so a
# display text that ends in spaces (a trailing TAB, once expanded) arrives
# without them. That is the server's doing, not velm's.
SERVER_QUIRKS = {
    ("pygopherd", "Trailing TAB:   "): "Trailing TAB:",
}


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL: {what}", flush=True)
        return ok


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
    try:
        for cmd in (["apt-get", "update"],
                    ["apt-get", "install", "-y", "--no-install-recommends"] + missing):
            try:
                run = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=APT_TIMEOUT)
            except subprocess.TimeoutExpired:
                print(f"{' '.join(cmd)} took more than {APT_TIMEOUT}s")
                return False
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

def fetch_menu(port):
    run = subprocess.run(["curl", "-s", "--max-time", str(CURL_TIMEOUT),
                          f"gopher://127.0.0.1:{port}/1/"],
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


def check_menu(results, name, items):
    # The only line allowed on top of the map's is the "." that ends a menu
    # (gophernicus sends it, pygopherd does not); the servers run with their
    # own header and footer lines switched off.
    results.check(len(items) == len(CASES),
                  f"{name}: {len(items)} items for {len(CASES)} map lines")
    for n, (raw, want) in enumerate(CASES):
        got = items[n] if n < len(items) else None
        label = f"{name}: map line {n + 1} {raw!r}"
        if got is None:
            results.check(False, f"{label}: missing")
            continue
        if want[0] == "i":
            text = SERVER_QUIRKS.get((name, want[1]), want[1])
            # The selector, host and port of an info line carry nothing; only
            # its type and text are the map's.
            ok = len(got) >= 4 and got[0][:1] == "i" and got[0][1:] == text
            results.check(ok, f"{label}: want info text {text!r}, got {show(got)}")
        else:
            kind, display, selector, host, port = want
            ok = (len(got) == 4 and got[0][:1] == kind and got[0][1:] == display
                  and got[1:] == [selector, host, port])
            results.check(ok, f"{label}: want {kind}{display}\\t{selector}\\t{host}\\t{port},"
                              f" got {show(got)}")


def run_server(results, server):
    try:
        started = server.start()
        results.check(started, f"{server.name} did not accept connections on port "
                               f"{server.port} within {START_TIMEOUT}s: {server.log_tail()}")
        if not started:
            return
        code, body = fetch_menu(server.port)
        if not results.check(code == 0 and body,
                             f"{server.name}: curl exit {code}, {len(body)} bytes; "
                             f"server log: {server.log_tail()}"):
            return
        check_menu(results, server.name, parse_menu(body))
    finally:
        server.stop()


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
    workdir = tempfile.mkdtemp(prefix="velm-servers-")
    servers = []
    try:
        # Servers run as nobody: the tree must be readable by everyone.
        os.chmod(workdir, 0o755)
        root = os.path.join(workdir, "root")
        os.mkdir(root, 0o755)
        os.chmod(root, 0o755)
        gophermap = os.path.join(root, "gophermap")
        with open(gophermap, "wb") as f:
            f.write(b"".join(raw for raw, _ in CASES))
        os.chmod(gophermap, 0o644)

        run = subprocess.run([velm, gophermap], capture_output=True, timeout=VELM_TIMEOUT)
        ok = results.check(run.returncode == 0,
                           f"velm exit {run.returncode}: {run.stdout.decode(errors='replace')}")
        if not ok:
            print(f"{results.passed} passed, {results.failed} failed")
            return 1

        for make in (pygopherd_server, gophernicus_server):
            server = make(root, workdir)
            servers.append(server)
            run_server(results, server)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
