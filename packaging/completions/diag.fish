# fish completion for diagwide and diagnarrow.
for program in diagwide diagnarrow
    complete -c $program -l points -d 'Read each input as one case of bare points'
    complete -c $program -l format -x -a 'tsv json' -d 'Write a record for each case'
    complete -c $program -l threads -x -d 'Read and count on N threads'
    complete -c $program -l pairs -d 'Write the exact pair total'
    complete -c $program -l digits -x -d 'Significant digits of the statistic'
    complete -c $program -l progress -d 'Show a status line on standard error'
    complete -c $program -s h -l help -d 'Print the help and exit'
    complete -c $program -l version -d 'Print the version and exit'
end
