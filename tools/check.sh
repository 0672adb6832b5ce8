#!/bin/bash
# Runs every test: the C++ suite plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, its threaded suites under ThreadSanitizer, then
# the R suite against the package installed into a private library.
# Each runner writes a JUnit report; the counts come from those reports, and
# a runner that wrote none counts as one failure. A failing test is shown
# with its assertion text and the path of its full log.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KELDRA_BUILD:-$root/build}
jobs=${JOBS:-$(nproc)}
passed=0
failed=0
skipped=0
log=$out/logs
mkdir -p "$log"
rm -rf "$log/failed"

note() { printf '== %s\n' "$*"; }

# Adds the counts of one JUnit report and prints its failing tests.
count_report() {
    local report=$1 label=$2 run_log=$3 result p f s
    result=$(Rscript --vanilla "$root/tools/junit-counts.R" "$report" "$label" "$run_log" "$log/failed/$label" 2>&1)
    grep -v '^COUNTS ' <<<"$result"
    if ! read -r _ p f s < <(grep '^COUNTS ' <<<"$result"); then
        echo "FAILED $label: its report could not be counted; see $run_log"
        failed=$((failed + 1))
        return
    fi
    printf '   %s: %d tests passed, %d failed, %d skipped\n' "$label" "$p" "$f" "$s"
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
}

cpp_suite() {
    local name=$1 sanitize=$2 filter=$3 dir=$out/$1
    local report=$log/$name-junit.xml
    note "C++ tests ($name)"
    rm -f "$report"
    if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_SANITIZE="$sanitize" \
              -DKELDRA_BENCH="$([ -z "$sanitize" ] && echo ON || echo OFF)" -DKELDRA_R_TESTS=ON >"$log/$name-configure.log" 2>&1 &&
           cmake --build "$dir" -j "$jobs" >"$log/$name-build.log" 2>&1; }; then
        echo "FAILED $name: the build failed, see $log/$name-configure.log and $log/$name-build.log"
        tail -n 30 "$log/$name-build.log" 2>/dev/null
        failed=$((failed + 1))
        return
    fi
    (cd "$dir" && ctest -j "$jobs" --timeout 1800 --output-on-failure --output-junit "$report" \
        ${filter:+-R "$filter"}) >"$log/$name-test.log" 2>&1
    count_report "$report" "$name" "$log/$name-test.log"
}

r_suite() {
    local lib=$out/rlib report=$log/r-junit.xml
    note "R tests"
    rm -f "$report"
    if ! JOBS=$jobs "$root/tools/install-package.sh" "$out/rpkg" "$lib" "$log"; then
        failed=$((failed + 1))
        return
    fi
    # shellcheck disable=SC2016 # R code, expanded by R
    (cd "$root/tests/testthat" && R_LIBS="$lib" Rscript --vanilla -e '
        suppressMessages(library(testthat))
        reporter <- MultiReporter$new(list(JunitReporter$new(file = commandArgs(TRUE)[1]),
                                           ProgressReporter$new(show_praise = FALSE)))
        invisible(test_dir(".", package = "keldra", load_package = "installed", reporter = reporter,
                           stop_on_failure = FALSE, stop_on_warning = FALSE))' "$report") >"$log/r-test.log" 2>&1
    count_report "$report" r "$log/r-test.log"
}

cpp_suite plain "" ""
cpp_suite asan address ""
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} cpp_suite tsan thread 'ThreadPool|Threaded'
r_suite
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
