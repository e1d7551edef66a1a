#!/usr/bin/env bash
# Checks the Debian package: its control fields and contents, then runs the
# programs extracted from it on the example.
#
#   tests/package_test.sh build/package/diag_1.0.0_amd64.deb
set -u
deb=$1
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
check "depends on the C++ runtime" grep -q 'libstdc++6' <<<"$(field Depends)"
check "description" grep -q 'share a diagonal' <<<"$(field Description)"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/diagwide ./usr/bin/diagnarrow ./usr/share/man/man1/diagwide.1.gz \
            ./usr/share/man/man1/diagnarrow.1.gz; do
  check "contains $path" grep -qx -- "$path" <<<"$contents"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
check "diagwide runs on the example" cmp -s <("$root/usr/bin/diagwide" "$here/examples/cases.txt") \
  "$here/examples/cases.out"
check "diagnarrow runs" test "$(printf '2\n0 0\n1 1\n' | "$root/usr/bin/diagnarrow")" = 0.5
check "man page" cmp -s <(gzip -dc "$root/usr/share/man/man1/diagnarrow.1.gz") "$here/doc/diagnarrow.1"

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
