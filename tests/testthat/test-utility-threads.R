choose_threads <- keldra:::rcpp_choose_threads

test_that("a requested thread count is returned as it is", {
  got <- choose_threads(3L, 0, 0)
  expect_identical(names(got), c("threads", "limited_by_memory", "physical_cores", "available_memory"))
  expect_identical(got$threads, 3L)
  expect_false(got$limited_by_memory)
  expect_type(got$physical_cores, "integer")
  expect_type(got$available_memory, "double")
  expect_true(got$physical_cores >= 1L)
  expect_true(got$available_memory >= 0)
  expect_identical(choose_threads(5L, Inf, Inf)$threads, 5L)
})

test_that("without a request the machine's cores are proposed", {
  got <- choose_threads(0L, 0, 0)
  expect_false(got$limited_by_memory)
  expect_true(got$threads >= 1L && got$threads <= got$physical_cores)
  expect_identical(choose_threads(-2L, 0, 0)$threads, got$threads)
  expect_identical(choose_threads(NA_integer_, 0, 0)$threads, got$threads)
})

test_that("memory lowers the proposal", {
  machine <- choose_threads(0L, 0, 0)
  skip_if(machine$available_memory == 0, "no memory value on this machine")
  expect_identical(choose_threads(0L, Inf, 1)[c("threads", "limited_by_memory")],
                   list(threads = 1L, limited_by_memory = TRUE))
  # Not even one thread fits into 80 % of the memory: still one thread.
  got <- choose_threads(0L, 0, machine$available_memory)
  expect_identical(got[c("threads", "limited_by_memory")], list(threads = 1L, limited_by_memory = TRUE))
})

test_that("memory needs must be counts", {
  expect_error(choose_threads(0L, -1, 0), "shared_bytes must be a number that is not negative.", fixed = TRUE)
  expect_error(choose_threads(0L, NaN, 0), "shared_bytes must be a number that is not negative.", fixed = TRUE)
  expect_error(choose_threads(0L, 0, NA_real_), "bytes_per_thread must be a number that is not negative.",
               fixed = TRUE)
})
