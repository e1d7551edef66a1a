#compdef diagwide diagnarrow
# zsh completion for diagwide and diagnarrow.
_arguments -s \
  '--points[read each input as one case of bare points]' \
  '--format=[write a record for each case]:format:(tsv json)' \
  '--threads=[read and count on N threads]:threads:' \
  '(--digits)--pairs[write the exact pair total]' \
  '(--pairs)--digits=[significant digits of the statistic]:digits:' \
  '--progress[show a status line on standard error]' \
  '(- *)'{-h,--help}'[print the help and exit]' \
  '(- *)--version[print the version and exit]' \
  '*:input file:_files'
