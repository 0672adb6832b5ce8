# Related templates of one random ancestor for the R benchmarks: each base
# substituted with probability `divergence` and made N with probability
# `ambiguity`. Sourced by the scripts beside it.
related <- function(count, length, divergence, seed, ambiguity = 0) {
  set.seed(seed)
  ancestor <- sample(c("A", "C", "G", "T"), length, replace = TRUE)
  vapply(seq_len(count), function(i) {
    s <- ancestor
    k <- which(runif(length) < divergence)
    s[k] <- sample(c("A", "C", "G", "T"), length(k), replace = TRUE)
    if (ambiguity > 0) s[runif(length) < ambiguity] <- "N"
    paste(s, collapse = "")
  }, "")
}

