# bash completion for diagwide and diagnarrow.
_diag() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --format)
      COMPREPLY=($(compgen -W 'tsv json' -- "$cur"))
      return
      ;;
    --threads | --digits)
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--points --format --threads --pairs --digits --progress --help --version -h --' -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _diag diagwide diagnarrow
