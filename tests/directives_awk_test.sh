#!/bin/sh
# Runs the awk line that lists the lines velm keeps for the server, as
# README.md and velm.1 print it, over maps of those lines and the text
# they could be taken for, with a lone "*" and without one: it must list
# exactly the lines that velm leaves as they are.
#
#   directives_awk_test.sh SOURCE VELM    VELM: the velm to run, unless VELM_TEST_BINARY names another
set -u
source=$1
velm=${VELM_TEST_BINARY:-$2}

work=${TMPDIR:-/tmp}
work=${work%/}/velm-awk-test.$$
mkdir -m 700 "$work" || { echo "cannot make a folder $work"; exit 1; }
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The README's indented block that begins with the awk line, and the
# manual's literal one, its \e made \ again.
awk '/^    awk .\{ s = \$0;/ { code = 1 } code && !/^    / { exit } code { print substr($0, 5) }' \
  "$source/README.md" >"$work/readme.sh"
awk '/^\.Bd -literal/ { n = NR } n && NR == n + 1 && !/^awk .\{ s = \$0;/ { n = 0 }
  n && /^\.Ed/ { exit } n && NR > n { gsub(/\\e/, "\\"); print }' "$source/velm.1" >"$work/manual.sh"
for recipe in readme manual; do
  grep -q 'gophermap gophermap$' "$work/$recipe.sh" || {
    echo "$recipe: no awk line over gophermap found:"
    cat "$work/$recipe.sh"
    exit 1
  }
done

# The numbers of the lines that velm copies as they are: it converts
# line for line.
kept() {
  cp "$1" "$work/converted"
  "$velm" "$work/converted" || fail "velm $1: status $?"
  awk 'NR == FNR { line[FNR] = $0; next } $0 == line[FNR] { print FNR }' "$1" "$work/converted"
}

cr=$(printf '\r')
tab=$(printf '\t')
lines="!Title
# about it
#0Draft${tab}/draft.txt
Text
!Second title
-hidden.txt
- item
--
-
-x${cr}
:png=g${cr}
:tar.gz=9
:a==
:a=bc
: x=y
:)
:=g
:a b=c
=components/header
= x
**
 *"
for listing in "" "*" "*$cr" "~"; do
  for at in first last; do
    if [ "$at" = first ]; then
      map="${listing:+$listing
}$lines"
    else
      map="$lines${listing:+
$listing}"
    fi
    printf '%s\n.\n' "$map" >"$work/gophermap"
    kept "$work/gophermap" >"$work/want"
    for recipe in readme manual; do
      (cd "$work" && LC_ALL=C sh "$work/$recipe.sh") | sed 's/:.*//' >"$work/got"
      cmp -s "$work/want" "$work/got" ||
        fail "$recipe, listing \"$listing\" $at: lists $(tr '\n' ' ' <"$work/got")for $(tr '\n' ' ' <"$work/want")"
    done
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "the awk line of the README and of the manual lists the lines velm keeps"
