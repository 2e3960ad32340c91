#!/usr/bin/env bash
# Every option that a program's --help lists is in its manual page and its bash completion.
#   check_option_docs.sh PROGRAM MANPAGE COMPLETION
set -euo pipefail
program=$1 page=$2 completion=$3
name=$(basename "$program")
options=$(LC_ALL=C LANGUAGE= "$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || { echo "$name --help lists no options" >&2; exit 1; }
missing=0
for option in $options; do
  roff=${option//-/\\-}
  grep -qF -- "$roff" "$page" || { echo "$name: $option is not in $(basename "$page")" >&2; missing=1; }
  grep -qE -- "(^|[ '\"])$option([ '\"|)]|$)" "$completion" ||
    { echo "$name: $option is not in the bash completion" >&2; missing=1; }
done
exit $missing
