design_coverage <- keldra:::rcpp_design_coverage
design_select <- keldra:::rcpp_design_select
design_assess <- keldra:::rcpp_design_assess
design_replacements <- keldra:::rcpp_design_replacements
design_replacement_quality <- keldra:::rcpp_design_replacement_quality
design_release <- keldra:::rcpp_design_release

# Monovalent, magnesium, second monovalent, buffer, dNTP, primer, extra (mol/L).
pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)

# Mutated copies of one ancestor, and candidates cut from them (some with a
# changed base), from a fixed seed.
related_set <- function(seed, templates = 12, length = 400, candidates = 40, rate = 0.04) {
  set.seed(seed)
  bases <- c("A", "C", "G", "T")
  ancestor <- sample(bases, length, replace = TRUE)
  texts <- vapply(seq_len(templates), function(i) {
    copy <- ancestor
    hit <- runif(length) < rate
    copy[hit] <- sample(bases, sum(hit), replace = TRUE)
    paste(copy, collapse = "")
  }, "")
  primers <- vapply(seq_len(candidates), function(i) {
    n <- sample(16:22, 1)
    s <- texts[sample(templates, 1)]
    at <- sample(nchar(s) - n, 1)
    p <- strsplit(substr(s, at, at + n - 1), "")[[1]]
    if (runif(1) < 0.3) p[sample(n, 1)] <- sample(bases, 1)
    paste(p, collapse = "")
  }, "")
  list(templates = texts, primers = primers)
}

new_design <- function(s, mismatches = 1L, cutoff = -13, saturation = -20, factor = 0.5, threads = 2L,
                       region = "within", required = 1, penalty = 0, timeout = Inf) {
  n <- length(s$templates)
  design_coverage(s$primers, s$templates, rep(0L, n), nchar(s$templates), FALSE, region, mismatches, required,
                  cutoff, 30L, pcr, saturation, factor, 310.15, penalty, integer(0), integer(0), integer(0),
                  threads, timeout)
}

select_all <- function(d, costs, quality_weight = 0, share = 1, max_primers = 0, iterations = 0L, seed = 1,
                       limit = 20L, targets = list(), universe = logical(0), best_only = FALSE, threads = 2L,
                       timeout = Inf) {
  design_select(d, costs, quality_weight, share, max_primers, iterations, seed, limit, targets, universe,
                best_only, threads, timeout)
}

result_names <- c("set", "curve", "greedy_size", "stop", "coverable", "covered", "lower_bound", "subset_size",
                  "subset_covered", "subset_exact", "subset_members", "local_iterations", "local_improvements",
                  "local_dropped", "local_swaps", "local_interrupted", "cost")

test_that("confirmed coverage and qualities agree with the binding-site and energy entry points", {
  cutoff <- -13; saturation <- -20; factor <- 0.5
  sets <- list(related = related_set(3))
  wood <- tryCatch(read_shared_fasta("woodmouse-cytb.fa"), condition = function(e) NULL)
  if (!is.null(wood)) {
    set.seed(9)
    clean <- wood[!grepl("N", substr(wood, 30, 930))]
    primers <- vapply(1:25, function(i) {
      s <- clean[sample(length(clean), 1)]; at <- sample(30:900, 1); substr(s, at, at + sample(17:21, 1))
    }, "")
    sets$woodmouse <- list(templates = unname(wood), primers = primers)
  }
  cleared <- 0L
  for (name in names(sets)) {
    s <- sets[[name]]
    n <- length(s$templates)
    for (mm in 0:2) {
      d <- new_design(s, mismatches = mm, cutoff = cutoff, saturation = saturation, factor = factor)
      sites <- keldra:::rcpp_binding_sites(s$primers, s$templates, rep(0L, n), nchar(s$templates), "within", mm,
                                           Inf, 2L, FALSE, FALSE, integer(0), integer(0), integer(0), cutoff, 30L,
                                           pcr, 310.15, 0)
      inside <- sites$in_region
      open <- keldra:::rcpp_binding_sites(s$primers, s$templates, rep(0L, n), nchar(s$templates), "within", mm,
                                          Inf, 2L, FALSE, FALSE, integer(0), integer(0), integer(0), NA_real_, 30L,
                                          pcr, 310.15, 0)
      cleared <- cleared + length(setdiff(paste(open$primer, open$template)[open$in_region],
                                          paste(sites$primer, sites$template)[inside]))
      for (c in seq_along(s$primers)) {
        covered <- design_assess(d, c, rep(0, length(s$primers)), logical(0), 0L, 2L, Inf)$covered
        mine <- inside & sites$primer == c
        expect_identical(which(covered), sort(sites$template[mine]), info = paste(name, mm, c))
        # The sum of the candidate's qualities over its own templates, from the
        # gate energy of the best passing site of each.
        if (any(mine)) {
          text <- substr(s$templates[sites$template[mine]], sites$start[mine],
                         sites$start[mine] + nchar(s$primers[c]) - 1L)
          e <- keldra:::rcpp_gate_energies(rep(s$primers[c], length(text)), text, pcr, 310.15, 1L)
          q <- keldra:::rcpp_binding_quality(e, sites$mismatches[mine], cutoff, saturation, factor)
          got <- design_replacement_quality(d, c, 1L, c, 2L, Inf)
          expect_equal(got, sum(q), tolerance = 1e-5, info = paste(name, mm, c))
        }
      }
      design_release(d)
    }
  }
  # The gate must have refused some pairs that the search alone finds.
  expect_gt(cleared, 0L)
})

test_that("a design result has its seventeen elements in order", {
  s <- related_set(4)
  d <- new_design(s)
  costs <- rep(1, length(s$primers))
  res <- select_all(d, costs)
  expect_length(res, 1L)
  r <- res[[1]]
  expect_identical(names(r), result_names)
  expect_type(r$set, "integer")
  expect_identical(r$greedy_size, length(r$curve))
  expect_true(r$stop %in% c("complete", "target", "max_primers", "interrupted"))
  expect_length(r$covered, length(s$templates))
  expect_identical(r$cost, sum(costs[r$set]))
  expect_identical(r$subset_size, seq_along(r$set))
  expect_true(all(r$subset_exact))
  expect_identical(r$local_iterations, 0L)
  expect_false(r$local_interrupted)
  expect_true(r$lower_bound <= length(r$set))

  with_local <- select_all(d, costs, iterations = 20L)[[1]]
  expect_identical(names(with_local), result_names)
  expect_true(with_local$local_iterations > 0L || length(with_local$set) < 2L)

  a <- design_assess(d, c(3L, 3L), costs, logical(0), 20L, 2L, Inf)
  expect_identical(names(a), result_names)
  expect_identical(a$cost, 2)
  expect_identical(a$curve, integer(0))
  expect_identical(a$greedy_size, 0L)
  expect_identical(a$coverable, 0L)
  expect_identical(a$stop, "complete")
  expect_identical(c(a$local_iterations, a$local_improvements, a$local_dropped, a$local_swaps), rep(0L, 4))
  expect_false(a$local_interrupted)
})

test_that("select reads its options as documented", {
  s <- related_set(5, templates = 20, rate = 0.1)
  d <- new_design(s)
  costs <- seq(0.1, 2, length.out = length(s$primers))
  full <- select_all(d, costs)[[1]]
  skip_if(length(full$set) < 3L, "the fixture needs a set of three or more")
  # 0, negative and NaN mean no limit; 2.5 is truncated to 2.
  for (m in c(0, -1, NaN)) expect_identical(select_all(d, costs, max_primers = m)[[1]]$set, full$set)
  two <- select_all(d, costs, max_primers = 2.5)[[1]]
  expect_identical(two$set, full$set[1:2])
  expect_identical(two$stop, "max_primers")
  # A universe of FALSE and NA only: everything counts as covered already.
  none <- select_all(d, costs, universe = rep(c(FALSE, NA), 10))[[1]]
  expect_identical(none$set, integer(0))
  # Targets: FALSE and NA exclude a candidate; the results come in target order.
  banned <- rep(TRUE, length(costs))
  banned[full$set[1]] <- NA
  two_targets <- select_all(d, costs, targets = list(rep(TRUE, length(costs)), banned))
  expect_identical(two_targets[[1]]$set, full$set)
  expect_false(full$set[1] %in% two_targets[[2]]$set)
  # best_only completes only the best target.
  best <- select_all(d, costs, targets = list(banned, rep(TRUE, length(costs))), best_only = TRUE)
  expect_true(length(best[[2]]$subset_size) > 0L || length(best[[1]]$subset_size) > 0L)
  expect_true(length(best[[1]]$subset_size) == 0L || length(best[[2]]$subset_size) == 0L)
})

test_that("the design entry points refuse bad arguments with their messages", {
  s <- related_set(6)
  n <- length(s$templates)
  k <- length(s$primers)
  costs <- rep(1, k)
  cov_args <- function(...) {
    a <- list(s$primers, s$templates, rep(0L, n), nchar(s$templates), FALSE, "within", 1L, 1, -13, 30L, pcr, -20,
              0.5, 310.15, 0, integer(0), integer(0), integer(0), 1L, Inf)
    changes <- list(...)
    for (i in names(changes)) a[[as.integer(i)]] <- changes[[i]]
    a
  }
  cases <- list(
    list(cov_args(`7` = -1L), "the number of mismatches must not be negative"),
    list(cov_args(`10` = 1L), "the longest loop must be 2 to 30 bases"),
    list(cov_args(`10` = 31L), "the longest loop must be 2 to 30 bases"),
    list(cov_args(`6` = "overlap"), "the region definition must be 'within' or 'any'"),
    list(cov_args(`12` = -13), "the saturation level must be below the cutoff"),
    list(cov_args(`13` = 1.0000001), "the mismatch factor must be between 0 and 1"),
    list(cov_args(`13` = NaN), "the mismatch factor must be between 0 and 1"),
    list(cov_args(`8` = -1), "required_3prime must be a number that is not negative."),
    list(cov_args(`20` = 0), "the time limit was reached"))
  for (case in cases) expect_error(do.call(design_coverage, case[[1]]), case[[2]], fixed = TRUE)

  d <- do.call(design_coverage, cov_args())
  expect_error(select_all(d, costs[-1]), "every candidate needs a cost", fixed = TRUE)
  expect_error(select_all(d, costs, quality_weight = NaN), "the quality weight must be finite", fixed = TRUE)
  expect_error(select_all(d, costs, quality_weight = Inf), "the quality weight must be finite", fixed = TRUE)
  expect_error(select_all(d, costs, universe = c(TRUE, FALSE)), "the universe needs one entry for each template",
               fixed = TRUE)
  expect_error(select_all(d, costs, targets = list(TRUE)), "every target needs a decision for each candidate",
               fixed = TRUE)
  expect_error(select_all(d, costs, share = 1.5), "the required share must be in [0, 1]", fixed = TRUE)
  expect_error(select_all(d, costs, seed = -1), "seed must be a number that is not negative.", fixed = TRUE)
  for (bad in list(0L, NA_integer_, c(1L, -2L)))
    expect_error(design_assess(d, bad, costs, logical(0), 0L, 1L, Inf), "candidates are counted from 1", fixed = TRUE)
  expect_error(design_assess(d, k + 1L, costs, logical(0), 0L, 1L, Inf), "the set does not fit the candidates",
               fixed = TRUE)
  expect_error(design_assess(d, 1L, costs, c(TRUE, FALSE), 0L, 1L, Inf), "every candidate needs a gate decision",
               fixed = TRUE)
  expect_error(design_replacements(d, c(1L, 2L), 1L, costs[-1], logical(0), 3L, 1L, Inf),
               "every candidate needs a cost", fixed = TRUE)
  expect_error(design_replacements(d, c(1L, 2L), 1L, costs, TRUE, 3L, 1L, Inf),
               "'allowed' needs an entry for every candidate", fixed = TRUE)
  expect_error(design_replacements(d, c(1L, k + 1L), 1L, costs, logical(0), 3L, 1L, Inf),
               "the set has an unknown candidate", fixed = TRUE)
  for (member in c(0L, 3L, NA_integer_))
    expect_error(design_replacements(d, c(1L, 2L), member, costs, logical(0), 3L, 1L, Inf),
                 "the set has no such primer", fixed = TRUE)
  expect_error(design_replacement_quality(d, c(1L, 2L), 1L, k + 1L, 1L, Inf), "an unknown candidate", fixed = TRUE)
  expect_error(design_replacement_quality(d, c(1L, 2L), 1L, 0L, 1L, Inf), "candidates are counted from 1",
               fixed = TRUE)
  design_release(d)
})

test_that("a design handle survives failing calls and answers alike afterwards", {
  s <- related_set(7, templates = 20, rate = 0.1)
  d <- new_design(s)
  k <- length(s$primers)
  costs <- seq(2, 0.1, length.out = k)
  want <- select_all(d, costs, quality_weight = 0.5, iterations = 10L)
  members <- want[[1]]$set
  repl <- design_replacements(d, members, 1L, costs, logical(0), 5L, 2L, Inf)
  qual <- design_replacement_quality(d, members, 1L, seq_len(k), 2L, Inf)

  expect_error(select_all(d, costs, timeout = 0), "the time limit was reached", fixed = TRUE)
  expect_error(select_all(d, costs[-1]), "every candidate needs a cost", fixed = TRUE)
  expect_error(design_assess(d, members, costs, logical(0), 20L, 2L, 0), "the time limit was reached", fixed = TRUE)

  # Another order, another pool size: the same answers.
  expect_identical(design_replacement_quality(d, members, 1L, rev(seq_len(k)), 4L, Inf), rev(qual))
  expect_identical(design_replacements(d, members, 1L, costs, logical(0), 5L, 1L, Inf), repl)
  expect_identical(select_all(d, costs, quality_weight = 0.5, iterations = 10L, threads = 3L), want)
  # A fresh design gives them too.
  fresh <- new_design(s)
  expect_identical(select_all(fresh, costs, quality_weight = 0.5, iterations = 10L), want)
  design_release(fresh)
})

test_that("a design handle survives an R interrupt and answers alike afterwards", {
  skip_on_os("windows")
  skip_without_proc_tasks()
  setup <- c(
    "set.seed(11)",
    "b <- c('A', 'C', 'G', 'T')",
    "a <- sample(b, 300, TRUE)",
    "tm <- vapply(1:8, function(i) { x <- a; h <- runif(300) < 0.05; x[h] <- sample(b, sum(h), TRUE); paste(x, collapse = '') }, '')",
    "pr <- vapply(1:30, function(i) { at <- sample(270, 1); substr(tm[i %% 8 + 1], at, at + 19) }, '')",
    "pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)",
    paste("d <- keldra:::rcpp_design_coverage(pr, tm, rep(0L, 8), nchar(tm), FALSE, 'within', 1L, 1, -13, 30L, pcr,",
          "-20, 0.5, 310.15, 0, integer(0), integer(0), integer(0), 2L, Inf)"),
    "costs <- seq(0.1, 2, length.out = 30)",
    paste("ask <- function() list(keldra:::rcpp_design_select(d, costs, 0.5, 1, 0, 10L, 1, 20L, list(), logical(0),",
          "FALSE, 2L, Inf), keldra:::rcpp_design_replacement_quality(d, 1:2, 1L, 1:30, 2L, Inf))"),
    "want <- ask()")
  # The best subsets of 60 members, every one of them enumerated: far more
  # subsets than could be visited before the interrupt arrives.
  call <- "keldra:::rcpp_design_assess(d, rep(1:30, 2), costs, logical(0), 100L, 2L, Inf)"
  got <- interrupted_call(call, setup, after = "if (identical(ask(), want)) 'same answers' else 'other answers'")
  expect_identical(got, c("interrupt", "same answers"))
})

test_that("replacements order NaN costs after every number", {
  s <- related_set(8, templates = 6, candidates = 80, rate = 0.01)
  d <- new_design(s, mismatches = 0L)
  k <- length(s$primers)
  costs <- rep(c(NaN, 1, 0.5, NA), length.out = k)
  members <- select_all(d, rep(1, k))[[1]]$set
  r <- design_replacements(d, members[1], 1L, costs, logical(0), 1000L, 2L, Inf)
  expect_true(r$needed)
  skip_if(length(r$candidates) < 3L, "the fixture needs several replacements")
  ordered <- costs[r$candidates]
  first_nan <- match(TRUE, is.na(ordered), nomatch = length(ordered) + 1L)
  expect_false(any(is.na(ordered[seq_len(first_nan - 1L)])))
  expect_true(all(is.na(ordered[first_nan:length(ordered)][first_nan <= length(ordered)])))
  expect_false(is.unsorted(ordered[seq_len(first_nan - 1L)]))
  none <- design_replacements(d, members[1], 1L, costs, logical(0), 0L, 2L, Inf)
  expect_identical(none, list(needed = TRUE, candidates = integer(0)))
})

test_that("release is harmless twice, handles are tagged, and collection frees them", {
  s <- related_set(9)
  d <- new_design(s)
  expect_null(design_release(d))
  expect_null(design_release(d))
  expect_error(select_all(d, rep(1, length(s$primers))), "the coverage of the design is no longer valid", fixed = TRUE)
  expect_error(design_assess(d, 1L, 1, logical(0), 0L, 1L, Inf), "the coverage of the design is no longer valid",
               fixed = TRUE)
  expect_error(design_release(1), "Expecting an external pointer: [type=double].", fixed = TRUE)
  expect_error(design_assess("a", 1L, 1, logical(0), 0L, 1L, Inf), "Expecting an external pointer: [type=character].",
               fixed = TRUE)
  other <- new("externalptr")
  expect_error(design_release(other), "this is not a design", fixed = TRUE)
  expect_error(select_all(other, 1), "this is not a design", fixed = TRUE)
  # A handle restored from a file has lost its object.
  restored <- unserialize(serialize(new_design(s), NULL))
  expect_error(select_all(restored, rep(1, length(s$primers))), "the coverage of the design is no longer valid",
               fixed = TRUE)
  for (i in 1:5) new_design(s)
  expect_silent(gc())
})
