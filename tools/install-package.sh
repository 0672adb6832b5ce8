#!/bin/sh
# Builds the package's tarball from the repository and installs it into a
# private library, so that nothing is compiled inside the source tree.
#   tools/install-package.sh WORK_DIR LIBRARY LOG_DIR
# Output goes to LOG_DIR/r-build.log and LOG_DIR/r-install.log; on failure
# the end of the failing log is printed and the exit status is non-zero.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
lib=$2
log=$3
rm -rf "$work" "$lib"
mkdir -p "$work" "$lib" "$log"
if ! { "$root/tools/stage-package.sh" "$work/source" &&
       (cd "$work" && R CMD build --no-build-vignettes --no-manual source); } >"$log/r-build.log" 2>&1; then
    echo "R CMD build failed, see $log/r-build.log"
    tail -n 30 "$log/r-build.log"
    exit 1
fi
set -- "$work"/keldra_*.tar.gz
if ! MAKEFLAGS="-j${JOBS:-$(nproc)}" R CMD INSTALL --library="$lib" "$1" >"$log/r-install.log" 2>&1; then
    echo "R CMD INSTALL failed, see $log/r-install.log"
    tail -n 30 "$log/r-install.log"
    exit 1
fi
