# The time every parallel entry point spends on R's own thread against its
# wall time, at 1 and 8 threads, on benchmark-size inputs. The calling thread
# does no chunk work, so its CPU time is what cannot scale: the conversions
# in, the result vectors out and the core's steps between parallel loops.
# The rest of the wall time is spent waiting for the workers. Its CPU time
# also holds the pool's short watch for the end of each loop, which is
# waiting, not work: an operation of many short loops shows more of it.
# Usage: Rscript bench/r_boundary.R [library directory] [results.rds] [threads]
# With a second argument every result is saved there, to be compared with
# identical() against the results of another build. The third is the thread
# counts to time, comma-separated (default 1,8); to pin each count to its own
# cores, run the script once per count under taskset.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[[1]])) args[[1]] else NULL
save_to <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else NULL
thread_counts <- if (length(args) >= 3) as.integer(strsplit(args[[3]], ",")[[1]]) else c(1L, 8L)
library(keldra, lib.loc = lib)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(script[[1]])), "related_templates.R"))

# CPU seconds of R's thread (the process's main task), from its clock ticks (Linux).
r_thread_cpu <- function() {
  f <- scan(sprintf("/proc/%d/task/%d/stat", Sys.getpid(), Sys.getpid()), "", quiet = TRUE)
  # Fields 14 and 15 after a command name without spaces ("R").
  sum(as.numeric(f[14:15])) / 100
}

read_primers <- function(templates, count, seed) {
  set.seed(seed)
  vapply(seq_len(count), function(i) {
    n <- sample(18:25, 1)
    t <- templates[sample(length(templates), 1)]
    s <- sample(nchar(t) - n, 1)
    x <- strsplit(substr(t, s, s + n - 1), "")[[1]]
    at <- sample(n, sample(0:3, 1))
    x[at] <- sample(c("A", "C", "G", "T"), length(at), replace = TRUE)
    paste(x, collapse = "")
  }, "")
}

pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)
templates <- related(1000, 2000, 0.02, 4, ambiguity = 0.001)
none <- rep(NA_integer_, 1000)
primers <- read_primers(templates, 1000, 3108)
set.seed(16)
melting_primers <- unique(vapply(sample(20:25, 20000, replace = TRUE), function(n)
  paste(sample(c("A", "C", "G", "T"), n, replace = TRUE), collapse = ""), ""))
set.seed(21)
background <- rawToChar(as.raw(sample(c(65L, 67L, 71L, 84L), 5e6, replace = TRUE)))
at <- sample.int(5e6 - 2000, 100)
pairs <- as.vector(rbind(substring(background, at, at + 19L),
                         keldra:::rcpp_reverse_complement(substring(background, at + 500L, at + 519L))))
strands <- keldra:::rcpp_prepare_strands(background, NA_integer_, NA_integer_, NA_integer_, NA_integer_,
                                         parallel::detectCores())
no <- integer(0)

calls <- list(
  enumerate_candidates = function(threads) keldra:::rcpp_enumerate_candidates(
    templates, none, none, 18L, 25L, TRUE, 64, rep(NA_real_, 8), threads, Inf),
  binding_sites = function(threads) keldra:::rcpp_binding_sites(
    primers, templates, rep(0L, 1000), rep(2000L, 1000), "within", 3L, Inf, threads, FALSE, TRUE,
    no, no, no, NA_real_, 30L, pcr, 310.15, 0.6),
  initial_candidates = function(threads) keldra:::rcpp_initial_candidates(
    templates[1:500], none[1:500], none[1:500], 18L, 25L, TRUE, 64, 2L, 0.1, 3L, threads, Inf),
  # The handle's construction decides the coverage; its summary is read back.
  design_coverage = function(threads) {
    d <- keldra:::rcpp_design_coverage(primers, templates, rep(0L, 1000), rep(2000L, 1000), FALSE, "within", 1L, 1,
                                       -13, 30L, pcr, -20, 0.5, 310.15, 0, no, no, no, threads, Inf)
    keldra:::rcpp_design_select(d, rep(1, length(primers)), 1, 1, Inf, 0L, 1, 0L, list(), logical(0), TRUE,
                                threads, Inf)
  },
  off_targets = function(threads) keldra:::rcpp_off_targets(
    pairs, rep(c(FALSE, TRUE), 100), strands, "within", 3L, 3000L, 3L, 1e6, 1e4, FALSE, NA_real_, 0L, numeric(0),
    no, no, no, no, no, no, threads),
  melting_temperatures = function(threads) keldra:::rcpp_melting_temperatures(melting_primers, pcr, threads)
)
# The candidates' strings are made when read: the same call with every one read.
calls <- append(calls, list(enumerate_read_all = function(threads)
  nchar(calls$enumerate_candidates(threads)$sequence, "bytes")), after = 1)

measure <- function(f, threads, repetitions = 3) {
  f(threads)  # warm-up
  gc()
  runs <- vapply(seq_len(repetitions), function(i) {
    cpu <- r_thread_cpu()
    wall <- system.time(f(threads), gcFirst = FALSE)[["elapsed"]]
    c(wall, r_thread_cpu() - cpu)
  }, c(0, 0))
  c(wall = median(runs[1, ]), r_thread = median(runs[2, ]))
}

saved <- list()
cat(sprintf("%-22s %7s %9s %11s %9s %9s\n", "entry point", "threads", "wall_ms", "r_thread_ms", "waiting", "r_share"))
for (name in names(calls)) {
  for (threads in thread_counts) {
    m <- measure(calls[[name]], threads)
    cat(sprintf("%-22s %7d %9.0f %11.0f %9.0f %9.2f\n", name, threads, 1e3 * m[["wall"]], 1e3 * m[["r_thread"]],
                1e3 * (m[["wall"]] - m[["r_thread"]]), m[["r_thread"]] / m[["wall"]]))
  }
  if (!is.null(save_to)) saved[[name]] <- calls[[name]](8L)
}
if (!is.null(save_to)) saveRDS(saved, save_to)
