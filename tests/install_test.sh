#!/usr/bin/env bash
# `cmake --install` straight after what ./dev example builds (the target
# installable, in a fresh release build), into a prefix of its own: the
# programs, man pages, completions (zsh's where Debian's zsh looks under
# that prefix) and documentation all land, and the installed program runs.
# Then, with a built file missing, the install fails before it copies
# anything.
#
#   tests/install_test.sh
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "install: FAILED: $1" >&2
  fi
}
if ! { cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$work/build" -j 4 --target installable; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "install: 0 passed, 1 failed"
  exit 1
fi
prefix=$work/prefix
check "the install succeeds" cmake --install "$work/build" --prefix "$prefix"
for file in bin/diagwide bin/diagnarrow share/man/man1/diagwide.1.gz share/man/man1/diagnarrow.1.gz \
            share/bash-completion/completions/diagwide share/bash-completion/completions/diagnarrow \
            share/fish/vendor_completions.d/diagwide.fish share/zsh/site-functions/_diagwide \
            share/doc/diag/README.md share/doc/diag/changelog.gz share/doc/diag/examples/cases.txt; do
  check "$file installed" test -f "$prefix/$file"
done
check "the installed program runs" \
  bash -c '[ "$("$1/bin/diagwide" "$1/share/doc/diag/examples/cases.txt")" = "$(cat "$2/examples/cases.out")" ]' \
  bash "$prefix" "$here"

rm "$work/build/man/diagnarrow.1.gz"
check "an install with a file not built fails" bash -c '! cmake --install "$1" --prefix "$2" >"$3" 2>&1' \
  bash "$work/build" "$work/half" "$work/half.log"
check "its message says what to build" grep -q "has not been built" "$work/half.log"
check "and it copies nothing" test ! -e "$work/half"
echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
