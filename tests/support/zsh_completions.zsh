#!/usr/bin/env zsh -f
# zsh_completions.zsh DIR LINE: the completions that zsh, with the completion
# files of DIR, offers at the end of LINE, one a line, sorted.  It types
# LINE and a tab into an interactive zsh on a pseudo-terminal, with compadd
# made to print what it is given.
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "PROMPT=''; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'zstyle ":completion:*" list-grouped false; zstyle ":completion:*" verbose no'
# No marker is typed as it is printed: the terminal echoes what is typed,
# and zsh echoes each line again as it reads it, so a marker typed whole
# matched in an echo (under load, the definition's echo came after the
# first read, and its "<hit>" among the completions).
zpty -w z 'm=hit; compadd() { builtin compadd -O __hits "$@"; print -rl -- "${__hits[@]/#/<$m>}" }'
zpty -w z 'print -r -- "<rea""dy>"'
zpty -r -m z out '*<ready>*' || exit 3
zpty -w -n z "$2"$'\t'
sleep 1
zpty -w -n z $'\C-c'
# What is typed at once after the interrupt may lose its first bytes.
sleep 1
zpty -w z 'print -r -- "<do""ne>"'
zpty -r -m z out '*<done>*'
print -r -- "$out" | tr -d '\r' | grep -o '<hit>[^ ]*' | sed 's/<hit>//' | sort -u
zpty -d z
