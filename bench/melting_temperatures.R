# Melting temperatures of 20,000 distinct random 20- to 25-mers through the
# entry point, on one thread and on eight, as medians of several runs. Compare
# with BM_MeltingTemperatures20k of keldra_bench (the same kind of primers
# without R).
# Usage: Rscript bench/melting_temperatures.R [library directory]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else NULL
library(keldra, lib.loc = lib)

set.seed(16)
n <- 20000
random_primer <- function(length) paste(sample(c("A", "C", "G", "T"), length, replace = TRUE), collapse = "")
primers <- character(0)
while (length(primers) < n)
  primers <- unique(c(primers, vapply(sample(20:25, n - length(primers), replace = TRUE), random_primer, "")))
# The concentrations the package's thermodynamic tests use.
pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)

time_median <- function(threads, repetitions = 7) {
  keldra:::rcpp_melting_temperatures(primers, pcr, threads)  # warm-up
  median(vapply(seq_len(repetitions), function(i)
    system.time(keldra:::rcpp_melting_temperatures(primers, pcr, threads))[["elapsed"]], 0))
}

rates <- c()
for (threads in c(1L, 8L)) {
  t <- time_median(threads)
  rates[as.character(threads)] <- n / t
  cat(sprintf("threads %d: %.1f ms per 20,000 primers, %.0f primers per second, %.2f us per primer and thread\n",
              threads, 1e3 * t, n / t, 1e6 * t * threads / n))
}
cat(sprintf("8 threads against 1: %.2f times\n", rates[["8"]] / rates[["1"]]))
