# bash completion for diagwide and diagnarrow.
_diag_options='--points --format --threads --pairs --digits --progress --help --version'

# The long option that WORD names: itself, or the one option it is a unique
# prefix of (the programs take any unique prefix); nothing otherwise.
_diag_option() {
  local word=$1 option found=
  [[ $word == --?* ]] || return
  for option in $_diag_options; do
    if [[ $option == "$word" ]]; then
      printf '%s' "$option"
      return
    fi
    if [[ $option == "$word"* ]]; then
      [[ -z $found ]] || return
      found=$option
    fi
  done
  printf '%s' "$found"
}

# The values an option takes, if it takes any: completed as the option's
# next word, or after its '=' (a word of its own in bash's COMP_WORDS, or
# part of the current one, as COMP_WORDBREAKS has it).
_diag_values() {
  local option=$1 cur=$2
  case $option in
    --format) COMPREPLY=($(compgen -W 'tsv json' -- "$cur")) ;;
    --threads | --digits) COMPREPLY=() ;;
    *) return 1 ;;
  esac
}

_diag() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [[ $cur == --*=* ]]; then
    # The word is replaced whole: each value after the option and its '='.
    if _diag_values "$(_diag_option "${cur%%=*}")" "${cur#*=}"; then
      COMPREPLY=("${COMPREPLY[@]/#/${cur%%=*}=}")
      return
    fi
  elif [[ $cur == = ]]; then
    _diag_values "$(_diag_option "$prev")" '' && return
  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
    _diag_values "$(_diag_option "${COMP_WORDS[COMP_CWORD-2]}")" "$cur" && return
  elif _diag_values "$(_diag_option "$prev")" "$cur"; then
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$_diag_options -h --" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _diag diagwide diagnarrow
