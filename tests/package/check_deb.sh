#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it with dpkg's own
# tools: its name and control fields, that it depends on the package of every
# shared library the program links, that it holds the program and its
# documentation and nothing else, and that the program taken out of it runs.
#
#   check_deb.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
# No early exits from a reader in the pipes below (grep -q, head): with
# pipefail the writer's SIGPIPE would end the script without a word.
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
version=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb=$tmp/out/vantle_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/out")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vantle ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = web ] || fail "Section: $(field Section)"
[ "$(field Homepage)" = https://www.vantle.dev/ ] || fail "Homepage: $(field Homepage)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Depends as one alternative group a line.
depends=$(field Depends | tr ',' '\n' | sed 's/([^)]*)//g; s/^ *//; s/ *$//')
has_dep() { grep -qxF -- "$1" <<<"$depends"; }
for want in "firefox-esr | firefox" procps debianutils; do
  has_dep "$want" || fail "Depends lacks \"$want\": $(field Depends)"
done
# The package of each library the program needs, as dpkg knows it.
for lib in $(readelf -d "$build/vantle" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  path=$(ldconfig -p | awk -v lib="$lib" '!found && $1 == lib && /x86-64|64bit/ { print $NF; found = 1 }')
  [ -n "$path" ] || fail "cannot find $lib"
  owner=""
  for p in "$path" "$(realpath "$path")" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg -S "$p" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $lib ($path)"
  tr '|' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//' | grep -xF -- "$owner" >/dev/null || fail "Depends lacks $owner, for $lib: $(field Depends)"
done

# The files, and the same from a plain `cmake --install`: an install rule
# outside the program's component would show up there.
want_files=$'./usr/bin/vantle\n./usr/share/doc/vantle/copyright\n./usr/share/man/man1/vantle.1.gz'
files=$(dpkg-deb --contents "$deb" | awk '{ print $NF }' | grep -v '/$' | sort)
[ "$files" = "$want_files" ] || fail "package files:"$'\n'"$files"
cmake --install "$build" --prefix "$tmp/plain/usr" >/dev/null
plain=$(cd "$tmp/plain" && find . -type f -o -type l | sort)
[ "$plain" = "$want_files" ] || fail "cmake --install files:"$'\n'"$plain"

dpkg-deb --extract "$deb" "$tmp/root"
zcat "$tmp/root/usr/share/man/man1/vantle.1.gz" | cmp -s - "$source_dir/docs/vantle.1" ||
  fail "the packaged man page is not docs/vantle.1"

# The program out of the package, in an empty home of its own.
run() {
  mkdir -p "$tmp/home"
  set +e
  (cd "$tmp/home" && env -u XDG_CONFIG_HOME HOME="$tmp/home" "$tmp/root/usr/bin/vantle" "$@" \
    >"$tmp/stdout" 2>"$tmp/stderr")
  status=$?
  set -e
}
run --version
[ "$status" = 0 ] || fail "--version exited $status: $(cat "$tmp/stderr")"
[ "$(cat "$tmp/stderr")" = "$version" ] || fail "--version printed: $(cat "$tmp/stderr")"
[ ! -s "$tmp/stdout" ] || fail "--version wrote to standard output"
[ -f "$tmp/home/.config/vantle/config.toml" ] || fail "--version wrote no config.toml"

run --help
[ "$status" = 2 ] || fail "--help exited $status"
"$build/vantle" --help 2>"$tmp/want_help" || true
cmp -s "$tmp/stderr" "$tmp/want_help" || fail "--help of the package differs from the build's"
grep -q -- "--http-server-mode" "$tmp/stderr" || fail "--help lists no flags: $(cat "$tmp/stderr")"
echo "ok: $(basename "$deb")"
