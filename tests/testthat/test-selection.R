greedy <- function(coverage, templates, weights = rep(1, length(coverage)), allowed = rep(TRUE, length(coverage)),
                   qualities = list(), quality_weight = 0, share = 1, max_primers = 0, exhaustive = FALSE,
                   threads = 2L, timeout = Inf) {
  keldra:::rcpp_greedy_select(coverage, qualities, as.integer(templates), as.numeric(weights), allowed,
                              quality_weight, share, max_primers, exhaustive, threads, timeout)
}

test_that("greedy selection picks the best score first and names its stop", {
  coverage <- list(c(1L, 2L), c(1L, 2L, 3L), 4L, c(4L, 5L))
  got <- greedy(coverage, 6)
  expect_identical(names(got), c("primer", "gain", "new_templates", "stop", "coverable", "covered", "evaluations"))
  expect_identical(got$primer, c(2L, 4L))
  expect_identical(got$gain, c(3, 2))
  expect_identical(got$new_templates, c(3L, 2L))
  expect_identical(got$stop, "complete")
  expect_identical(got$coverable, 5L)
  expect_identical(got$covered, c(rep(TRUE, 5), FALSE))
  expect_identical(got$evaluations, 0)

  expect_identical(greedy(coverage, 6, share = 0.5)$stop, "target")
  expect_identical(greedy(coverage, 6, share = 0)$primer, integer())
  expect_identical(greedy(coverage, 6, allowed = c(TRUE, FALSE, NA, TRUE))$primer, c(1L, 4L))
  expect_identical(greedy(coverage, 6, weights = c(1, 1, 0, 0))$primer, 2L)
  limited <- greedy(coverage, 6, max_primers = 1)
  expect_identical(limited$primer, 2L)
  expect_identical(limited$stop, "max_primers")
  expect_identical(greedy(coverage, 6, max_primers = NaN)$primer, c(2L, 4L))
  expect_identical(greedy(coverage, 6, exhaustive = TRUE)$primer, c(2L, 4L))

  empty <- greedy(list(), 3)
  expect_identical(empty$primer, integer())
  expect_identical(empty$stop, "complete")
  expect_identical(empty$covered, rep(FALSE, 3))
})

test_that("qualities weigh the templates a candidate would newly cover", {
  # Candidate 2 binds template 3 well; with the qualities it beats candidate 1.
  coverage <- list(c(1L, 2L), c(2L, 3L, 3L))
  qualities <- list(c(0, 0), c(0, 1, 0.5))
  plain <- greedy(coverage, 3, qualities = list())
  expect_identical(plain$primer, c(1L, 2L))
  got <- greedy(coverage, 3, qualities = qualities, quality_weight = 2)
  expect_identical(got$primer, c(2L, 1L))
  # (2 x 0 + 1) + (2 x 1 + 1), the duplicate template read at its first entry.
  expect_identical(got$gain, c(4, 1))
  expect_gt(got$evaluations, 0)
  expect_identical(greedy(coverage, 3, qualities = qualities, quality_weight = 2, exhaustive = TRUE)$primer,
                   got$primer)
})

test_that("greedy arguments are checked with their messages", {
  coverage <- list(1:2, 2:3)
  q <- list(c(0.5, 0.5), c(0.5, 0.5))
  cases <- list(
    list(list(coverage, -1), "the number of templates must not be negative"),
    list(list(coverage, 3, weights = 1), "every candidate needs a weight and a gate decision"),
    list(list(coverage, 3, allowed = TRUE), "every candidate needs a weight and a gate decision"),
    list(list(coverage, 3, quality_weight = Inf, qualities = q), "the quality weight must be finite"),
    list(list(coverage, 3, quality_weight = NaN), "the quality weight must be finite"),
    list(list(coverage, 3, quality_weight = 1, qualities = q[1]), "every candidate needs its qualities"),
    list(list(list(1:2, c(3L, 2L)), 3), "The templates of candidate 2 must be sorted."),
    list(list(list(1:2, c(0L, 2L)), 3), "candidate 2 covers a template that does not exist"),
    list(list(list(NA_integer_), 3, weights = 1, allowed = TRUE), "candidate 1 covers a template that does not exist"),
    list(list(list(c(1L, NA)), 3, weights = 1, allowed = TRUE), "candidate 1 covers a template that does not exist"),
    list(list(list(1:4), 3, weights = 1, allowed = TRUE), "candidate 1 covers a template that does not exist"),
    list(list(coverage, 3, quality_weight = 1, qualities = list(0.5, q[[2]])),
         "candidate 1 needs a quality for each event"),
    list(list(coverage, 3, quality_weight = 1, qualities = list(c(0.5, 1.5), q[[2]])),
         "candidate 1 has a quality outside [0, 1]"),
    list(list(coverage, 3, quality_weight = 1, qualities = list(q[[1]], c(NA, 0))),
         "candidate 2 has a quality outside [0, 1]"),
    list(list(coverage, 3, share = 1.5), "the required share must be in [0, 1]"),
    list(list(coverage, 3, share = NaN), "the required share must be in [0, 1]"),
    list(list(coverage, 3, timeout = -1), "The timeout must be a number of seconds, not negative.")
  )
  for (case in cases) expect_error(do.call(greedy, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  # Without a quality weight the qualities are never read.
  expect_identical(greedy(coverage, 3, qualities = list("not read"), quality_weight = 0)$stop, "complete")
})

test_that("a time limit ends the picks with a partial result, or the call before them", {
  # 3,000 candidates that each cover one template: thousands of picks.
  n <- 3000L
  coverage <- as.list(seq_len(n))
  expect_error(greedy(coverage, n, timeout = 0), "the time limit was reached", fixed = TRUE)
  got <- tryCatch(greedy(coverage, n, weights = rev(seq_len(n)), exhaustive = TRUE, timeout = 0.05),
                  error = function(e) conditionMessage(e))
  if (is.character(got)) {
    expect_identical(got, "the time limit was reached")  # met in the pass before the picks
  } else {
    expect_true(got$stop %in% c("interrupted", "complete"))
    expect_identical(got$primer, seq_along(got$primer))
    expect_identical(sum(got$covered), length(got$primer))
  }
})

test_that("best subsets give each size's most covering subset", {
  coverage <- list(c(1L, 2L), c(3L, 2L), 4L, 1:3)
  got <- keldra:::rcpp_best_subsets(coverage, 5L, c(0, 0, 0, -1), 10L, Inf)
  expect_identical(names(got), c("size", "covered", "exact", "members"))
  expect_identical(got$size, 1:4)
  expect_identical(got$covered, c(3L, 4L, 4L, 4L))
  expect_identical(got$exact, rep(TRUE, 4))
  expect_identical(got$members[1:3], list(4L, c(3L, 4L), c(1L, 2L, 3L)))

  heuristic <- keldra:::rcpp_best_subsets(coverage, 5L, c(0, 0, 0, -1), 0L, Inf)
  expect_identical(heuristic$exact, rep(FALSE, 4))
  expect_true(all(heuristic$covered <= got$covered))
  expect_identical(heuristic$covered[1], 3L)

  empty <- keldra:::rcpp_best_subsets(list(), 0L, numeric(), 5L, Inf)
  expect_identical(empty$size, integer())
  expect_identical(empty$members, list())
})

test_that("best-subset arguments are checked with their messages", {
  cases <- list(
    list(list(list(1L), -1L, 0, 1L, Inf), "the number of templates and the limit must not be negative"),
    list(list(list(1L), 1L, 0, -1L, Inf), "the number of templates and the limit must not be negative"),
    list(list(list(1L), 1L, numeric(), 1L, Inf), "every primer needs a merit"),
    list(list(list(1L, 2L), 1L, c(0, 0), 1L, Inf), "primer 2 covers a template that does not exist"),
    list(list(list(NA_integer_), 1L, 0, 1L, Inf), "primer 1 covers a template that does not exist")
  )
  for (case in cases)
    expect_error(do.call(keldra:::rcpp_best_subsets, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
})

test_that("an exhaustive search that is too large stops at its time limit", {
  coverage <- as.list(rep(1:20, 3))
  expect_error(keldra:::rcpp_best_subsets(coverage, 20L, rep(0, 60), 100L, 0.2), "the time limit was reached",
               fixed = TRUE)
})

test_that("an interrupt ends a long exhaustive search", {
  skip_without_proc_tasks()
  # The exhaustive search runs on the calling thread, without a pool.
  res <- interrupted_call("keldra:::rcpp_best_subsets(as.list(rep(1:20, 3)), 20L, rep(0, 60), 100L, Inf)",
                          pool = FALSE)
  expect_identical(res, "interrupt")
})

test_that("greedy selection on candidates of the wood mouse set", {
  seqs <- read_shared_fasta("woodmouse-cytb.fa")
  # Coverage by exact occurrence of each 12-mer of the first sequence.
  first <- gsub("N", "", seqs[[1]])
  starts <- seq(1, nchar(first) - 11, by = 7)
  kmers <- substring(first, starts, starts + 11)
  coverage <- lapply(kmers, function(k) which(grepl(k, seqs, fixed = TRUE)))
  lazy <- greedy(coverage, length(seqs))
  full <- greedy(coverage, length(seqs), exhaustive = TRUE)
  expect_identical(lazy, full)
  expect_identical(lazy$stop, "complete")
  expect_identical(sum(lazy$covered), lazy$coverable)
  subsets <- keldra:::rcpp_best_subsets(coverage[lazy$primer], length(seqs), rep(0, length(lazy$primer)), 20L, Inf)
  expect_identical(subsets$covered[length(lazy$primer)], lazy$coverable)
})
