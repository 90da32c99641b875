#!/usr/bin/env bash
# Fails when a module includes a folder above its own: the library's folders are ordered, and
# each may include only itself and the folders before it. The command-line host may include
# only the public header and the settings field table.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
order=(platform common kernels bitstream analysis loopfilter input pipeline params settings api)
rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=0
while IFS= read -r file; do
  rel=${file#"$root/enc_avc/src/"}
  folder=${rel%%/*}
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "layout: $rel is in a folder outside the module order"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    target=${inc%%/*}
    [ "$target" = "$inc" ] && continue   # the public header or a same-folder name
    r=$(rank "$target")
    [ "$r" -lt 0 ] && continue
    if [ "$r" -gt "$own" ]; then
      echo "layout: $rel includes $inc, which is above $folder"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/enc_avc/src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# The command-line host: the public header, the settings field table and its own headers.
allowed_tool_includes="enc_avc.h settings/settings_fields.h"
while IFS= read -r file; do
  while IFS= read -r inc; do
    case " $allowed_tool_includes " in
      *" $inc "*) ;;
      *) if [ "${inc#*/}" = "$inc" ] && [ -f "$root/tools/$inc" ]; then :; else
           echo "layout: ${file#"$root/"} includes $inc"; bad=1
         fi ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/tools" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
[ "$bad" -eq 0 ] && echo "layout: every include goes downwards"
exit "$bad"
