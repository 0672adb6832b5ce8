#!/bin/bash
# Runs every test: the C++ suite plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, its threaded suites under ThreadSanitizer, then
# the R suite against the package installed into a private library.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KELDRA_BUILD:-$root/build}
jobs=${JOBS:-$(nproc)}
passed=0
failed=0
broken=0
log=$out/logs
mkdir -p "$log"

note() { printf '== %s\n' "$*"; }

# Adds the counts of one CTest run from its output; a run that did not get
# as far as its summary counts as one failure.
count_ctest() {
    local file=$1 line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$file" | tail -n 1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
        return
    fi
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
}

cpp_suite() {
    local name=$1 sanitize=$2 filter=$3 dir=$out/$1
    note "C++ tests ($name)"
    if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_SANITIZE="$sanitize" \
              -DKELDRA_BENCH="$([ -z "$sanitize" ] && echo ON || echo OFF)" -DKELDRA_R_TESTS=ON >"$log/$name-configure.log" 2>&1 &&
           cmake --build "$dir" -j "$jobs" >"$log/$name-build.log" 2>&1; }; then
        echo "build failed, see $log/$name-*.log"
        tail -n 30 "$log/$name-build.log" 2>/dev/null
        failed=$((failed + 1))
        broken=1
        return
    fi
    (cd "$dir" && ctest -j "$jobs" --timeout 1800 --output-on-failure ${filter:+-R "$filter"}) >"$log/$name-test.log" 2>&1
    grep -E '^[0-9]+% tests passed|\*\*\*|FAILED:|^[[:space:]]+[0-9]+ - ' "$log/$name-test.log" | tail -n 20
    count_ctest "$log/$name-test.log"
}

r_suite() {
    note "R tests"
    local lib=$out/rlib tarball
    rm -rf "$lib" "$out/rpkg"
    mkdir -p "$lib" "$out/rpkg"
    if ! (cd "$out/rpkg" && R CMD build --no-build-vignettes --no-manual "$root" >"$log/r-build.log" 2>&1); then
        echo "R CMD build failed, see $log/r-build.log"
        failed=$((failed + 1))
        return
    fi
    tarball=$(ls "$out"/rpkg/keldra_*.tar.gz)
    if ! MAKEFLAGS="-j$jobs" R CMD INSTALL --library="$lib" "$tarball" >"$log/r-install.log" 2>&1; then
        echo "R CMD INSTALL failed, see $log/r-install.log"
        tail -n 30 "$log/r-install.log"
        failed=$((failed + 1))
        return
    fi
    local counts
    counts=$(cd "$root/tests/testthat" && R_LIBS="$lib" Rscript --vanilla -e '
        suppressMessages(library(testthat))
        res <- as.data.frame(test_dir(".", package = "keldra", load_package = "installed",
                                      reporter = ProgressReporter$new(show_praise = FALSE),
                                      stop_on_failure = FALSE, stop_on_warning = FALSE))
        bad <- res$failed > 0 | res$error
        cat("\nRCOUNTS", sum(!bad & !res$skipped), sum(bad), "\n")' 2>&1 | tee "$log/r-test.log" | grep '^RCOUNTS')
    if [ -z "$counts" ]; then
        tail -n 30 "$log/r-test.log"
        failed=$((failed + 1))
        return
    fi
    grep -E '^\[ FAIL|Failure|Error' "$log/r-test.log" | head -n 20
    read -r _ p f <<<"$counts"
    passed=$((passed + p))
    failed=$((failed + f))
}

cpp_suite plain "" ""
cpp_suite asan address ""
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} cpp_suite tsan thread 'ThreadPool|Threaded'
r_suite
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$broken" -eq 0 ]
