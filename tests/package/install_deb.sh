#!/usr/bin/env bash
# Builds the Debian package with scripts/package, installs it into this
# machine with dpkg -i, uses what it installed the way a user would (from
# PATH, a stock tclsh8.6 and /usr/bin/python3 with no search paths set, man,
# find_package from /usr), then removes it with dpkg -r and checks that
# nothing of it is left. The package is removed on every way out, a failed
# check included.
#
#   install_deb.sh SOURCE_DIR WORK_DIR [SANITIZERS]
#
# Exits 0 when every check passed, 1 when one failed, 77 (skipped, with the
# reason) when the machine cannot take the package for a test: not root, no
# dpkg, or a copy of it (or of one of its files) in place already; and in a
# sanitizer build (SANITIZERS given), whose run would repeat the normal
# build's: the package is built without sanitizers either way.
set -uo pipefail
source_dir=$1
work=$2
sanitizers=${3:-}
skipped=77
package=qorsocketapi

skip() { echo "SKIP: $*"; exit "$skipped"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The package's state in dpkg's database: not-installed when dpkg has none of it.
package_state() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) || state=not-installed
  echo "${state:-not-installed}"
}

[ -z "$sanitizers" ] || skip "the package is built without sanitizers: the normal build's run installs it"
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is not installed"
state=$(package_state)
[ "$state" = not-installed ] || skip "$package is on this machine already ($state, version" \
  "$(dpkg-query -W -f='${Version}' "$package")): remove it with dpkg -r $package to run this test"

rm -rf "$work"
mkdir -p "$work"
# Every step is bounded, all of them together within the test's time-out,
# so that the cleanup below always runs: the build (a Release build of the
# products only, at most 4 jobs) within 600 s.
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
if ! deb=$(PACKAGE_BUILD_DIR="$work/build" PACKAGE_JOBS=$jobs timeout 600 "$source_dir/scripts/package" | tail -n 1) ||
   [ ! -f "$deb" ]; then
  echo "FAIL: scripts/package made no package"
  exit 1
fi
echo "package: $deb"
short_version=$(dpkg-deb -f "$deb" Version)
short_version=${short_version%.*}  # 1.0 of 1.0.0

# What the package holds, as absolute paths: its files (and links) and its folders.
dpkg-deb -c "$deb" | awk '{ path = $6; sub(/^\./, "", path); sub(/\/$/, "", path);
                            if (path != "") print substr($1, 1, 1), path }' >"$work/contents"
files=() folders=()
while read -r type path; do
  if [ "$type" = d ]; then folders+=("$path"); else files+=("$path"); fi
done <"$work/contents"
[ ${#files[@]} -gt 0 ] || { echo "FAIL: $deb holds no file"; exit 1; }
for path in "${files[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] && skip "$path is on this machine already, from no package of dpkg's" \
    "(cmake --install into /usr?): move it away to run this test"
done
# The byte code of the Python module, which its import below writes and the
# package's prerm removes; the cleanup removes it too when prerm did not.
python_cache=/usr/lib/python3/dist-packages/__pycache__
byte_code_before=$(compgen -G "$python_cache/ulvo_client.*")
# The folders the package brings: dpkg -r must take these away again.
new_folders=()
for path in "${folders[@]}"; do
  [ -d "$path" ] || new_folders+=("$path")
done

host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  if [ "$(package_state)" != not-installed ]; then
    echo "cleanup: removing $package"
    timeout 120 dpkg --purge "$package" >/dev/null || echo "cleanup: dpkg --purge $package failed: remove it by hand"
  fi
  [ -n "$byte_code_before" ] || rm -f "$python_cache"/ulvo_client.*
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! timeout 120 dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1; then
  cat "$work/dpkg-install.log"
  fail "dpkg -i $deb"
  exit 1
fi
pass "dpkg -i"

# Nothing of the caller's environment that would find the package for it.
plain=(env -u TCLLIBPATH -u PYTHONPATH -u PYTHONHOME -u PYTHONDONTWRITEBYTECODE -u LD_LIBRARY_PATH PATH=/usr/bin:/bin)
libdir=$(dirname "$(printf '%s\n' "${files[@]}" | grep '/libqorsocketapi\.so\.1$')")

# The Tcl packages, from a stock tclsh's own auto_path.
tcl_out=$(cd / && echo 'package require qorsocketapi; puts ok' | "${plain[@]}" tclsh8.6 2>&1)
[ "$tcl_out" = ok ] && pass "package require qorsocketapi" || fail "package require qorsocketapi printed: $tcl_out"
loaded=$(cd / && "${plain[@]}" tclsh8.6 <<'EOF' 2>&1
package require qorsocketapi
foreach entry [info loaded] {
    if {[lindex $entry 1] eq "Qorsocketapi"} { puts [lindex $entry 0] }
}
EOF
)
[ "$loaded" = "$libdir/libqorsocketapi.so.1" ] && pass "the package loads $loaded" ||
  fail "the Tcl package loaded '$loaded', not $libdir/libqorsocketapi.so.1"
client_out=$(cd / && echo 'puts [package require qorsocketapi::client]' | "${plain[@]}" tclsh8.6 2>&1)
[ "$client_out" = 1.0 ] && pass "package require qorsocketapi::client" ||
  fail "package require qorsocketapi::client printed: $client_out"

# The programs, from PATH: --version where they take it yet, else --help.
for program in ulvo-host ulvo-client; do
  found=$("${plain[@]}" sh -c "command -v $program")
  [ "$found" = "/usr/bin/$program" ] || fail "$program on PATH is '$found', not /usr/bin/$program"
  if out=$("${plain[@]}" "$program" --version 2>&1); then
    [[ $out == *"$program"*"$short_version"* ]] && pass "$program --version: $out" ||
      fail "$program --version printed no '$program ... $short_version': $out"
  elif "${plain[@]}" "$program" --help >/dev/null 2>&1; then
    pass "$program --help (it takes no --version yet: $out)"
  else
    fail "$program --help from PATH failed"
  fi
done

# The installed host serves, the installed client runs a command in it.
cat >"$work/greet.tcl" <<'EOF'
proc greet {} { qorsocketapi::result str greeting hello }
EOF
exec 3< <(cd / && exec "${plain[@]}" timeout 60 ulvo-host --port 0 "$work/greet.tcl" 2>"$work/host.err")
host_pid=$!
listening=""
IFS= read -r -t 20 -u 3 listening
port=${listening##*:}
if [[ $listening == "listening on 127.0.0.1:"* && $port =~ ^[0-9]+$ ]]; then
  reply=$(cd / && "${plain[@]}" timeout 30 ulvo-client --port "$port" --timeout 10 greet 2>&1)
  # The element, then (in a session) the script's value, which qorsocketapi::result returns.
  [ "$reply" = $'greeting (str) = hello\nhello' ] && pass "ulvo-client ran greet in ulvo-host" ||
    fail "ulvo-client greet printed: $reply"
else
  fail "ulvo-host printed '$listening', not its port: $(head -c 2000 "$work/host.err")"
fi
kill -TERM "$host_pid" 2>/dev/null
wait "$host_pid" 2>/dev/null  # bounded by the host's timeout
host_pid=""
exec 3<&-

# The Python module, from /usr/bin/python3's own path; as root its first
# import writes byte code beside it, which the package's prerm removes.
module=$(cd / && "${plain[@]}" /usr/bin/python3 -c 'import ulvo_client; print(ulvo_client.__file__)' 2>&1)
[ "$module" = /usr/lib/python3/dist-packages/ulvo_client.py ] && pass "import ulvo_client: $module" ||
  fail "import ulvo_client gave: $module"

# The CMake package from /usr, found with no prefix path: a host, and a
# client whose CMakeLists.txt is the one docs/cli.md shows.
client_source="$work/client-project"
mkdir -p "$client_source"
python3 - "$source_dir/docs/cli.md" "$client_source/CMakeLists.txt" <<'PY'
import sys
page = open(sys.argv[1]).read()
opening = "<!-- doc-test: client-project -->\n```cmake\n"
start = page.index(opening) + len(opening)
open(sys.argv[2], "w").write(page[start:page.index("\n```", start) + 1])
PY
cp "$source_dir/tests/embed/client-project/main.cpp" "$client_source/"
for project in "$source_dir/examples/embed" "$client_source"; do
  build="$work/$(basename "$project")-build"
  if (cd / && "${plain[@]}" timeout 120 cmake -S "$project" -B "$build" -DCMAKE_CXX_FLAGS=-Werror &&
      "${plain[@]}" timeout 120 cmake --build "$build") >"$build.log" 2>&1; then
    pass "built $project against the installed package"
  else
    tail -n 30 "$build.log"
    fail "building $project against the installed package"
  fi
done

# The manual pages, where man-db is installed and dpkg installs manual pages.
if ! command -v man >/dev/null; then
  echo "note: man is not installed: the manual pages were not looked up"
elif grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  echo "note: dpkg is set to leave out /usr/share/man here: the manual pages were not looked up"
else
  for page in "1 ulvo-host" "1 ulvo-client" "n qorsocketapi"; do
    read -r section name <<<"$page"
    where=$("${plain[@]}" man -w "$section" "$name" 2>&1)
    [ "$where" = "/usr/share/man/man$section/$name.$section.gz" ] && pass "man -w $section $name: $where" ||
      fail "man -w $section $name gave: $where"
  done
fi

# Removal leaves nothing of the package behind.
if timeout 120 dpkg -r "$package" >"$work/dpkg-remove.log" 2>&1; then
  pass "dpkg -r"
else
  cat "$work/dpkg-remove.log"
  fail "dpkg -r $package"
fi
dpkg -L "$package" >/dev/null 2>&1 && fail "dpkg -L $package still lists the package after dpkg -r"
[ "$(package_state)" = not-installed ] || fail "dpkg still has $package as $(package_state) after dpkg -r"
for path in "${files[@]}" "${new_folders[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after dpkg -r"
done
left=$(compgen -G "$python_cache/ulvo_client.*")
[ "$left" = "$byte_code_before" ] || fail "the Python module's byte code is left after dpkg -r: $left"

echo "$failures checks failed"
[ "$failures" -eq 0 ]
