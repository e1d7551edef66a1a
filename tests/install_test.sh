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

# The library and the module, used as a program of someone else's would:
# the examples built with the CMake package and with pkg-config, and the
# Python example run, each giving the same lines.
for file in include/diag/diag.hpp include/diag/diag.h lib/libdiag.so.1 lib/libdiag.a lib/pkgconfig/diag.pc \
            lib/cmake/diag/diagConfig.cmake share/doc/libdiag-dev/examples/tally.c; do
  check "$file installed" test -e "$prefix/$file"
done
check "the shared library is named by its soname" \
  bash -c 'readelf -d "$1/lib/libdiag.so.1" | grep -q "SONAME.*\[libdiag.so.1\]"' bash "$prefix"
examples=$here/examples/library
if cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >"$work/examples.log" 2>&1 &&
   cmake --build "$work/examples" >>"$work/examples.log" 2>&1; then
  for example in tally_cpp tally_c; do
    check "$example, built with find_package(diag), runs" \
      bash -c 'cmp -s <(LD_LIBRARY_PATH="$1/lib" "$2") "$3"' bash "$prefix" "$work/examples/$example" "$examples/tally.out"
  done
else
  check "the examples build with find_package(diag)" cat "$work/examples.log" false
fi
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
check "the C example builds with pkg-config, shared" bash -c \
  'cc "$1/tally.c" $(pkg-config --cflags --libs diag) -o "$2/c_shared" && cmp -s <(LD_LIBRARY_PATH="$3/lib" "$2/c_shared") "$1/tally.out"' \
  bash "$examples" "$work" "$prefix"
# Static: the archive, and what pkg-config says it needs besides.
check "and static" bash -c \
  'cc "$1/tally.c" $(pkg-config --cflags diag) "$3/lib/libdiag.a" $(pkg-config --static --libs-only-l diag | sed "s/-ldiag //") \
     -o "$2/c_static" && ! readelf -d "$2/c_static" | grep -q libdiag && cmp -s <("$2/c_static") "$1/tally.out"' \
  bash "$examples" "$work" "$prefix"
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import numpy' 2>/dev/null && ls "$prefix"/lib/python3*/dist-packages/diag.*.so >/dev/null 2>&1; then
  check "the Python example runs with the installed module" bash -c \
    'cmp -s <(PYTHONPATH=$(echo "$1"/lib/python3*/dist-packages) /usr/bin/python3 "$2/tally.py") "$2/tally.out"' \
    bash "$prefix" "$examples"
else
  echo "install: the Python module was not built here (no pybind11 or numpy); its example is not run" >&2
fi

rm "$work/build/man/diagnarrow.1.gz"
check "an install with a file not built fails" bash -c '! cmake --install "$1" --prefix "$2" >"$3" 2>&1' \
  bash "$work/build" "$work/half" "$work/half.log"
check "its message says what to build" grep -q "has not been built" "$work/half.log"
check "and it copies nothing" test ! -e "$work/half"
echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
