#!/usr/bin/env bash
# The shell completions of bash, zsh and fish complete the options, and the
# values of --format, for both programs; a shell that is not installed is
# skipped (status 77).
#
#   tests/completions_test.sh
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
files=$here/packaging/completions
passed=0 failed=0 skipped=0
expect() {  # expect NAME WANT GOT
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'completions: FAILED: %s\nwant:\n%s\ngot:\n%s\n' "$1" "$2" "$3" >&2
  fi
}
options=$'--pairs\n--points\n--progress'
formats=$'json\ntsv'

bash_completes() {  # bash_completes WORD...: the completions of the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _diag; printf "%s\n" "${COMPREPLY[@]}" | sort' \
    bash "$files/diag.bash" "$@"
}
fish_completes() {  # fish_completes LINE
  fish --no-config -c "source $files/diag.fish; complete -C '$1'" | cut -f1 | sort
}
zsh_completes() {  # zsh_completes LINE
  local dir
  dir=$(mktemp -d)
  cp "$files/_diag.zsh" "$dir/_diagwide"
  zsh -f "$here/tests/support/zsh_completions.zsh" "$dir" "$1"
  rm -rf "$dir"
}

for program in diagwide diagnarrow; do
  expect "bash: $program --p" "$options" "$(bash_completes "$program" --p)"
  expect "bash: $program --format" "$formats" "$(bash_completes "$program" --format '')"
  # '=' a word of its own (bash's COMP_WORDBREAKS), or within the word;
  # and an option abbreviated as the programs take it.
  expect "bash: $program --format=" "$formats" "$(bash_completes "$program" --format =)"
  expect "bash: $program --format=t" "tsv" "$(bash_completes "$program" --format = t)"
  expect "bash: $program --format=j, one word" "--format=json" "$(bash_completes "$program" --format=j)"
  expect "bash: $program --fo" "$formats" "$(bash_completes "$program" --fo '')"
  expect "bash: $program --fo=" "$formats" "$(bash_completes "$program" --fo =)"
  if command -v fish >/dev/null; then
    expect "fish: $program --p" "$options" "$(fish_completes "$program --p")"
    expect "fish: $program --format" "$formats" "$(fish_completes "$program --format ")"
  else
    skipped=$((skipped + 1))
  fi
  if command -v zsh >/dev/null; then
    expect "zsh: $program --p" "$options" "$(zsh_completes "$program --p")"
    expect "zsh: $program --format=" "$formats" "$(zsh_completes "$program --format=")"
  else
    skipped=$((skipped + 1))
  fi
done
echo "completions: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] || exit 1
[ "$skipped" -eq 0 ] || exit 77
