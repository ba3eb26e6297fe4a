#!/bin/sh
# Installs into a scratch DESTDIR and checks that the program and its
# manual land, and that the manual renders without a single warning.
set -eu
build=$1
root=$2
# Without this the check below dies inside $(...) and says nothing.
command -v groff >/dev/null 2>&1 || { echo "groff not found: install groff-base"; exit 1; }
rm -rf "$root"
# Naming the component keeps CMake from overwriting install_manifest.txt,
# which "make uninstall" reads for a real installation.
DESTDIR=$root cmake --install "$build" --prefix /usr --component Unspecified >/dev/null
rm -f "$build/install_manifest_Unspecified.txt"
test -x "$root/usr/bin/velm" || { echo "velm not installed"; exit 1; }
page=$root/usr/share/man/man1/velm.1
test -f "$page" || { echo "velm.1 not installed"; exit 1; }
warnings=$(groff -mandoc -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
rm -rf "$root"
