#!/bin/sh
# velm-hole, installed with velm into a folder of the test's own, over a
# hole with nested folders, spaces and a newline in names, a read-only
# map, an immutable one, maps converted before, a symlinked map, hard
# links, a Latin-1 map and a folder that cannot be read: its lines, its
# count and status, and every file's bytes, mode and times after it;
# the dry run, also when a signal ends it, leaves the hole as it was and
# TMPDIR empty; -j 4 gives what -j 1 gives. Under dash, bash and yash
# in their POSIX modes and posh, those of them that are here, each also
# as the "sh" that velm-hole starts.
#
#   velm_hole_test.sh BUILD SOURCE AS    AS: self, or other (uid 65534, run by root)
#
# VELM_TEST_BINARY, when set, is the velm installed beside velm-hole.
# 77 skips the test, saying why.
set -u
build=$1
source=$2
as=$3

work=${TMPDIR:-/tmp}
work=${work%/}/velm-hole-test.$$
mkdir -m 755 "$work" || { echo "cannot make a folder $work"; exit 1; }
# The folders that cannot be read, and the immutable map, undone first.
trap 'chattr -R -i "$work" 2>/dev/null; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
skipped() { echo "skipped: $*"; }
nl='
'

DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null || { echo "cmake --install failed"; exit 1; }
bin=$work/root/usr/bin
[ -x "$bin/velm-hole" ] || { echo "velm-hole not installed beside velm"; exit 1; }
if [ -n "${VELM_TEST_BINARY:-}" ]; then
  cp "$VELM_TEST_BINARY" "$bin/velm" || exit 1
fi
chmod -R a+rX "$work/root"

run_as=
if [ "$as" = other ]; then
  [ "$(id -u)" -eq 0 ] || { echo "only root can run velm-hole as another user"; exit 77; }
  command -v setpriv >/dev/null 2>&1 || { echo "no setpriv to run velm-hole as uid 65534"; exit 77; }
  run_as="setpriv --reuid=65534 --regid=65534 --clear-groups --"
  if ! $run_as sh -c 'test -x "$1/velm-hole" && cd "$2"' sh "$bin" "$work"; then
    echo "uid 65534 cannot reach the test's folder $work (under TMPDIR, else /tmp)"
    exit 77
  fi
fi
if [ -n "$run_as" ] || [ "$(id -u)" -ne 0 ]; then user=plain; else user=root; fi

info() { printf 'i%s\tfalse\tnull.invalid\t1\n' "$1"; }
link=$(printf '1Phlog\t/phlog\texample.org\t70')
odd="odd${nl}name"

# The hole afresh under $1, owned by the user velm-hole runs as.
# Whether chattr +i holds on this file system is found once.
immutable=unknown
make_hole() {
  h=$1
  if [ -e "$h" ]; then
    chattr -R -i "$h" 2>/dev/null
    chmod -R u+rwx "$h"
    rm -rf "$h"
  fi
  mkdir -p "$h/with space/deep/er" "$h/done" "$h/read only" "$h/ro done" "$h/immutable" \
    "$h/linked" "$h/hard" "$h/latin1" "$h/private" "$h/$odd" "$h/not maps"
  printf 'Welcome\n%s\n' "$link" >"$h/gophermap"
  printf 'Deep\ttext\r\n' >"$h/with space/deep/er/gophermap"
  printf 'Spaced\n' >"$h/with space/gophermap"
  { info Built; printf '%s\n' "$link"; } >"$h/done/gophermap"
  printf 'Read only\n' >"$h/read only/gophermap"
  info 'Read only, built' >"$h/ro done/gophermap"
  printf 'Immutable\n' >"$h/immutable/gophermap"
  ln -s "../with space/gophermap" "$h/linked/gophermap"
  ln "$h/gophermap" "$h/hard/gophermap"
  printf 'caf\351 cr\350me\n' >"$h/latin1/gophermap"
  printf 'Private\n' >"$h/private/gophermap"
  printf 'Odd\n' >"$h/$odd/gophermap"
  printf 'not a map\n' >"$h/not maps/notes.txt"
  ln -s nowhere "$h/not maps/gophermap"
  mkdir "$h/not maps/sub"
  ln -s . "$h/not maps/sub/gophermap"
  [ -n "$run_as" ] && chown -R 65534:65534 "$h"
  chmod 444 "$h/read only/gophermap" "$h/ro done/gophermap" "$h/$odd/gophermap"
  chmod 0 "$h/private"
  if chattr +i "$h/immutable/gophermap" 2>"$work/chattr.err"; then
    immutable=yes
  else
    immutable=no
    rm -rf "$h/immutable"
  fi
}

# Every file, folder and link under $1, a line each: its path, then
# TAB, mode and size (or kind), TAB, inode, modification and change
# times, TAB, checksum of its bytes; read as root or as the test's user.
snapshot() {
  (cd "$1" && find . ! -name . -print | LC_ALL=C sort | while IFS= read -r f; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then
      printf '%s\t%s\t%s\t%s\n' "$f" "$(stat -c '%a %s' "$f")" "$(stat -c '%i %.9Y %.9Z' "$f")" "$(cksum <"$f")"
    else
      printf '%s\t%s\t%s\t-\n' "$f" "$(stat -c '%a %F' "$f")" "$(stat -c '%i %.9Z' "$f")"
    fi
  done) 2>/dev/null
}
# The same without inodes and times, for two holes made alike.
shape() { snapshot "$1" | awk -F '\t' '{ print $1 "\t" $2 "\t" $4 }'; }

# velm-hole with its arguments, under shell $shell (dash or bash in its
# POSIX mode, also as the sh it starts), HOME the test's, TMPDIR a folder
# of its own; into out, err and status.
shell_bin=$work/shell
mkdir -p "$shell_bin" "$work/tmp"
chmod 777 "$work/tmp"
hole_run() {
  HOME=$work PATH=$shell_bin:$PATH TMPDIR=$work/tmp \
    $run_as $shell "$bin/velm-hole" "$@" >"$work/out" 2>"$work/err"
  status=$?
}

holds() {
  file=$1
  shift
  # shellcheck disable=SC2059 # the format is the content
  printf "$@" >"$work/want"
  cmp -s "$file" "$work/want"
}
tmp_empty() {
  [ -z "$(ls -A "$work/tmp")" ] || fail "$1: left in TMPDIR: $(ls -A "$work/tmp")"
}

# What a dry run prints for a map: its line, then diff's.
diff_of() { printf '%s:\n1c1\n< %s\n---\n> %s\n' "$1" "$2" "$(info "$2")"; }

shells=
for name in dash bash yash posh; do
  command -v "$name" >/dev/null 2>&1 && shells="$shells $name"
done
[ -n "$shells" ] || { echo "neither dash nor bash here"; exit 77; }
[ "$immutable" = unknown ] && make_hole "$work/probe"
[ "$immutable" = no ] && skipped "the immutable map: chattr +i does not hold under $work: $(cat "$work/chattr.err")"
[ "$user" = root ] && skipped "the folder that cannot be read: root reads any folder (the test as uid 65534 has it)"

for name in $shells; do
  rm -f "$shell_bin/sh"
  ln -s "$(command -v "$name")" "$shell_bin/sh"
  case $name in
    dash) shell=dash ;;
    bash) shell="bash --posix" ;;
    yash) shell="yash -o posix" ;;
    posh) shell=posh ;;
  esac
  hole=$work/gopher

  # The dry run: the lines of every map to convert, in the order found,
  # and the hole as it was.
  what="$name, as $user, -n"
  make_hole "$hole"
  snapshot "$hole" >"$work/before"
  sleep 1
  hole_run -n "$hole"
  snapshot "$hole" >"$work/after"
  cmp -s "$work/before" "$work/after" || fail "$what: the hole changed:$nl$(diff "$work/before" "$work/after")"
  tmp_empty "$what"
  [ -s "$work/err" ] && fail "$what: standard error: $(cat "$work/err")"
  for m in "gophermap Welcome" "with space/gophermap Spaced" "read only/gophermap Read only" \
    "immutable/gophermap Immutable"; do
    map=${m%% [A-Z]*}
    text=${m#"$map "}
    [ "$map" = immutable/gophermap ] && [ "$immutable" = no ] && continue
    diff_of "$hole/$map" "$text" >"$work/shown"
    grep -qxF "$hole/$map:" "$work/out" && awk -v h="$hole/$map:" '$0 == h { p = 1 } p && n < 5 { print; n++ }' \
      "$work/out" | cmp -s - "$work/shown" || fail "$what: $map: not shown as$nl$(cat "$work/shown")${nl}in$nl$(cat "$work/out")"
  done
  grep -qxF "$hole/odd\\nname/gophermap:" "$work/out" || fail "$what: the map with a newline in its path: not on a line of its own"
  grep -qxF "$hole/latin1/gophermap: warning: not UTF-8: see \"Text that is not UTF-8\" in velm(1) or the README for the iconv step" \
    "$work/out" || fail "$what: no warning for the Latin-1 map"
  if [ "$user" = root ]; then
    counts="to convert: 10, nothing to change: 2, failed: 0, folders not read: 0"
    want_status=0
  else
    counts="to convert: 9, nothing to change: 2, failed: 0, folders not read: 1"
    want_status=1
    grep -qxF "$hole/private: Unable to read folder" "$work/out" || fail "$what: the folder that cannot be read is not named"
  fi
  [ "$immutable" = no ] && counts=$(echo "$counts" | awk '{ sub(/[0-9]+/, $3 - 1); print }')
  [ "$(tail -n 1 "$work/out")" = "$counts" ] || fail "$what: last line \"$(tail -n 1 "$work/out")\", not \"$counts\""
  [ "$status" -eq "$want_status" ] || fail "$what: status $status, not $want_status"

  # The run: what it converts, what fails, and every file as it should be.
  what="$name, as $user"
  cp "$work/before" "$work/dry"
  hole_run "$hole"
  tmp_empty "$what"
  [ -s "$work/err" ] && fail "$what: standard error: $(cat "$work/err")"
  grep -v ': warning: ' "$work/out" | sed '$d' >"$work/lines"
  : >"$work/want"
  [ "$immutable" = yes ] && echo "$hole/immutable/gophermap: Unable to open file for writing" >>"$work/want"
  if [ "$user" = root ]; then
    converted=7
    unread=0
  else
    converted=4
    unread=1
    printf '%s\n' "$hole/read only/gophermap: Unable to open file for writing" \
      "$hole/private: Unable to read folder" "$hole/odd\\nname/gophermap: Unable to open file for writing" >>"$work/want"
  fi
  sort "$work/lines" >"$work/got"
  sort "$work/want" >"$work/want.sorted"
  cmp -s "$work/got" "$work/want.sorted" || fail "$what: printed$nl$(cat "$work/out")${nl}wanted these lines:$nl$(cat "$work/want")"
  failed=$(grep -c . "$work/want")
  [ "$user" = plain ] && failed=$((failed - 1))
  counts="converted: $converted, nothing to change: 4, failed: $failed, folders not read: $unread"
  [ "$(tail -n 1 "$work/out")" = "$counts" ] || fail "$what: last line \"$(tail -n 1 "$work/out")\", not \"$counts\""
  want_status=0
  [ $((failed + unread)) -gt 0 ] && want_status=1
  [ "$status" -eq "$want_status" ] || fail "$what: status $status, not $want_status"
  chmod 755 "$hole/private"
  # Bytes of every map.
  holds "$hole/gophermap" '%s\n%s\n' "$(info Welcome)" "$link" || fail "$what: gophermap holds $(cat "$hole/gophermap")"
  holds "$hole/with space/gophermap" '%s' "$(info Spaced)$nl" || fail "$what: with space/gophermap"
  holds "$hole/with space/deep/er/gophermap" '%s' "$(info 'Deep    text')$nl" || fail "$what: the nested map holds $(od -c "$hole/with space/deep/er/gophermap")"
  holds "$hole/latin1/gophermap" 'icaf\351 cr\350me\tfalse\tnull.invalid\t1\n' || fail "$what: the Latin-1 map's bytes were not kept"
  holds "$hole/done/gophermap" '%s\n%s\n' "$(info Built)" "$link" || fail "$what: the converted map changed"
  holds "$hole/not maps/notes.txt" 'not a map\n' || fail "$what: a file that is no map changed"
  [ -L "$hole/linked/gophermap" ] || fail "$what: the symlinked map is no longer a link"
  [ "$hole/hard/gophermap" -ef "$hole/gophermap" ] || fail "$what: the hard link is broken"
  if [ "$user" = root ]; then
    holds "$hole/read only/gophermap" '%s' "$(info 'Read only')$nl" || fail "$what: root did not convert the read-only map"
    holds "$hole/private/gophermap" '%s' "$(info Private)$nl" || fail "$what: root did not convert the map of the private folder"
  else
    holds "$hole/read only/gophermap" 'Read only\n' || fail "$what: the read-only map changed"
    holds "$hole/private/gophermap" 'Private\n' || fail "$what: the map of the folder not read changed"
  fi
  [ "$immutable" = yes ] && { holds "$hole/immutable/gophermap" 'Immutable\n' || fail "$what: the immutable map changed"; }
  # Modes of all, and times of what was left as it was.
  chmod 0 "$hole/private"
  snapshot "$hole" >"$work/after"
  modes='{ split($2, m, " "); print $1 "\t" m[1] }'
  awk -F '\t' "$modes" "$work/before" >"$work/modes.before"
  awk -F '\t' "$modes" "$work/after" >"$work/modes.after"
  cmp -s "$work/modes.before" "$work/modes.after" || fail "$what: modes changed:$nl$(diff "$work/modes.before" "$work/modes.after")"
  for kept in "./done/gophermap" "./ro done/gophermap" "./not maps/notes.txt"; do
    tab=$(printf '\t')
    [ "$(grep -F "$kept$tab" "$work/before")" = "$(grep -F "$kept$tab" "$work/after")" ] ||
      fail "$what: $kept changed: $(grep -F "$kept$tab" "$work/before") / $(grep -F "$kept$tab" "$work/after")"
  done

  # Again over the hole as it is now: nothing converted, the same
  # failures; over a hole with nothing left to convert, status 0 even
  # where velm may not write.
  what="$name, as $user, again"
  hole_run "$hole"
  counts="converted: 0, nothing to change: $((converted + 4)), failed: $failed, folders not read: $unread"
  [ "$(tail -n 1 "$work/out")" = "$counts" ] && [ "$status" -eq "$want_status" ] ||
    fail "$what: status $status, last line \"$(tail -n 1 "$work/out")\", not \"$counts\""
  hole_run "$hole/done" "$hole/ro done" "$hole/linked"
  [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "converted: 0, nothing to change: 3, failed: 0, folders not read: 0" ] ||
    fail "$what: over maps converted before: status $status, printed $(cat "$work/out")"

  # -j 4 over a hole made like another that -j 1 converts: the same
  # lines, status and hole.
  what="$name, as $user, -j 4"
  for j in 1 4; do
    make_hole "$work/j$j"
    hole_run -j "$j" "$work/j$j"
    sed "s|$work/j$j|HOLE|g" "$work/out" >"$work/out.j$j"
    echo "$status" >>"$work/out.j$j"
    chmod 755 "$work/j$j/private"
    shape "$work/j$j" >"$work/shape.j$j"
  done
  cmp -s "$work/out.j1" "$work/out.j4" || fail "$what: printed otherwise than -j 1:$nl$(diff "$work/out.j1" "$work/out.j4")"
  cmp -s "$work/shape.j1" "$work/shape.j4" || fail "$what: another hole than -j 1:$nl$(diff "$work/shape.j1" "$work/shape.j4")"
  tmp_empty "$what"

  # A dry run ended by a signal: the hole as it was, TMPDIR empty. A
  # velm that takes its time lets the signal come mid-run.
  mkdir -p "$work/slow"
  printf '#!/bin/sh\nsleep 0.2\nexec "%s" "$@"\n' "$bin/velm" >"$work/slow/velm"
  cp "$bin/velm-hole" "$work/slow/velm-hole"
  chmod 755 "$work/slow" "$work/slow/velm" "$work/slow/velm-hole"
  for sig in INT TERM HUP; do
    what="$name, as $user, -n ended by SIG$sig"
    make_hole "$hole"
    snapshot "$hole" >"$work/before"
    HOME=$work PATH=$shell_bin:$PATH TMPDIR=$work/tmp \
      env --default-signal=INT,TERM,HUP $run_as $shell "$work/slow/velm-hole" -n -j 2 "$hole" >"$work/out" 2>&1 &
    pid=$!
    sleep 1
    [ -n "$(ls -A "$work/tmp")" ] || fail "$what: nothing under TMPDIR while it ran"
    kill -s "$sig" "$pid"
    wait "$pid"
    status=$?
    [ "$status" -gt 128 ] || fail "$what: status $status, printed $(cat "$work/out")"
    sleep 0.5
    tmp_empty "$what"
    snapshot "$hole" >"$work/after"
    cmp -s "$work/before" "$work/after" || fail "$what: the hole changed:$nl$(diff "$work/before" "$work/after")"
  done

  # Usage errors: status 2 and the usage line on standard error.
  for args in "-x" "-j" "-j 0" "-j x" "-name" ". -n"; do
    # shellcheck disable=SC2086 # the arguments are words
    hole_run $args
    [ "$status" -eq 2 ] && [ ! -s "$work/out" ] &&
      grep -qxF 'usage: velm-hole [-d] [-n] [-j N] [-name NAME] [DIR...]' "$work/err" ||
      fail "$name: velm-hole $args: status $status, printed $(cat "$work/out" "$work/err")"
  done

  # The velm beside velm-hole before the one on PATH, which says so if
  # it is run; without one beside it, the one on PATH; with neither, a
  # line and status 1.
  what="$name, as $user, which velm"
  rm -rf "$work/alone" "$work/fakes" "$work/one"
  mkdir -p "$work/alone" "$work/fakes" "$work/one"
  printf '#!/bin/sh\nprintf "the velm on PATH"\nexit 1\n' >"$work/fakes/velm"
  cp "$bin/velm-hole" "$work/alone/velm-hole"
  chmod -R a+rX "$work/alone" "$work/fakes"
  chmod 755 "$work/fakes/velm"
  printf 'One\n' >"$work/one/gophermap"
  [ -n "$run_as" ] && chown -R 65534:65534 "$work/one"
  for case in beside path neither; do
    case $case in
      beside) hole=$bin/velm-hole p=$work/fakes:$PATH want="converted: 1, nothing to change: 0, failed: 0, folders not read: 0" ;;
      path) hole=$work/alone/velm-hole p=$work/fakes:$PATH want="$work/one/gophermap: the velm on PATH${nl}converted: 0, nothing to change: 0, failed: 1, folders not read: 0" ;;
      neither) hole=$work/alone/velm-hole p=$shell_bin:/usr/bin:/bin want= ;;
    esac
    printf 'One\n' >"$work/one/gophermap"
    HOME=$work PATH=$shell_bin:$p TMPDIR=$work/tmp $run_as $shell "$hole" "$work/one" >"$work/out" 2>"$work/err"
    status=$?
    case $case in
      neither)
        if PATH=/usr/bin:/bin command -v velm >/dev/null; then
          skipped "velm-hole without a velm: this system has one in /usr/bin or /bin"
          continue
        fi
        [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && grep -q "^velm-hole: no velm beside" "$work/err" ||
          fail "$what, $case: status $status, printed $(cat "$work/out" "$work/err")" ;;
      *)
        [ "$(cat "$work/out")" = "$want" ] || fail "$what, $case: status $status, printed $(cat "$work/out" "$work/err")" ;;
    esac
  done
  hole=$work/gopher

  # -d and -name: text again, and only the maps of that name.
  what="$name, as $user, -d -name"
  rm -rf "$work/back"
  mkdir -p "$work/back/a"
  info Back >"$work/back/a/menu"
  info Other >"$work/back/gophermap"
  [ -n "$run_as" ] && chown -R 65534:65534 "$work/back"
  hole_run -d -name menu "$work/back"
  [ "$status" -eq 0 ] && holds "$work/back/a/menu" 'Back\n' && holds "$work/back/gophermap" '%s\n' "$(info Other)" &&
    [ "$(cat "$work/out")" = "converted: 1, nothing to change: 0, failed: 0, folders not read: 0" ] ||
    fail "$what: status $status, printed $(cat "$work/out")"
done

[ "$failures" -eq 0 ] || exit 1
case $user$run_as in
  root) label=root ;;
  plain) label="a user without root" ;;
  *) label="uid 65534" ;;
esac
echo "velm-hole as installed, as $label, under${shells}: all hold"
