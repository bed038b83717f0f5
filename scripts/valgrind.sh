#!/usr/bin/env bash
# Runs the end-to-end tests with every server they start under valgrind's
# memcheck, in a plain build in build-valgrind/ (its system-call filter
# letting through what valgrind needs). An invalid access, a use of
# uninitialised memory or a leak makes the server write a report to its
# standard error and exit with status 99, and the tests check both.
# The OpenSSH client tests pass the same wrapper to the client (sftp -D), and
# look for valgrind's report in what the client and the server print.
# Usage: scripts/valgrind.sh [ctest options...], e.g. -R to run fewer tests.
set -euo pipefail

cd "$(dirname "$0")/.."

scripts/install-packages.sh valgrind
# The server's system-call filter stays on; this build lets it also pass the
# few calls valgrind itself makes on the server's behalf.
scripts/setup.sh build-valgrind -DMARN_FOR_VALGRIND=ON

# The test client splits MARN_TEST_SERVER_WRAPPER on spaces, looks its first
# word up on its own PATH and puts it all before the server's command line
# (valgrind is in /usr/bin, which the unprivileged server user may run); it
# also waits ten times longer for replies. The reports go to the server's
# standard error.
memcheck=(valgrind -q --error-exitcode=99 --vgdb=no --child-silent-after-fork=yes --track-fds=no)
leaks=(--leak-check=full '--show-leak-kinds=definite,indirect,possible'
  '--errors-for-leak-kinds=definite,indirect,possible')

# The end-to-end suites are the ones defined in tests/e2e_*_test.cpp;
# parameterised ones get an instantiation prefix ("Sizes/Suite.Test/Case").
suites="$(sed -nE 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+),.*/\2/p' tests/e2e_*_test.cpp | sort -u |
  paste -sd '|')"
[ -n "$suites" ] || { echo "no end-to-end suites found" >&2; exit 1; }
end_to_end="^([^/.]+/)?($suites)\\."

not_under_valgrind=(
  # valgrind keeps descriptors of its own at the top of the range and shows
  # the server a lower open-file limit than the kernel holds.
  'Connection\.RaisesTheSoftOpenFileLimit$'
  # Its client starts the plain server through a shell command line, not
  # through the wrapper, so it would only repeat the plain build's run.
  'Realpath\.OpenSshClientShowsTheStartDirectory$'
  # memcheck cannot take over the allocator of a static program, and takes
  # the static C library's own start for uses of uninitialised memory.
  'Shipped\.ConfinesItselfBeforeTheFirstRequest/marn_sftp_static( |$)'
)
# The servers of these end by a signal (SIGPIPE once the client stops
# reading) with all their threads still running: memcheck then reports as
# lost what only the other threads' stacks point to, which changes from run
# to run. They run with every check but the leak check.
ended_by_signal=(
  'Connection\.ClientThatClosesItsReadingEndEndsTheServerBySigpipe$'
  '^ClientVanishes\.'
)
join() { (IFS='|'; echo "$*"); }

cd build-valgrind
echo "== build-valgrind: end-to-end tests, servers under memcheck"
MARN_TEST_SERVER_WRAPPER="${memcheck[*]} ${leaks[*]}" \
  ctest --output-on-failure --timeout 600 -j2 -R "$end_to_end" \
  -E "$(join "${not_under_valgrind[@]}" "${ended_by_signal[@]}")" "$@"
echo "== build-valgrind: servers that end by a signal, under memcheck without the leak check"
MARN_TEST_SERVER_WRAPPER="${memcheck[*]} --leak-check=no" \
  ctest --output-on-failure --timeout 600 -j2 -R "$(join "${ended_by_signal[@]}")" "$@"
