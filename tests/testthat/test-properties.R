string_properties <- keldra:::rcpp_string_properties

test_that("string properties of a table of sequences", {
  cases <- data.frame(
    sequence = c("", "GCGCG", "ATGGC", "ACNNNN", "AANNN", "AAAAAA", "ACACAC", "ANA", "RRRR", "ttggcc", "ATSNG"),
    length   = c(0, 5, 5, 6, 5, 6, 6, 3, 4, 6, 5),
    gc_clamp = c(0, 5, 3, 5, 0, 0, 1, 0, 4, 4, 1),
    gc_ratio = c(0, 1, 0.6, 36 / 72, 18 / 60, 0, 0.5, 6 / 36, 0.5, 4 / 6, 30 / 60),
    runs     = c(0, 1, 2, 5, 5, 6, 1, 3, 4, 2, 3),
    repeats  = c(0, 2, 1, 3, 2, 3, 3, 1, 2, 1, 2),
    stringsAsFactors = FALSE)
  got <- string_properties(cases$sequence, 2L)
  expect_s3_class(got, "data.frame")
  expect_identical(names(got), c("length", "gc_clamp", "gc_ratio", "runs", "repeats"))
  expect_true(all(vapply(got, is.double, logical(1))))
  expect_identical(nrow(got), nrow(cases))
  expect_equal(got, cases[, -1], ignore_attr = TRUE)
})

test_that("an empty vector gives zero rows with the five columns", {
  got <- string_properties(character(), 1L)
  expect_s3_class(got, "data.frame")
  expect_identical(dim(got), c(0L, 5L))
  expect_identical(names(got), c("length", "gc_clamp", "gc_ratio", "runs", "repeats"))
})

test_that("thread counts do not change the result, and 0 or fewer threads run on one", {
  set.seed(3)
  seqs <- vapply(seq_len(5000), function(i)
    paste(sample(c("A", "C", "G", "T", "N", "s"), sample(0:30, 1), replace = TRUE), collapse = ""), "")
  one <- string_properties(seqs, 1L)
  expect_identical(string_properties(seqs, 8L), one)
  expect_identical(string_properties(seqs, 0L), one)
  expect_identical(string_properties(seqs, -4L), one)
  expect_identical(string_properties(seqs, NA_integer_), one)
})

test_that("invalid sequences name the sequence by its label", {
  expect_error(string_properties(c("ACGT", "ACG", "AUG"), 1L),
               "sequence 'sequence 3': invalid symbol 'U' at position 2", fixed = TRUE)
  expect_error(string_properties(c(p6 = "ACGT", p7 = "AC-G"), 1L),
               "sequence 'p7': invalid symbol '-' at position 3", fixed = TRUE)
  expect_error(string_properties(c(a = "ACGT", "AC\tG"), 1L),
               "sequence 'sequence 2': invalid byte 9 at position 3", fixed = TRUE)
  expect_error(string_properties(c("ACGT", NA), 1L), "sequence 2 is NA", fixed = TRUE)
  expect_error(string_properties(c(x = "ACGT", y = NA), 1L), "y is NA", fixed = TRUE)
})

test_that("of bad sequences in different chunks the first one is reported", {
  seqs <- rep("ACGTACGTACGTACGTACGT", 6000)
  seqs[5000] <- "ACGTX"
  seqs[1500] <- "ACGTACU"
  seqs[1501] <- "Z"
  for (threads in c(1L, 8L))
    expect_error(string_properties(seqs, threads),
                 "sequence 'sequence 1500': invalid symbol 'U' at position 7", fixed = TRUE)
})
