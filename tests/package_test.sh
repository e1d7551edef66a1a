#!/usr/bin/env bash
# Checks the Debian packages: the programs' package (its control fields and
# contents, then the programs extracted from it run on the example), the
# library's three (libdiag1, libdiag-dev, python3-diag: their fields, their
# files, and the examples built and run against them extracted), and
# lintian over all of them.
#
#   tests/package_test.sh build/package/*.deb
set -u
all_debs=("$@")
deb=$(printf '%s\n' "$@" | grep '/diag_[^/]*\.deb$')
here=$(cd "$(dirname "$0")/.." && pwd)
passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "package: FAILED: $name" >&2
  fi
}

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = diag
check "version" test "$(field Version)" = "$(sed -n 's/^project(diag VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
# The C++ runtime is linked into the programs: the package depends on the C
# library alone (dpkg-shlibdeps found it).
check "depends on the C library" grep -q 'libc6' <<<"$(field Depends)"
check "not on the shared C++ runtime" bash -c '! grep -q "libstdc++" <<<"$1"' bash "$(field Depends)"
check "description" grep -q 'share a diagonal' <<<"$(field Description)"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
doc=./usr/share/doc/diag
for path in ./usr/bin/diagwide ./usr/bin/diagnarrow ./usr/share/man/man1/diagwide.1.gz \
            ./usr/share/man/man1/diagnarrow.1.gz $doc/copyright $doc/changelog.gz $doc/README.md \
            $doc/examples/cases.txt $doc/examples/cases.out \
            ./usr/share/bash-completion/completions/diagwide ./usr/share/bash-completion/completions/diagnarrow \
            ./usr/share/zsh/vendor-completions/_diagwide ./usr/share/fish/vendor_completions.d/diagwide.fish \
            ./usr/share/fish/vendor_completions.d/diagnarrow.fish; do
  check "contains $path" grep -qx -- "$path" <<<"$contents"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
check "diagwide runs on the example" cmp -s <("$root/usr/bin/diagwide" "$here/examples/cases.txt") \
  "$here/examples/cases.out"
check "diagnarrow runs" test "$(printf '2\n0 0\n1 1\n' | "$root/usr/bin/diagnarrow")" = 0.5
check "man page" cmp -s <(gzip -dc "$root/usr/share/man/man1/diagnarrow.1.gz") "$here/doc/diagnarrow.1"
# The licence, in Debian's machine-readable form, says what LICENSE says.
copyright="$root/usr/share/doc/diag/copyright"
check "copyright is machine-readable" grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
check "copyright names the holders" grep -qx 'Copyright: 2026 the diag developers' "$copyright"
# Its second "License: Expat" starts the licence's own paragraph.
check "copyright carries the licence" cmp -s <(awk '/^License: Expat$/ { n++; next } n == 2' "$copyright" | sed 's/^ //; s/^\.$//') \
  <(sed -n '/^Permission is hereby granted/,$p' "$here/LICENSE")
check "changelog of this version" test "$(gzip -dc "$root/usr/share/doc/diag/changelog.gz" | head -1)" = \
  "diag ($(field Version)) unstable; urgency=medium"
check "README" cmp -s "$root/usr/share/doc/diag/README.md" "$here/README.md"

# The library's packages.
version=$(field Version)
library_deb() { printf '%s\n' "${all_debs[@]}" | grep "/$1_[^/]*\.deb\$"; }
for package in libdiag1 libdiag-dev python3-diag; do
  check "$package built" test -n "$(library_deb $package)"
done
libdiag=$(library_deb libdiag1) dev=$(library_deb libdiag-dev) python=$(library_deb python3-diag)
if [ -n "$libdiag" ] && [ -n "$dev" ] && [ -n "$python" ]; then
  check "libdiag1 is in libs" test "$(dpkg-deb -f "$libdiag" Section)" = libs
  check "libdiag-dev needs this libdiag1" test "$(dpkg-deb -f "$dev" Depends)" = "libdiag1 (= $version)"
  check "python3-diag needs numpy" grep -q 'python3-numpy' <<<"$(dpkg-deb -f "$python" Depends)"
  check "libdiag1 has its shlibs" bash -c 'dpkg-deb -I "$1" shlibs | grep -qx "libdiag 1 libdiag1 (>= $2)"' bash "$libdiag" "$version"
  check "and the ldconfig trigger" bash -c 'dpkg-deb -I "$1" triggers | grep -qx "activate-noawait ldconfig"' bash "$libdiag"
  for pair in "$libdiag ./usr/lib/libdiag.so.1.0.0" "$dev ./usr/include/diag/diag.h" "$dev ./usr/include/diag/diag.hpp" \
              "$dev ./usr/lib/libdiag.a" "$dev ./usr/lib/pkgconfig/diag.pc" "$dev ./usr/lib/cmake/diag/diagConfig.cmake" \
              "$dev ./usr/share/doc/libdiag-dev/examples/tally.c" "$libdiag ./usr/share/doc/libdiag1/copyright" \
              "$python ./usr/share/doc/python3-diag/copyright"; do
    set -- $pair
    check "$(basename "$1") contains $2" grep -qx -- "$2" <<<"$(dpkg-deb -c "$1" | awk '{print $6}')"
  done
  check "python3-diag's module is where Debian's Python looks" \
    grep -q './usr/lib/python3/dist-packages/diag\.cpython-.*\.so$' <<<"$(dpkg-deb -c "$python" | awk '{print $6}')"
  for one in "$libdiag" "$dev" "$python"; do dpkg-deb -x "$one" "$root"; done
  examples=$root/usr/share/doc/libdiag-dev/examples
  check "the C example builds and runs against the packages" bash -c \
    'cc "$1/tally.c" -I"$2/usr/include" -L"$2/usr/lib" -ldiag -o "$2/tally_c" &&
     cmp -s <(LD_LIBRARY_PATH="$2/usr/lib" "$2/tally_c") "$1/tally.out"' bash "$examples" "$root"
  check "the C++ example too" bash -c \
    'c++ -std=c++20 "$1/tally.cpp" -I"$2/usr/include" -L"$2/usr/lib" -ldiag -o "$2/tally_cpp" &&
     cmp -s <(LD_LIBRARY_PATH="$2/usr/lib" "$2/tally_cpp") "$1/tally.out"' bash "$examples" "$root"
  check "the Python example runs with the packaged module" bash -c \
    'cmp -s <(PYTHONPATH="$2/usr/lib/python3/dist-packages" /usr/bin/python3 "$1/tally.py") "$1/tally.out"' \
    bash "$examples" "$root"
fi

# Debian's own checks: no errors (warnings and notes are listed, not failed).
if command -v lintian >/dev/null 2>&1; then
  lintian_status=0
  lintian_out=$(lintian --allow-root --fail-on error "${all_debs[@]}" 2>&1) || lintian_status=$?
  check "lintian finds no errors" test "$lintian_status" -eq 0
  grep -v 'running with root privileges' <<<"$lintian_out" | sed '/^$/d; s/^/package: lintian: /'
else
  check "lintian is installed" false
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
