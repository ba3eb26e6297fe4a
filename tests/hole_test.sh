#!/bin/sh
# Runs the commands for a whole gopher hole as README.md, velm.1 and
# velm-hole.1 print them, read from those files, over a small hole: a
# map to convert, one with nothing to change, two that velm may not
# write, and a file that is no map. Each velm-hole line and the plain
# find line must print every failure on a line of its own, end with the
# status they promise and convert the map they can; the dry run must
# show the lines velm would change and leave the hole as it was, byte
# for byte and mode for mode. And the iconv line must turn a Latin-1
# map into UTF-8 in place, and leave the map whole when iconv fails.
#
#   hole_test.sh SOURCE VELM    VELM: the velm to run, unless VELM_TEST_BINARY names another
#
# Root writes any file whatever its mode: as root, the maps velm may not
# write are read-only bind mounts, in a mount namespace of the run's
# own. Where that cannot be had, the test exits 77, which skips it.
set -u
source=$1
case $source in /*) ;; *) source=$PWD/$source ;; esac
velm=${VELM_TEST_BINARY:-$2}
case $velm in /*) ;; *) velm=$PWD/$velm ;; esac

# Under TMPDIR, else /tmp; mkdir says why it could not make it.
work=${TMPDIR:-/tmp}
work=${work%/}/velm-hole-test.$$
mkdir -m 700 "$work" || { echo "cannot make a folder $work"; exit 1; }
trap 'rm -rf "$work"' EXIT
# A signal ends the test through its exit, and so through that clean-up.
trap 'exit 1' HUP INT PIPE TERM
mkdir "$work/bin" "$work/tmp" "$work/fake" "$work/blocks"
ln -s "$velm" "$work/bin/velm"
ln -s "$source/velm-hole" "$work/bin/velm-hole"
hole=$work/home/gopher
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
nl='
'

# The commands, each in a file of its own under blocks/: from README.md
# the indented code blocks of "Converting a whole gopher hole" and the
# indented iconv line; from the manuals every literal display, its \e a
# backslash again.
awk -v out="$work/blocks/README.md." '
  /^## / { inside = ($0 == "## Converting a whole gopher hole"); next }
  /^    iconv / { print substr($0, 5) > (out "iconv"); next }
  !inside { next }
  /^    / { if (!code) { n++; code = 1 }; print substr($0, 5) > (out n); next }
  { code = 0 }
' "$source/README.md"
for page in velm.1 velm-hole.1; do
  awk -v out="$work/blocks/$page." '
    /^\.Bd -literal/ { n++; inside = 1; next }
    /^\.Ed/ { inside = 0; next }
    inside { gsub(/\\e/, "\\\\"); print > (out n) }
  ' "$source/$page"
done
# The one block of the document $2 that holds the text $3, into the
# variable $1.
block() {
  found=$(grep -l -F -e "$3" "$work/blocks/$2".* 2>/dev/null)
  if [ "$(printf '%s\n' "$found" | grep -c .)" -ne 1 ]; then
    echo "$2: no one block of commands holds: $3"
    exit 1
  fi
  eval "$1=\$found"
}

info() { printf 'i%s\tfalse\tnull.invalid\t1\n' "$1"; }
link=$(printf '1Phlog\t/phlog\texample.org\t70')
# The hole afresh, and a copy of it as it was.
make_hole() {
  rm -rf "$work/home" "$work/before"
  mkdir -p "$hole/done" "$hole/old" "$hole/phlog"
  printf 'Welcome\n%s\n' "$link" >"$hole/gophermap"
  { info Built; printf '%s\n' "$link"; } >"$hole/done/gophermap"
  printf 'Old text\n' >"$hole/old/gophermap"
  printf 'Phlog text\n' >"$hole/phlog/gophermap"
  printf 'not a map\n' >"$hole/notes.txt"
  chmod 444 "$hole/old/gophermap" "$hole/phlog/gophermap"
  cp -Rp "$hole" "$work/before"
}
read_only="$hole/old/gophermap $hole/phlog/gophermap"

# Runs the file $2 after the file $1, as one script, with the hole for
# home. As root, the read-only maps are first mounted over themselves,
# read-only, in a mount namespace of the script's own.
cat >"$work/mounts.sh" <<'EOF'
for map in $READ_ONLY; do
  mount --bind "$map" "$map" && mount -o remount,bind,ro "$map" || exit 1
done
exec sh "$@"
EOF
run() {
  cat "$1" "$2" >"$work/run.sh"
  set -- sh "$work/run.sh"
  [ "$(id -u)" -eq 0 ] && set -- unshare -m sh "$work/mounts.sh" "$work/run.sh"
  HOME=$work/home PATH=$work/bin:$PATH TMPDIR=$work/tmp READ_ONLY=$read_only \
    "$@" >"$work/out" 2>"$work/err"
  status=$?
}

: >"$work/nothing.sh"
if [ "$(id -u)" -eq 0 ]; then
  make_hole
  printf '%s\n' 'velm "$HOME/gopher/old/gophermap"' >"$work/probe.sh"
  run "$work/nothing.sh" "$work/probe.sh"
  if [ "$(cat "$work/out")" != "Unable to open file for writing: $hole/old/gophermap" ]; then
    echo "as root, a map cannot be made read-only by a read-only bind mount in a mount namespace of our own: $(cat "$work/err" "$work/out")"
    exit 77
  fi
fi

# Whether the file $1 holds exactly the bytes printf makes of the rest.
holds() {
  file=$1
  shift
  # shellcheck disable=SC2059 # the format is the content
  printf "$@" >"$work/want"
  cmp -s "$file" "$work/want"
}
unchanged() {
  for f in gophermap done/gophermap old/gophermap phlog/gophermap notes.txt; do
    [ "$f" = "${1:-}" ] && continue
    cmp -s "$work/before/$f" "$hole/$f" || fail "$2: $f changed"
  done
}
listing() { (cd "$1" && ls -lnR); }
# The header and diff that the dry run shows for the map $1.
shows() {
  awk -v h="$hole/$1:" '$0 == h { p = 1; print; next } /^\// && /:$/ || /^to convert: / { p = 0 } p' "$work/out" >"$work/shown"
  shift
  holds "$work/shown" "$@"
}

# The lines of velm-hole for the hole: the failures in any order, then
# the count; into failed and last.
lines_of() {
  sed '$d' "$work/out" | sort >"$work/failed"
  last=$(sed -n '$p' "$work/out")
}
want_failures() { printf "$1"'\n' $read_only | sort >"$work/want"; }

for doc in README.md velm.1 velm-hole.1; do
  block hole_lines "$doc" 'velm-hole -n ~/gopher'
  block find_line "$doc" 'exit $e'"' sh {} +"

  # Each velm-hole line of the block, on its own.
  n=0
  while IFS= read -r line; do
    n=$((n + 1))
    what="$doc, line $n: $line"
    printf '%s\n' "$line" >"$work/line.sh"
    make_hole
    : >"$work/stamp"
    sleep 1
    run "$work/nothing.sh" "$work/line.sh"
    [ -s "$work/err" ] && fail "$what: standard error: $(cat "$work/err")"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$what: left in TMPDIR: $(ls -A "$work/tmp")"
    case $line in
      *' -n '*)
        # Nothing in the hole changes, not even a time, and each map
        # that would change shows with its diff.
        [ "$status" -eq 0 ] || fail "$what: status $status"
        diff -r "$work/before" "$hole" >/dev/null || fail "$what: the hole's bytes changed: $(diff -r "$work/before" "$hole")"
        [ "$(listing "$work/before")" = "$(listing "$hole")" ] ||
          fail "$what: names, modes or sizes changed:$nl$(listing "$hole")"
        newer=$(find "$work/home" -newer "$work/stamp")
        [ -z "$newer" ] || fail "$what: changed since it started: $newer"
        shows gophermap '%s:\n1c1\n< Welcome\n---\n> iWelcome\tfalse\tnull.invalid\t1\n' "$hole/gophermap" ||
          fail "$what: the map to convert shows:$nl$(cat "$work/shown")"
        shows old/gophermap '%s:\n1c1\n< Old text\n---\n> iOld text\tfalse\tnull.invalid\t1\n' "$hole/old/gophermap" ||
          fail "$what: a read-only map shows:$nl$(cat "$work/shown")"
        shows phlog/gophermap '%s:\n1c1\n< Phlog text\n---\n> iPhlog text\tfalse\tnull.invalid\t1\n' "$hole/phlog/gophermap" ||
          fail "$what: a read-only map shows:$nl$(cat "$work/shown")"
        [ "$(sed -n '$p' "$work/out")" = "to convert: 3, nothing to change: 1, failed: 0, folders not read: 0" ] &&
          [ "$(wc -l <"$work/out")" -eq 16 ] || fail "$what: more than the three diffs and the count:$nl$(cat "$work/out")"
        ;;
      *)
        [ "$status" -eq 1 ] || fail "$what: status $status, not 1"
        lines_of
        want_failures '%s: Unable to open file for writing'
        cmp -s "$work/failed" "$work/want" ||
          fail "$what: printed$nl$(cat "$work/out")${nl}wanted a line each:$nl$(cat "$work/want")"
        [ "$last" = "converted: 1, nothing to change: 1, failed: 2, folders not read: 0" ] ||
          fail "$what: last line \"$last\""
        holds "$hole/gophermap" 'iWelcome\tfalse\tnull.invalid\t1\n%s\n' "$link" ||
          fail "$what: the writable map is not converted: $(cat "$hole/gophermap")"
        unchanged gophermap "$what"
        ;;
    esac
  done <"$hole_lines"
  [ "$n" -ge 2 ] || fail "$doc: fewer than two velm-hole lines: $(cat "$hole_lines")"

  # The plain find line: a line for each map velm could not write, a
  # status other than 0, the map it can converted.
  what="$doc, the find line"
  make_hole
  run "$work/nothing.sh" "$find_line"
  [ "$status" -ne 0 ] || fail "$what: status 0"
  [ -s "$work/err" ] && fail "$what: standard error: $(cat "$work/err")"
  sort "$work/out" >"$work/failed"
  want_failures 'Unable to open file for writing: %s'
  cmp -s "$work/failed" "$work/want" ||
    fail "$what: printed$nl$(cat "$work/out")${nl}wanted a line each:$nl$(cat "$work/want")"
  holds "$hole/gophermap" 'iWelcome\tfalse\tnull.invalid\t1\n%s\n' "$link" ||
    fail "$what: the writable map is not converted: $(cat "$hole/gophermap")"
  unchanged gophermap "$what"
  # Without a failure, status 0.
  make_hole
  chmod 644 $read_only
  saved=$read_only
  read_only=
  run "$work/nothing.sh" "$find_line"
  [ "$status" -eq 0 ] && [ ! -s "$work/out" ] || fail "$what, nothing failing: status $status, printed: $(cat "$work/out" "$work/err")"
  read_only=$saved
  # A folder that find cannot read: a status other than 0. Root reads
  # any folder, so only a user without root tries it.
  if [ "$(id -u)" -ne 0 ]; then
    make_hole
    mkdir -m 0 "$hole/private"
    run "$work/nothing.sh" "$find_line"
    chmod 755 "$hole/private"
    [ "$status" -ne 0 ] && grep -q private "$work/err" ||
      fail "$what, a folder find cannot read: status $status, said: $(cat "$work/err")"
  fi

  [ "$doc" = velm-hole.1 ] && continue
  block iconv_line "$doc" 'iconv -f ISO-8859-1'
  # The iconv line, in the map's folder: Latin-1 in, UTF-8 out, the same
  # file; and with an iconv that fails half-way, the map as it was.
  what="$doc, iconv line"
  rm -rf "$work/map"
  mkdir "$work/map"
  printf 'caf\351 cr\350me\n' >"$work/map/gophermap"
  inode=$(ls -i "$work/map/gophermap" | awk '{ print $1 }')
  (cd "$work/map" && sh "$iconv_line") || fail "$what: status $?"
  holds "$work/map/gophermap" 'caf\303\251 cr\303\250me\n' || fail "$what: the map holds $(od -c "$work/map/gophermap")"
  [ "$(ls -i "$work/map/gophermap" | awk '{ print $1 }')" = "$inode" ] || fail "$what: the map is another file now"
  [ "$(ls "$work/map")" = gophermap ] || fail "$what: left $(ls "$work/map")"
  printf '#!/bin/sh\nprintf "caf"\nexit 1\n' >"$work/fake/iconv"
  chmod +x "$work/fake/iconv"
  printf 'caf\351\n' >"$work/map/gophermap"
  if (cd "$work/map" && PATH=$work/fake:$PATH sh "$iconv_line") 2>/dev/null; then
    fail "$what: status 0 after iconv failed"
  fi
  holds "$work/map/gophermap" 'caf\351\n' || fail "$what: after iconv failed, the map holds $(od -c "$work/map/gophermap")"
done

[ "$failures" -eq 0 ] || exit 1
echo "the commands of README.md, velm.1 and velm-hole.1 for a whole hole, and the iconv line, as printed: all hold"
