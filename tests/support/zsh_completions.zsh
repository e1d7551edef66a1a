#!/usr/bin/env zsh -f
# zsh_completions.zsh DIR LINE: the completions that zsh, with the completion
# files of DIR, offers at the end of LINE, one a line, sorted.  It types
# LINE and a tab into an interactive zsh on a pseudo-terminal, with compadd
# made to print what it is given.
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "PROMPT=''; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'zstyle ":completion:*" list-grouped false; zstyle ":completion:*" verbose no'
zpty -w z 'compadd() { builtin compadd -O __hits "$@"; print -rl -- "${__hits[@]/#/<hit>}" }'
zpty -w z 'print -r -- "<ready>"'
zpty -r -m z out '*<ready>*' || exit 3
zpty -w -n z "$2"$'\t'
sleep 1
zpty -w -n z $'\C-c'
zpty -w z 'print -r -- "<done>"'
zpty -r -m z out '*<done>*'
print -r -- "$out" | tr -d '\r' | grep -o '<hit>[^ ]*' | sed 's/<hit>//' | sort -u
zpty -d z
