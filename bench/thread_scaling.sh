#!/bin/sh
# Runs one benchmark filter at 1, 2, 4, 8 and all threads, each pinned to
# that many distinct cores, and prints the counters of every run. The
# filter, a regular expression matched from the start of the name, writes
# the threads argument as THREADS (0 stands for all threads):
#   bench/thread_scaling.sh build/plain/keldra_bench \
#       '^BM_Design/op:0/templates:5000/primers:10000/mm:0/rule:0/threads:THREADS'
set -u
bench=$1
filter=$2
all=$(nproc)
header=1
for n in 1 2 4 8 0; do
    cores=$n
    [ "$n" -eq 0 ] && cores=$all
    [ "$cores" -gt "$all" ] && continue
    f=$(printf '%s' "$filter" | sed "s/THREADS/$n/g")
    taskset -c 0-$((cores - 1)) "$bench" --benchmark_filter="$f/" --benchmark_counters_tabular=true \
        2>/dev/null | grep -E "^BM_|^Benchmark" | if [ $header -eq 1 ]; then cat; else grep -v '^Benchmark'; fi
    header=0
done
