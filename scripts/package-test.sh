#!/usr/bin/env bash
# Checks the installation and the Debian package of marn-sftp: the manual
# page renders without warnings, the README's install recipe builds (tests
# included), the static copy needs no libraries and no name services,
# `cmake --install` puts the commands, the page, the licence and the
# changelog where they belong, and `cpack -G DEB` makes a package with the
# right fields and files that lintian finds no error in. As root it also
# installs the package, drives the OpenSSH sftp client against both
# installed commands, reads the installed page with man, and removes the
# package again, also when a check fails.
#
# Usage: scripts/package-test.sh [build-dir]   (default: build-package)
# Prints one PASS, FAIL or SKIP line per check; exits non-zero on any FAIL.
set -uo pipefail

cd "$(dirname "$0")/.."
repo="$PWD"
build_dir="${1:-build-package}"
page_source="$repo/doc/marn-sftp.8"
command_path=/usr/libexec/marn-sftp
static_path=/usr/libexec/marn-sftp-static
page_path=/usr/share/man/man8/marn-sftp.8.gz

passed=0
failed=0
skipped=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
skip() { echo "SKIP $1: $2"; skipped=$((skipped + 1)); }

finish() {
  echo "package-test: $passed passed, $failed failed, $skipped skipped"
  exit $((failed > 0))
}

# True while dpkg knows the package in any state but "not installed".
package_present() {
  local status
  status="$(dpkg-query -W -f='${Status}' marn-sftp 2>/dev/null)"
  [ -n "$status" ] && [[ "$status" != *not-installed ]]
}

work="$(mktemp -d)"
installed_by_us=0
cleanup() {
  if [ "$installed_by_us" -eq 1 ]; then
    dpkg --purge marn-sftp >/dev/null 2>&1 || echo "warning: could not purge marn-sftp" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# An interrupted run still removes what it installed.
trap 'exit 130' INT
trap 'exit 143' TERM

# --- What the checks need ---------------------------------------------------
if ! "$repo/scripts/install-packages.sh" cmake ninja-build g++ libgtest-dev libseccomp-dev dpkg-dev file gzip \
     man-db groff-base openssh-client lintian binutils >/dev/null; then
  fail "installing the packages the checks need" "apt-get failed"
  finish
fi

# --- The manual page source --------------------------------------------------
# man-db and groff report macro misuse and unknown requests on standard
# error; a clean page prints nothing there.
warnings="$( { MANWIDTH=80 man --warnings -E UTF-8 -l "$page_source" >/dev/null; } 2>&1;
             groff -man -ww -z "$page_source" 2>&1)"
if [ -z "$warnings" ]; then
  pass "manual page renders without warnings"
else
  fail "manual page renders without warnings" "$warnings"
fi

# --- Build and cmake --install ----------------------------------------------
# The README's recipe as it stands, tests included: GCC warns at -O3 where it
# does not at -O2, and warnings are errors.
if ! cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       >"$work/configure.log" 2>&1 ||
   ! ninja -C "$build_dir" -j2 >"$work/build.log" 2>&1; then
  cat "$work/configure.log" "$work/build.log" 2>/dev/null | tail -30
  fail "release build, tests included" "configuring or building $build_dir failed"
  finish
fi
pass "release build, tests included"

# A chroot jail holds no libraries and no loader, and no configuration of
# the C library's name services, which a static program would still load
# modules for; the account files are read directly.
check_static() {
  local binary="$build_dir/marn-sftp-static" output names
  output="$(ldd "$binary" 2>&1)"
  [[ "$output" == *"not a dynamic executable"* ]] || { echo "ldd: $output"; return 1; }
  names="$(nm "$binary" | awk '{ print $NF }' |
    grep -E '^_*(getpw|getgr|getsp|initgroups|getaddrinfo|gethostby|getservby|nss_|_nss_)' |
    sort -u | tr '\n' ' ')"
  [ -z "$names" ] || { echo "links name-service functions: $names"; return 1; }
}
if reason="$(check_static)"; then
  pass "marn-sftp-static is fully static and uses no name-service function"
else
  fail "marn-sftp-static is fully static and uses no name-service function" "$reason"
fi

prefix="$work/prefix"
check_install() {
  cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "cmake --install failed"; return 1; }
  local files
  files="$(cd "$prefix" && find . ! -type d | sort | tr '\n' ' ')"
  [ "$files" = "./libexec/marn-sftp ./libexec/marn-sftp-static ./share/doc/marn-sftp/changelog.gz ./share/doc/marn-sftp/copyright ./share/man/man8/marn-sftp-static.8.gz ./share/man/man8/marn-sftp.8.gz " ] ||
    { echo "installed files are: $files"; return 1; }
  local program
  for program in marn-sftp marn-sftp-static; do
    [ -x "$prefix/libexec/$program" ] && file -b "$prefix/libexec/$program" | grep -q '^ELF .* executable' ||
      { echo "libexec/$program is not an executable program"; return 1; }
  done
  gzip -dc "$prefix/share/man/man8/marn-sftp.8.gz" | cmp -s - "$page_source" ||
    { echo "the installed page is not doc/marn-sftp.8 compressed"; return 1; }
  [ "$(readlink "$prefix/share/man/man8/marn-sftp-static.8.gz")" = marn-sftp.8.gz ] ||
    { echo "marn-sftp-static.8.gz is not a link to marn-sftp.8.gz"; return 1; }
  gzip -dc "$prefix/share/doc/marn-sftp/changelog.gz" | cmp -s - packaging/changelog ||
    { echo "the installed changelog is not packaging/changelog compressed"; return 1; }
  cmp -s "$prefix/share/doc/marn-sftp/copyright" packaging/copyright ||
    { echo "the installed copyright is not packaging/copyright"; return 1; }
}
if reason="$(check_install)"; then
  pass "cmake --install puts the two commands, the page, the changelog and the copyright"
else
  fail "cmake --install puts the two commands, the page, the changelog and the copyright" "$reason"
fi

# The copyright file is in Debian's machine-readable format and grants the
# licence of LICENSE, word for word; the changelog names the project's
# version.
check_licence() {
  head -n 1 packaging/copyright |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    { echo "packaging/copyright does not start with the Format line"; return 1; }
  local granted licence
  granted="$(sed -n '/^License: Expat$/,$ { /^ /p }' packaging/copyright | sed 's/^ //; s/^\.$//')"
  licence="$(sed -n '/^Permission is hereby granted/,$p' LICENSE)"
  [ -n "$granted" ] && [ "$granted" = "$licence" ] ||
    { echo "the Expat text in packaging/copyright differs from LICENSE"; return 1; }
  local version
  version="$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
  head -n 1 packaging/changelog | grep -q "^marn-sftp ($version) " ||
    { echo "packaging/changelog does not start with version $version"; return 1; }
}
if reason="$(check_licence)"; then
  pass "copyright file in the machine-readable format with LICENSE's text; changelog at the project version"
else
  fail "copyright file in the machine-readable format with LICENSE's text; changelog at the project version" "$reason"
fi

# --- The Debian package ------------------------------------------------------
rm -f "$build_dir"/marn-sftp_*.deb
if ! (cd "$build_dir" && cpack -G DEB) >"$work/cpack.log" 2>&1; then
  tail -30 "$work/cpack.log"
  fail "cpack makes a Debian package" "cpack -G DEB failed"
  finish
fi
debs=("$build_dir"/marn-sftp_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack makes a Debian package" "expected one marn-sftp_*.deb in $build_dir, found: ${debs[*]}"
  finish
fi
deb="${debs[0]}"
pass "cpack makes a Debian package ($(basename "$deb"))"

check_fields() {
  local version
  version="$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
  [ -n "$version" ] || { echo "no VERSION in the project() call"; return 1; }
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = marn-sftp ] || { echo "Package: $(field Package)"; return 1; }
  [ "$(field Version)" = "$version" ] || { echo "Version: $(field Version), project: $version"; return 1; }
  [ "$(field Section)" = net ] || { echo "Section: $(field Section)"; return 1; }
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    { echo "Architecture: $(field Architecture)"; return 1; }
  [[ "$(field Maintainer)" == "marn-sftp project <"*">" ]] ||
    { echo "the Maintainer does not name the project: $(field Maintainer)"; return 1; }
  [ -n "$(field Description)" ] || { echo "Description missing"; return 1; }
  local depends
  depends="$(field Depends)"
  for library in libc6 libseccomp2; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
      { echo "Depends lacks $library: $depends"; return 1; }
  done
}
if reason="$(check_fields)"; then
  pass "package fields (name, project version, section net, library dependencies)"
else
  fail "package fields (name, project version, section net, library dependencies)" "$reason"
fi

# Mode, owner and path of every entry: the files under /usr, owned by root,
# in directories that are world-readable.
check_contents() {
  local listing expected
  listing="$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')"
  expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/libexec/
-rwxr-xr-x root/root ./usr/libexec/marn-sftp
-rwxr-xr-x root/root ./usr/libexec/marn-sftp-static
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/marn-sftp/
-rw-r--r-- root/root ./usr/share/doc/marn-sftp/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/marn-sftp/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
lrwxrwxrwx root/root ./usr/share/man/man8/marn-sftp-static.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/marn-sftp.8.gz"
  [ "$(sort <<<"$listing")" = "$(sort <<<"$expected")" ] ||
    { printf 'contents are:\n%s\n' "$listing"; return 1; }
}
if reason="$(check_contents)"; then
  pass "package contents (the two commands, the page and its link, changelog, copyright)"
else
  fail "package contents (the two commands, the page and its link, changelog, copyright)" "$reason"
fi

# Errors fail the check; warnings and notes are shown.
check_lintian() {
  local report
  report="$(lintian --display-info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges')"
  [ -z "$report" ] || sed 's/^/    | /' <<<"$report" >&2
  ! grep -q '^E: ' <<<"$report" || { grep '^E: ' <<<"$report" | head -n 5; return 1; }
}
if reason="$(check_lintian)"; then
  pass "lintian reports no errors"
else
  fail "lintian reports no errors" "$reason"
fi

# --- Installed on this machine (root only) ------------------------------------
installed_checks="package installs, serves the OpenSSH client, shows its manual page and is removed"
if [ "$(id -u)" -ne 0 ]; then
  skip "$installed_checks" "needs root"
  finish
fi
if package_present || [ -e "$command_path" ] || [ -e "$static_path" ] || [ -e "$page_path" ]; then
  skip "$installed_checks" "marn-sftp is already installed here; left untouched"
  finish
fi

# Minimal images tell dpkg to leave manual pages out; then there is no page
# to find after installing.
pages_excluded=0
if grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then pages_excluded=1; fi

installed_by_us=1
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log"
  fail "package installs" "dpkg -i failed"
  finish
fi
if [ -x "$command_path" ] && [ -x "$static_path" ] &&
   { [ -f "$page_path" ] || [ "$pages_excluded" -eq 1 ]; } &&
   [ "$(dpkg-query -W -f='${Status}' marn-sftp)" = "install ok installed" ]; then
  pass "package installs $command_path, $static_path and $page_path"
else
  fail "package installs $command_path, $static_path and $page_path" "files or package status missing"
fi

# check_client COMMAND: the OpenSSH client puts and gets a file through it.
check_client() {
  rm -rf "$work/served" "$work/download.bin"
  mkdir -p "$work/served"
  head -c 1000003 /dev/urandom >"$work/upload.bin"
  cat >"$work/batch" <<EOF
put $work/upload.bin $work/served/copy.bin
get $work/served/copy.bin $work/download.bin
EOF
  timeout 60 sftp -b "$work/batch" -D "$1" </dev/null >"$work/sftp.log" 2>&1 ||
    { cat "$work/sftp.log"; echo "sftp -b failed"; return 1; }
  cmp -s "$work/upload.bin" "$work/served/copy.bin" || { echo "uploaded copy differs"; return 1; }
  cmp -s "$work/upload.bin" "$work/download.bin" || { echo "downloaded copy differs"; return 1; }
}
for served_by in "$command_path" "$static_path"; do
  if reason="$(check_client "$served_by")"; then
    pass "installed $served_by serves the OpenSSH client (put and get, compared)"
  else
    fail "installed $served_by serves the OpenSSH client (put and get, compared)" "$reason"
  fi
done

check_manual() {
  local found text
  found="$(man -w marn-sftp 2>&1)"
  [ "$found" = "$page_path" ] || { echo "man -w marn-sftp: $found"; return 1; }
  text="$(MANPAGER=cat MANWIDTH=80 man 8 marn-sftp 2>&1)" || { echo "$text"; return 1; }
  grep -q 'marn-sftp - SFTP server' <<<"$text" || { echo "no NAME line in: $text"; return 1; }
  grep -q 'Subsystem sftp /usr/libexec/marn-sftp' <<<"$text" ||
    { echo "no Subsystem example in the page"; return 1; }
  text="$({ MANWIDTH=80 man --warnings -E UTF-8 -l "$page_path" >/dev/null; } 2>&1)"
  [ -z "$text" ] || { echo "$text"; return 1; }
}
if [ "$pages_excluded" -eq 1 ]; then
  skip "man marn-sftp shows the installed page" "dpkg is set to leave manual pages out"
elif reason="$(check_manual)"; then
  pass "man marn-sftp shows the installed page"
else
  fail "man marn-sftp shows the installed page" "$reason"
fi

if dpkg --purge marn-sftp >"$work/purge.log" 2>&1 &&
   ! package_present &&
   [ ! -e "$command_path" ] && [ ! -e "$static_path" ] && [ ! -e "$page_path" ] &&
   [ ! -e /usr/share/doc/marn-sftp ]; then
  installed_by_us=0
  pass "package is removed with nothing left behind"
else
  cat "$work/purge.log"
  fail "package is removed with nothing left behind" "purge failed or files remain"
fi

finish
