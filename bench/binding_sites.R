# The binding-site entry point end to end at design size: 1,000 related
# templates of 2 kb, 1,000 primers of 18 to 25 bases, up to 3 mismatches, on
# all threads, without and with the gate. Compare with BM_BindingSitesPhases
# of keldra_bench (conversion and search without R) to see what the R side
# and the result building cost.
# Usage: Rscript bench/binding_sites.R [library directory] [threads]
# The printed hash fingerprints the sites found, to compare builds and
# thread counts.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) && nzchar(args[[1]])) args[[1]] else NULL
library(keldra, lib.loc = lib)

set.seed(3108)
bases <- c("A", "C", "G", "T")
ancestor <- sample(bases, 2000, replace = TRUE)
templates <- vapply(seq_len(1000), function(i) {
  x <- ancestor
  at <- which(runif(2000) < 0.01 + 0.02 * runif(1))
  x[at] <- sample(bases, length(at), replace = TRUE)
  x[runif(2000) < 0.001] <- "N"
  paste(x, collapse = "")
}, "")
primers <- vapply(seq_len(1000), function(i) {
  n <- sample(18:25, 1)
  s <- sample(2000 - n, 1)
  x <- strsplit(substr(templates[sample(1000, 1)], s, s + n - 1), "")[[1]]
  at <- sample(n, sample(0:3, 1))
  x[at] <- sample(bases, length(at), replace = TRUE)
  paste(x, collapse = "")
}, "")
pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)
threads <- if (length(args) >= 2) as.integer(args[[2]]) else parallel::detectCores()
starts <- rep(0L, 1000)
ends <- rep(2000L, 1000)

run <- function(cutoff, chosen = primers, mismatches = 3L) {
  keldra:::rcpp_binding_sites(chosen, templates, starts, ends, "within", mismatches, Inf, threads, FALSE, TRUE,
                              integer(0), integer(0), integer(0), cutoff, 30L, pcr, 310.15, 0.6)
}
median_time <- function(f, repetitions = 3) median(vapply(seq_len(repetitions), function(i)
  system.time(f())[["elapsed"]], 0))

result_hash <- function(result) {
  file <- tempfile()
  on.exit(unlink(file))
  saveRDS(result, file, compress = FALSE)
  unname(tools::md5sum(file))
}
plain <- run(NA_real_)
gated <- run(-16)
cat(sprintf("%d threads, %d sites without the gate, %d with it (-16 kcal/mol); hash %s %s\n", threads,
            length(plain$primer), length(gated$primer), result_hash(plain), result_hash(gated)))
cat(sprintf("without the gate: %.0f ms\n", 1e3 * median_time(function() run(NA_real_))))
cat(sprintf("with the gate:    %.0f ms\n", 1e3 * median_time(function() run(-16))))
# One primer that binds nowhere: conversion and an almost empty search, no result to build.
cat(sprintf("conversion only (one primer, no site): %.0f ms\n",
            1e3 * median_time(function() run(NA_real_, strrep("A", 20), 0L))))
