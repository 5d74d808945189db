#!/usr/bin/env bash
# Fails when a source folder includes a folder above it, or when a folder other
# than http/ (the connection layer) and server/ (the routes' handlers) includes
# the HTTP library: the folders are layers, each using only those below it, so
# that a library upgrade touches only what it should.
set -u
cd "$(dirname "$0")/../source" || exit 2
layers=(platform util calendar household http refresh server)
# http/ and refresh/ are side by side: neither uses the other.
declare -A apart=([http:refresh]=1 [refresh:http]=1)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && echo "$i" && return; done; echo -1; }
status=0
for dir in */; do
  dir=${dir%/}
  [ "$(rank "$dir")" -ge 0 ] || { echo "source/$dir/ is not one of the layers: ${layers[*]}"; status=1; continue; }
done
while IFS=: read -r file line text; do
  from=${file%%/*}
  to=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
  if [ "$(rank "$to")" -lt 0 ]; then
    echo "source/$file:$line includes \"$to/\", which is not a layer"; status=1
  elif [ "$(rank "$to")" -gt "$(rank "$from")" ] || [ -n "${apart[$from:$to]:-}" ]; then
    echo "source/$file:$line: $from/ includes $to/, which is not below it"; status=1
  fi
done < <(grep -n -E '^#include "[^"]+/' -r --include='*.h' --include='*.cpp' .  | sed 's#^\./##')
while IFS=: read -r file line _; do
  case "$file" in http/* | server/*) ;; *) echo "source/$file:$line includes the HTTP library outside http/ and server/"; status=1 ;; esac
done < <(grep -n -E '^#include <httplib\.h>' -r --include='*.h' --include='*.cpp' . | sed 's#^\./##')
[ "$status" = 0 ] && echo "Every folder includes only the layers below it."
exit "$status"
