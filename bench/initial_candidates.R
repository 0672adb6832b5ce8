# Initial candidates through the entry point on related templates of 2 kb
# (lengths 18 to 25, 2 mismatches), and tiered evaluation of 100,000
# candidates against computing every property on every one. Compare with
# BM_InitialCandidates, BM_TieredEvaluation and BM_EveryProperty of
# keldra_bench, which time the phases without R.
# Usage: Rscript bench/initial_candidates.R [library directory]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else NULL
library(keldra, lib.loc = lib)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(script[[1]])), "related_templates.R"))


# Peak resident memory of this process since the last reset, in MB (Linux).
reset_peak <- function() if (file.exists("/proc/self/clear_refs")) try(cat("5", file = "/proc/self/clear_refs"), TRUE)
peak_mb <- function() {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

median_time <- function(f, repetitions = 3) median(vapply(seq_len(repetitions), function(i)
  system.time(f())[["elapsed"]], 0))

all_threads <- parallel::detectCores()
for (count in c(500L, 2000L)) for (divergence in c(0.01, 0.05)) {
  seqs <- related(count, 2000, divergence, 4)
  none <- rep(NA_integer_, count)
  for (threads in unique(c(1L, 8L, all_threads))) {
    run <- function() keldra:::rcpp_initial_candidates(seqs, none, none, 18L, 25L, TRUE, 64, 2L, 0.1, 3L, threads, Inf)
    reset_peak()
    first <- system.time(result <- run())[["elapsed"]]
    peak <- peak_mb()
    # Runs of minutes are timed once.
    t <- if (first > 30) first else median(c(first, vapply(1:2, function(i) system.time(run())[["elapsed"]], 0)))
    cat(sprintf("%4d templates, %2.0f%% divergence, %2d threads: %6.2f s, peak %5.0f MB, %d candidates, %d merged\n",
                count, 100 * divergence, threads, t, peak, length(result$windows$sequence),
                length(result$merged$sequence)))
  }
}

pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0)
seqs <- related(300, 2000, 0.03, 5)
none <- rep(NA_integer_, 300)
windows <- keldra:::rcpp_enumerate_candidates(seqs, none, none, 18L, 25L, TRUE, 1, rep(NA_real_, 8), all_threads, Inf)
candidates <- windows$sequence[seq(1, length(windows$sequence), by = 3)][1:100000]
properties <- c("gc_ratio", "runs", "hairpin", "self_dimer", "melting_lowest", "melting_highest")
mins <- c(0.4, NA, -3, -6, 55, NA)
maxs <- c(0.6, 4, NA, NA, NA, 65)
for (threads in unique(c(1L, all_threads))) {
  computed <- NA
  tiered <- median_time(function() {
    s <- keldra:::rcpp_store_new(candidates)
    keldra:::rcpp_store_tiered(s, integer(), properties, mins, maxs, pcr, 310.15, threads, Inf)
    computed <<- sum(keldra:::rcpp_store_info(s)$computations)
  })
  every <- median_time(function() {
    s <- keldra:::rcpp_store_new(candidates)
    for (p in c("gc_ratio", "hairpin", "self_dimer", "melting_lowest"))
      keldra:::rcpp_store_values(s, p, pcr, 310.15, integer(), threads, Inf)
  })
  cat(sprintf("100,000 candidates, %2d threads: tiered %.2f s (%.0f values computed), every property %.2f s, ratio %.2f\n",
              threads, tiered, computed, every, every / tiered))
}
