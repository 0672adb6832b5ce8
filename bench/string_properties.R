# String properties of 10^6 random 20-mers through the entry point, on one
# thread and on all of them. Compare with BM_StringPropertiesPool of
# keldra_bench (the same loop without R) to see what the conversion costs.
# Usage: Rscript bench/string_properties.R [library directory]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else NULL
library(keldra, lib.loc = lib)

set.seed(20)
n <- 1e6
letters4 <- c("A", "C", "G", "T")
seqs <- vapply(split(sample(letters4, 20 * n, replace = TRUE), rep(seq_len(n), each = 20)),
               paste, "", collapse = "")
names(seqs) <- NULL

time_median <- function(threads, repetitions = 7) {
  keldra:::rcpp_string_properties(seqs, threads)  # warm-up
  median(vapply(seq_len(repetitions), function(i)
    system.time(keldra:::rcpp_string_properties(seqs, threads))[["elapsed"]], 0))
}

all_threads <- parallel::detectCores()
for (threads in unique(c(1L, all_threads))) {
  t <- time_median(threads)
  cat(sprintf("threads %2d: %.1f ms per 10^6 sequences, %.0f ns per sequence\n",
              threads, 1e3 * t, 1e9 * t / n))
}
