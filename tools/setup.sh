#!/bin/sh
# Installs what building and testing need, from Debian's packages, when it is
# missing: a C++20 compiler, CMake, GoogleTest, Google Benchmark, R with Rcpp
# and testthat.
set -eu
missing=""
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
[ -f /usr/include/benchmark/benchmark.h ] || missing="$missing libbenchmark-dev"
command -v Rscript >/dev/null 2>&1 && [ -f /usr/share/R/include/R.h ] || missing="$missing r-base-dev"
if command -v Rscript >/dev/null 2>&1; then
    Rscript -e 'quit(status = !requireNamespace("Rcpp", quietly = TRUE))' >/dev/null 2>&1 || missing="$missing r-cran-rcpp"
    Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1 || missing="$missing r-cran-testthat"
else
    missing="$missing r-cran-rcpp r-cran-testthat"
fi
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
