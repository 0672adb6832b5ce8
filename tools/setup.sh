#!/bin/sh
# Installs what building and testing need, from Debian's packages, when it is
# missing: a C++20 compiler, CMake, GoogleTest, Google Benchmark, R with Rcpp,
# testthat and xml2 (which testthat's JUnit reports need). The package
# manager's output goes to a log file; only what is installed and where the
# log is are printed.
set -eu
log_dir=${KELDRA_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}/logs
log=$log_dir/setup.log
missing=""
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
[ -f /usr/include/benchmark/benchmark.h ] || missing="$missing libbenchmark-dev"
command -v Rscript >/dev/null 2>&1 && [ -f /usr/share/R/include/R.h ] || missing="$missing r-base-dev"
has_r_package() {
    command -v Rscript >/dev/null 2>&1 &&
        Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1
}
has_r_package Rcpp || missing="$missing r-cran-rcpp"
has_r_package testthat || missing="$missing r-cran-testthat"
has_r_package xml2 || missing="$missing r-cran-xml2"
[ -z "$missing" ] && exit 0

mkdir -p "$log_dir"
echo "setup: installing from Debian's packages:$missing"
echo "setup: the package manager's output goes to $log"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# shellcheck disable=SC2086
if ! { $sudo apt-get update &&
       $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing; } >"$log" 2>&1; then
    echo "setup: the installation failed; the end of $log:"
    tail -n 20 "$log"
    exit 1
fi
echo "setup: installed $(grep -c '^Setting up ' "$log") packages"
