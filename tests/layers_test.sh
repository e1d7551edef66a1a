#!/usr/bin/env bash
# The layers of src/ include downwards only: each folder names the folders
# its files may include from (besides its own), and the programs' mains and
# command line, at the top, may include any.  A header named without a
# folder is the including file's neighbour, or the generated version.hpp.
#
#   tests/layers_test.sh [SRC]     (SRC: the folder to check; src/ by default)
set -u
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
declare -A below=(
  [base]=""
  [input]="base"
  [output]="base"
  [count]="base"
  [run]="base input output count"
  [library]="base count diag"
)
faults=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [ -z "${below[$layer]+set}" ]; then
    echo "layers: $layer/ is a folder of no known layer" >&2
    faults=$((faults + 1))
    continue
  fi
  for file in "$dir"*; do
    while IFS= read -r included; do
      case $included in
        */*) ;;
        version.hpp) continue ;;
        *) [ -e "$dir$included" ] && continue
           echo "layers: $layer/$(basename "$file") includes $included, which is not beside it" >&2
           faults=$((faults + 1)); continue ;;
      esac
      from=${included%%/*}
      [ "$from" = "$layer" ] && continue
      if [[ " ${below[$layer]} " != *" $from "* ]]; then
        echo "layers: $layer/$(basename "$file") includes $included, which is not below $layer" >&2
        faults=$((faults + 1))
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done
[ "$faults" -eq 0 ] && echo "layers: every include runs downwards"
exit $((faults != 0))
