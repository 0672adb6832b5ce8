#!/bin/sh
# Copies the package's own files into a fresh directory for R CMD build.
#   tools/stage-package.sh DEST
# R CMD build copies the whole directory it is given before dropping what
# .Rbuildignore lists, and the build directories beside the sources hold
# over a gigabyte of test binaries: building from the checkout itself once
# filled the temporary disk. Top-level entries that .Rbuildignore lists, and
# the one that holds DEST, are left out here; R CMD build still applies the
# deeper patterns to what is copied.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
rm -rf "$dest"
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
for path in "$root"/* "$root"/.[!.]*; do
    [ -e "$path" ] || continue
    name=${path##*/}
    if printf '%s\n' "$name" | grep -qiE -f "$root/.Rbuildignore"; then
        continue
    fi
    case "$dest/" in "$path"/*) continue ;; esac
    cp -R "$path" "$dest/"
done
