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
# Debian's own checks: no errors (warnings and notes are listed, not failed).
if command -v lintian >/dev/null 2>&1; then
  lintian_status=0
  lintian_out=$(lintian --allow-root --fail-on error "$deb" 2>&1) || lintian_status=$?
  check "lintian finds no errors" test "$lintian_status" -eq 0
  grep -v 'running with root privileges' <<<"$lintian_out" | sed '/^$/d; s/^/package: lintian: /'
else
  check "lintian is installed" false
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
