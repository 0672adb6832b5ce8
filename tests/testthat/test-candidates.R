enumerate <- function(sequences, start = NA_integer_, end = NA_integer_, min_length = 3L, max_length = 3L,
                      overlap = TRUE, max_degeneracy = Inf, limits = rep(NA_real_, 8), threads = 2L,
                      timeout = Inf) {
  n <- length(sequences)
  keldra:::rcpp_enumerate_candidates(sequences, rep_len(as.integer(start), n), rep_len(as.integer(end), n),
                                     min_length, max_length, overlap, max_degeneracy, limits, threads, timeout)
}

test_that("candidates come with first occurrence and template count, 1-based", {
  got <- enumerate(c("ACGAACG", "TTACG"))
  expect_identical(names(got), c("sequence", "template", "position", "template_count", "windows", "distinct"))
  expect_identical(got$sequence, c("ACG", "CGA", "GAA", "AAC", "TTA", "TAC"))
  expect_identical(got$template, c(1L, 1L, 1L, 1L, 2L, 2L))
  expect_identical(got$position, c(1L, 2L, 3L, 4L, 1L, 2L))
  expect_identical(got$template_count, c(2L, 1L, 1L, 1L, 1L, 1L))
  expect_identical(got$windows, 8)
  expect_identical(got$distinct, 6)

  empty <- enumerate(character())
  expect_identical(empty$sequence, character())
  expect_identical(empty$template, integer())
  expect_identical(empty$windows, 0)
})

test_that("arguments are checked in order, with their messages", {
  seqs <- c("ACGTACGT", "ACGTTT")
  lengths_message <- "The primer lengths must be positive, smallest first."
  cases <- list(
    list(args = list(c("ACGT", NA), limits = rep(NA_real_, 7), min_length = 0L),
         message = "The limits need eight values: min and max of gc_ratio, gc_clamp, runs and repeats."),
    list(args = list(c("ACGT", NA), min_length = 0L), message = "sequence 2 is NA"),
    list(args = list(c(a = "ACGT", b = NA), min_length = 0L), message = "b is NA"),
    list(args = list(seqs, min_length = 0L, max_degeneracy = -1), message = lengths_message),
    list(args = list(seqs, min_length = 4L, max_length = 3L), message = lengths_message),
    list(args = list(seqs, min_length = NA_integer_), message = lengths_message),
    list(args = list(seqs, max_degeneracy = -1, timeout = -1),
         message = "max_degeneracy must be a number that is not negative."),
    list(args = list(seqs, max_degeneracy = NA_real_), message = "max_degeneracy must be a number that is not negative."),
    list(args = list(seqs, timeout = NaN), message = "The timeout must be a number of seconds, not negative."),
    list(args = list(seqs, max_length = 65L), message = "primer lengths must be from 1 to 64, smallest first"),
    list(args = list(c("ACGT", "ACUT")), message = "sequence 'template 2': invalid symbol 'U' at position 3"),
    list(args = list(seqs, timeout = 0), message = "the time limit was reached")
  )
  for (case in cases) expect_error(do.call(enumerate, case$args), case$message, fixed = TRUE)
  expect_error(keldra:::rcpp_enumerate_candidates(seqs, 1:3, 1:2, 0L, 3L, TRUE, Inf, rep(NA_real_, 8), 1L, Inf),
               "There must be one region per template.", fixed = TRUE)
  expect_error(keldra:::rcpp_enumerate_candidates(seqs, 1:2, integer(), 0L, 3L, TRUE, Inf, rep(NA_real_, 8), 1L, Inf),
               "There must be one region per template.", fixed = TRUE)
})

test_that("regions: NA is the whole template, bounds are clamped, overlap or within", {
  s <- "ACGTACGTACGTACGTACGT"
  whole <- enumerate(s)
  expect_identical(enumerate(s, start = NA, end = 4L), whole)
  expect_identical(enumerate(s, start = 0L, end = 100L), whole)
  expect_identical(whole$windows, 18)
  for (overlap in c(TRUE, FALSE)) {
    expect_identical(enumerate(s, start = 5L, end = 3L, overlap = overlap)$windows, 0)
    expect_identical(enumerate(s, start = 30L, end = 40L, overlap = overlap)$windows, 0)
  }
  within <- enumerate(s, start = 2L, end = 8L, overlap = FALSE)
  expect_identical(within$sequence, c("GTA", "TAC", "ACG", "CGT"))
  expect_identical(within$position, 3:6)
  expect_identical(within$windows, 4)
  overlapping <- enumerate(s, start = 2L, end = 8L, overlap = TRUE)
  expect_identical(overlapping$windows, 8)
  expect_identical(overlapping$position, 1:4)
})

test_that("degeneracy and property limits", {
  s <- c("ACGTNAGGGGGCA", "ACGTRAGGC")
  single <- enumerate(s, max_degeneracy = 1)
  expect_identical(single$sequence, c("ACG", "CGT", "AGG", "GGG", "GGC", "GCA"))
  expect_identical(single$template_count, c(2L, 2L, 2L, 1L, 2L, 1L))
  expect_true("GTN" %in% enumerate(s, max_degeneracy = 4)$sequence)
  expect_false("GTN" %in% enumerate(s, max_degeneracy = 3.9)$sequence)

  gc_ratio <- function(x) vapply(strsplit(x, ""), function(b) mean(b %in% c("C", "G")), 0)
  longest_run <- function(x) vapply(strsplit(x, ""), function(b) max(rle(b)$lengths), 0L)
  open <- enumerate(s, max_length = 5L, max_degeneracy = 1)
  filtered <- enumerate(s, max_length = 5L, max_degeneracy = 1, limits = c(0.5, NA, NA, NA, NA, 2, NA, NaN))
  expect_identical(filtered$distinct, open$distinct)
  expect_identical(filtered$sequence,
                   open$sequence[gc_ratio(open$sequence) >= 0.5 & longest_run(open$sequence) <= 2])
  expect_lt(length(filtered$sequence), length(open$sequence))

  n40 <- strrep("N", 40)
  expect_identical(enumerate(n40, min_length = 32L, max_length = 33L)$sequence, c(strrep("N", 32), strrep("N", 33)))
  expect_identical(enumerate(n40, min_length = 32L, max_length = 32L, max_degeneracy = 2^63)$distinct, 0)
})

test_that("the result does not depend on the thread count", {
  set.seed(3)
  ancestor <- sample(c("A", "C", "G", "T"), 600, replace = TRUE)
  seqs <- vapply(1:30, function(i) {
    s <- ancestor
    k <- sample(600, 20)
    s[k] <- sample(c("A", "C", "G", "T", "R", "N"), 20, replace = TRUE)
    paste(s, collapse = "")
  }, "")
  one <- enumerate(seqs, min_length = 18L, max_length = 22L, max_degeneracy = 16, threads = 1L)
  expect_identical(enumerate(seqs, min_length = 18L, max_length = 22L, max_degeneracy = 16, threads = 6L), one)
  expect_identical(enumerate(seqs, min_length = 18L, max_length = 22L, max_degeneracy = 16, threads = -3L), one)
  expect_identical(one$windows, sum(pmax(0, nchar(seqs) - 17)) + sum(pmax(0, nchar(seqs) - 18)) +
                     sum(pmax(0, nchar(seqs) - 19)) + sum(pmax(0, nchar(seqs) - 20)) + sum(pmax(0, nchar(seqs) - 21)))
  expect_true(all(one$template_count >= 1L & one$template_count <= 30L))
})
