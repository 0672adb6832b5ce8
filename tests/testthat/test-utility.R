test_that("build information has the language level and the compiler", {
  info <- keldra:::core_build_info()
  expect_identical(names(info), c("cpp_standard", "compiler"))
  expect_type(info$cpp_standard, "integer")
  expect_length(info$cpp_standard, 1)
  expect_gte(info$cpp_standard, 202002L)
  expect_type(info$compiler, "character")
  expect_match(info$compiler, "^[a-z]+ [0-9]")
})

test_that("reverse complements keep names and use upper case", {
  expect_identical(keldra:::rcpp_reverse_complement(c(a = "acgtn", b = "")), c(a = "NACGT", b = ""))
  expect_identical(keldra:::rcpp_reverse_complement(c("AACGTM", "rykmswbdhvn")), c("KACGTT", "NBDHVWSKMRY"))
  expect_identical(keldra:::rcpp_reverse_complement(character(0)), character(0))
  expect_null(names(keldra:::rcpp_reverse_complement("A")))
})

test_that("reverse complements refuse NA and invalid symbols with their labels", {
  cases <- list(
    list(c("ACGT", NA), "sequence 2 is NA"),
    list(c(x = "ACGT", y = NA), "y is NA"),
    list(c("ACGT", "AC", "AUG"), "sequence 'sequence 3': invalid symbol 'U' at position 2"),
    list(c(p1 = "AC\tG"), "sequence 'p1': invalid byte 9 at position 3"),
    list(c("A-C"), "sequence 'sequence 1': invalid symbol '-' at position 2"))
  for (case in cases)
    expect_error(keldra:::rcpp_reverse_complement(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("wait returns its count and honours the time limit", {
  expect_identical(keldra:::rcpp_wait(0L, 1000L, 1L, 0), 0L)
  expect_identical(keldra:::rcpp_wait(-2L, 1000L, 1L, Inf), -2L)
  expect_identical(keldra:::rcpp_wait(8L, 5L, 0L, Inf), 8L)
  expect_identical(keldra:::rcpp_wait(8L, 5L, -3L, 1e7), 8L)
  expect_identical(keldra:::rcpp_wait(16L, 1L, 8L, 1e8), 16L)
  expect_error(keldra:::rcpp_wait(4L, 100L, 1L, 0.25), "the time limit was reached", fixed = TRUE)
  expect_error(keldra:::rcpp_wait(1L, 0L, 1L, 0), "the time limit was reached", fixed = TRUE)
  for (bad in list(NaN, -1, -Inf, NA_real_))
    expect_error(keldra:::rcpp_wait(1L, 0L, 1L, bad),
                 "The timeout must be a number of seconds, not negative.", fixed = TRUE)
})

test_that("an R interrupt during a long call arrives as an interrupt", {
  skip_on_os("windows")
  skip_without_proc_tasks()
  # Sleeps that would last for years.
  expect_identical(interrupted_call("keldra:::rcpp_wait(.Machine$integer.max, 50L, 2L, Inf)"), "interrupt")
})
