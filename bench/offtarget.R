# Strands of one random background prepared once through the entry point,
# then the same off-target check run five times on them: preparation time
# against check time, on all threads. Compare with BM_OffTargetPrepared of
# keldra_bench (the same without R's conversions).
# Usage: Rscript bench/offtarget.R [megabases] [library directory]
args <- commandArgs(trailingOnly = TRUE)
mb <- if (length(args) >= 1) as.numeric(args[[1]]) else 20
lib <- if (length(args) >= 2) args[[2]] else NULL
library(keldra, lib.loc = lib)

set.seed(21)
n <- mb * 1e6
background <- rawToChar(as.raw(sample(c(65L, 67L, 71L, 84L), n, replace = TRUE)))
threads <- parallel::detectCores()

# 100 PCR pairs read from the background: a plus primer and, downstream, a minus one.
starts <- sample.int(n - 2000, 100)
fw <- substring(background, starts, starts + 19L)
rev <- keldra:::rcpp_reverse_complement(substring(background, starts + 500L, starts + 519L))
primers <- as.vector(rbind(fw, rev))
directions <- rep(c(FALSE, TRUE), 100)

prepare_s <- system.time(strands <- keldra:::rcpp_prepare_strands(background, NA_integer_, NA_integer_,
                                                                   NA_integer_, NA_integer_, threads))[["elapsed"]]
none <- integer(0)
for (mm in c(0L, 3L)) {
  run <- function() keldra:::rcpp_off_targets(
    primers, directions, strands, "within", mm, 3000L, 3L, 1e6, 1e4, FALSE, NA_real_, 0L, numeric(0),
    none, none, none, none, none, none, threads)
  # Timed at the top level, so that the last report stays in `r`.
  check_s <- numeric(5)
  for (i in 1:5) check_s[i] <- system.time(r <- run())[["elapsed"]]
  cat(sprintf("%g Mb, %d primers, %d mismatches, %d threads: preparing %.0f ms, check median %.0f ms (%.1f checks per preparation), %d sites, %.0f products\n",
              mb, length(primers), mm, threads, 1e3 * prepare_s, 1e3 * median(check_s), prepare_s / median(check_s),
              nrow(r$sites), r$product_count))
}
