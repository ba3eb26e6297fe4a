#!/bin/sh
# Installs into a scratch DESTDIR and checks that velm, velm-hole and
# their manuals land, that each manual renders without a single warning
# from groff or mandoc and within 80 columns and carries the project's
# version in its footer, and that "make uninstall" removes those four
# files for the PREFIX it is given, and nothing else;
# and that the velm installed from this tree, which the tests configured,
# is built without the code's contract checks that the tests' velm has.
#
#   install_test.sh BUILD ROOT SOURCE CHECKED    CHECKED: the tests' velm
set -eu
build=$1
root=$2
source=$3
checked=$4
# Without these the checks below die inside $(...) and say nothing.
command -v groff >/dev/null 2>&1 || { echo "groff not found: install groff-base"; exit 1; }
command -v mandoc >/dev/null 2>&1 || { echo "mandoc not found: install mandoc"; exit 1; }
rm -rf "$root"
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
rm -f "$build/install_manifest.txt"
test -x "$root/usr/bin/velm" || { echo "velm not installed"; exit 1; }
# A failed check prints this, so it is in a velm built with the checks
# and in no other.
has_checks() { LC_ALL=C grep -q 'check failed' "$1"; }
has_checks "$checked" || { echo "the tests' velm, $checked, has no contract checks"; exit 1; }
if has_checks "$root/usr/bin/velm"; then
  echo "the installed velm has the contract checks in it, as the tests' velm does"
  exit 1
fi
test -x "$root/usr/bin/velm-hole" || { echo "velm-hole not installed"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt"; exit 1; }
for name in velm velm-hole; do
page=$root/usr/share/man/man1/$name.1
test -f "$page" || { echo "$name.1 not installed"; exit 1; }
warnings=$(groff -mandoc -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
# Filled text fits any width; a literal line that runs past 80 columns
# wraps on an 80-column terminal.
wide=$(groff -mandoc -Tascii -rLL=80n -P-cbou "$page" | awk 'length($0) > 80')
if [ -n "$wide" ]; then
  echo "lines of $name.1 wider than 80 columns:"
  echo "$wide"
  exit 1
fi
footer=$(groff -mandoc -Tascii -P-cbou "$page" | sed -n '$p')
case $footer in
  "velm $version "*) ;;
  *) echo "$name.1: the footer \"$footer\" does not begin with velm $version"; exit 1 ;;
esac
# mandoc's lint: style too, which groff does not judge. It also notes
# each manual the page refers to that it finds installed but not in a
# mandoc.db, which a system with man-db has none of: that is about this
# machine, not the page, and is left out; so is the version named in
# the footer, which it would leave to the system, and its word that the
# other manual of the two, installed beside this one, is not on this
# machine's manual path.
# Its status says that there were messages, which are judged here.
mandoc -T lint "$page" >"$root/lint" 2>&1 || true
lint=$(grep -v -e '^mandoc: outdated mandoc.db lacks .* entry, run ' \
  -e "STYLE: operating system explicitly [a-z]*: Os velm " \
  -e 'STYLE: referenced manual not found: Xr velm 1' \
  -e 'STYLE: referenced manual not found: Xr velm-hole 1' "$root/lint" || true)
if [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi
rm "$root/lint"
done

# A file of someone else's beside velm's, which no uninstall may take.
touch "$root/usr/bin/other"
files() { (cd "$root" && find . -type f | sort); }
uninstall() { MAKEFLAGS= make -s -f "$source/Makefile" uninstall DESTDIR="$root" PREFIX="$1"; }
before=$(files)
uninstall /usr/local
after=$(files)
if [ "$after" != "$before" ]; then
  echo "make uninstall PREFIX=/usr/local removed files installed under /usr:"
  printf '%s\n' "$before" "$after" | sort | uniq -u
  exit 1
fi
uninstall /usr
after=$(files)
if [ "$after" != "./usr/bin/other" ]; then
  echo "make uninstall PREFIX=/usr left or removed the wrong files; now there are:"
  echo "$after"
  exit 1
fi
rm -rf "$root"
