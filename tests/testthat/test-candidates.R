enumerate <- function(sequences, start = NA_integer_, end = NA_integer_, min_length = 3L, max_length = 3L,
                      overlap = TRUE, max_degeneracy = Inf, limits = rep(NA_real_, 8), threads = 2L,
                      timeout = Inf) {
  n <- length(sequences)
  keldra:::rcpp_enumerate_candidates(sequences, rep_len(as.integer(start), n), rep_len(as.integer(end), n),
                                     min_length, max_length, overlap, max_degeneracy, limits, threads, timeout)
}

test_that("long candidate lists match a plain enumeration at every thread count", {
  # Enough candidates and letters for the list to be filled in many pieces.
  set.seed(9)
  seqs <- vapply(1:3, function(i) paste(sample(c("A", "C", "G", "t"), 4000, TRUE), collapse = ""), "")
  seqs[3] <- substr(seqs[1], 101, 2100)
  windows <- do.call(rbind, lapply(seq_along(seqs), function(g) {
    n <- nchar(seqs[g])
    grid <- expand.grid(length = 10:12, start = seq_len(n))
    grid <- grid[grid$start + grid$length - 1 <= n, ]
    data.frame(sequence = toupper(substring(seqs[g], grid$start, grid$start + grid$length - 1)), template = g,
               position = grid$start, stringsAsFactors = FALSE)
  }))
  first <- windows[!duplicated(windows$sequence), ]
  counts <- tapply(windows$template, windows$sequence, function(t) length(unique(t)))
  expect_gt(nrow(first), 20000)
  for (threads in c(1L, 2L, 3L, 8L)) {
    got <- enumerate(seqs, min_length = 10L, max_length = 12L, threads = threads)
    expect_identical(got$sequence, first$sequence)
    expect_identical(got$template, as.integer(first$template))
    expect_identical(got$position, as.integer(first$position))
    expect_identical(got$template_count, as.integer(counts[first$sequence]))
    expect_identical(got$windows, as.numeric(nrow(windows)))
  }
})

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

# How many strings of a candidate list R has made so far, from the vector's
# own description.
made_strings <- function(x) {
  line <- grep("deferred strings", capture.output(.Internal(inspect(x))), value = TRUE)
  as.integer(sub(".*: ([0-9]+) of.*", "\\1", line))
}

test_that("candidate strings are made when read, and behave as any character vector", {
  seqs <- c("ACGAACGTTAGC", "TTACGGATC")
  plain <- c(enumerate(seqs, min_length = 4L, max_length = 5L)$sequence)  # every string made
  fresh <- function() enumerate(seqs, min_length = 4L, max_length = 5L)$sequence
  n <- length(plain)

  x <- fresh()
  expect_identical(made_strings(x), 0L)
  expect_identical(x[c(3, 1)], plain[c(3, 1)])
  expect_identical(made_strings(x), 2L)
  expect_identical(x[[3]], plain[[3]])  # read again: the same string, not made twice
  expect_identical(made_strings(x), 2L)
  expect_identical(x, plain)
  expect_identical(unique(x), plain)
  expect_identical(made_strings(x), n)

  # Writing into it, also the empty string that marks an unmade one, and NA.
  # Once the list lets go of it, R writes into the vector itself.
  r <- enumerate(seqs, min_length = 4L, max_length = 5L)
  x <- r$sequence
  r$sequence <- NULL
  invisible(x[2])
  x[2] <- ""
  x[4] <- NA
  expect_identical(x, replace(replace(plain, 2, ""), 4, NA))
  expect_identical(sum(is.na(x)), 1L)
  y <- fresh()
  z <- y
  z[1] <- "A"
  expect_identical(y, plain)
  expect_identical(z, replace(plain, 1, "A"))

  # Saved, sorted, matched, passed back into the package, collected.
  x <- fresh()
  expect_identical(unserialize(serialize(x, NULL)), plain)
  x <- fresh()
  expect_identical(sort(x), sort(plain))
  expect_identical(match(rev(plain), fresh()), rev(seq_len(n)))
  expect_identical(keldra:::rcpp_string_properties(fresh(), 2L), keldra:::rcpp_string_properties(plain, 2L))
  expect_identical(keldra:::rcpp_reverse_complement(fresh()), keldra:::rcpp_reverse_complement(plain))
  gctorture(TRUE)
  x <- fresh()
  got <- c(x[n], x[1], paste0(x, collapse = ""))
  gctorture(FALSE)
  expect_identical(got, c(plain[n], plain[1], paste0(plain, collapse = "")))
  for (i in 1:3) gc()
  expect_identical(enumerate(character())$sequence, character())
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

initial <- function(sequences, start = NA_integer_, end = NA_integer_, min_length = 16L, max_length = 17L,
                    overlap = TRUE, max_degeneracy = 64, mismatches = 1L, base_share = 0.1, fixed_3prime = 2L,
                    threads = 2L, timeout = Inf) {
  n <- length(sequences)
  keldra:::rcpp_initial_candidates(sequences, rep_len(as.integer(start), n), rep_len(as.integer(end), n),
                                   min_length, max_length, overlap, max_degeneracy, mismatches, base_share,
                                   fixed_3prime, threads, timeout)
}

related_templates <- function(count, length, substitutions, seed) {
  set.seed(seed)
  ancestor <- sample(c("A", "C", "G", "T"), length, replace = TRUE)
  vapply(seq_len(count), function(i) {
    s <- ancestor
    k <- sample(length, substitutions)
    s[k] <- sample(c("A", "C", "G", "T"), substitutions, replace = TRUE)
    paste(s, collapse = "")
  }, "")
}

# Templates a primer covers, from the texts alone: a start where it has at
# most `mismatches` unpaired bases (codes sharing no base), its 3' base
# pairs and at most two N face it. The templates have no region.
covered_templates <- function(primer, templates, mismatches) {
  code <- c(A = 1L, C = 2L, M = 3L, G = 4L, R = 5L, S = 6L, V = 7L, T = 8L, W = 9L, Y = 10L, H = 11L, K = 12L,
            D = 13L, B = 14L, N = 15L)
  p <- code[strsplit(primer, "")[[1]]]
  L <- length(p)
  sum(vapply(templates, function(t) {
    tc <- code[strsplit(toupper(t), "")[[1]]]
    if (length(tc) < L) return(FALSE)
    for (s in seq_len(length(tc) - L + 1)) {
      w <- tc[s:(s + L - 1)]
      unpaired <- bitwAnd(p, w) == 0
      if (sum(unpaired) <= mismatches && !unpaired[L] && sum(w == 15L) <= 2) return(TRUE)
    }
    FALSE
  }, logical(1)))
}

test_that("initial candidates: the windows, and consensus primers that cover more than their leaders", {
  seqs <- related_templates(16, 150, 12, 21)
  got <- initial(seqs)
  expect_identical(names(got), c("windows", "merged"))
  expect_identical(got$windows, enumerate(seqs, min_length = 16L, max_length = 17L, max_degeneracy = 64))
  merged <- got$merged
  expect_identical(names(merged), c("sequence", "template", "position", "members", "added_variants", "covered"))
  expect_identical(vapply(merged, typeof, ""), c(sequence = "character", template = "integer",
                                                 position = "integer", members = "integer",
                                                 added_variants = "double", covered = "integer"))
  expect_gt(length(merged$sequence), 0)
  expect_true(all(merged$members >= 2L))
  for (i in seq_along(merged$sequence)) {
    consensus <- merged$sequence[i]
    leader <- substr(seqs[merged$template[i]], merged$position[i], merged$position[i] + nchar(consensus) - 1L)
    expect_identical(merged$covered[i], covered_templates(consensus, seqs, 1L), info = consensus)
    expect_gt(merged$covered[i], covered_templates(leader, seqs, 1L))
  }
  expect_identical(initial(seqs, threads = 1L), got)
  expect_identical(initial(seqs, threads = -2L), got)
})

test_that("initial candidates: lengths below mismatches + 1 are skipped, a negative count clusters nothing", {
  seqs <- related_templates(12, 60, 8, 5)
  none <- initial(seqs, mismatches = -1L)
  expect_identical(none$windows, initial(seqs)$windows)
  expect_identical(lengths(none$merged), c(sequence = 0L, template = 0L, position = 0L, members = 0L,
                                           added_variants = 0L, covered = 0L))
  short <- initial(seqs, min_length = 2L, max_length = 5L, mismatches = 3L, max_degeneracy = 4)
  expect_true(all(nchar(short$merged$sequence) >= 4L))
  # Without mismatches a window of 33 bases is one segment longer than 32.
  expect_error(initial(seqs, min_length = 33L, max_length = 33L, mismatches = 0L),
               "The segments of the windows are too long: allow more mismatches.", fixed = TRUE)
})

test_that("initial candidates: messages", {
  seqs <- related_templates(4, 40, 3, 9)
  cases <- list(
    list(args = list(c("ACGT", NA)), message = "sequence 2 is NA"),
    list(args = list(seqs, min_length = 0L), message = "The primer lengths must be positive, smallest first."),
    list(args = list(seqs, min_length = 18L, max_length = 17L),
         message = "The primer lengths must be positive, smallest first."),
    list(args = list(seqs, max_degeneracy = NA_real_), message = "max_degeneracy must be a number that is not negative."),
    list(args = list(seqs, base_share = 1.5), message = "The base share is between 0 and 1."),
    list(args = list(seqs, timeout = -1), message = "The timeout must be a number of seconds, not negative."),
    list(args = list(seqs, timeout = 0), message = "the time limit was reached"),
    list(args = list(c("ACGTACGTACGTACGTAC", "ACGTXCGTACGTACGTAC")),
         message = "sequence 'template 2': invalid symbol 'X' at position 5"))
  for (case in cases) expect_error(do.call(initial, case$args), case$message, fixed = TRUE, info = case$message)
  expect_error(keldra:::rcpp_initial_candidates(seqs, 1:3, 1:4, 16L, 17L, TRUE, 64, 1L, 0.1, 2L, 1L, Inf),
               "There must be one region per template.", fixed = TRUE)
})

test_that("initial candidates of the real sequences do not depend on the thread count", {
  seqs <- read_shared_fasta("woodmouse-cytb.fa")
  one <- initial(seqs, min_length = 18L, max_length = 20L, mismatches = 2L, threads = 1L)
  expect_identical(initial(seqs, min_length = 18L, max_length = 20L, mismatches = 2L, threads = 6L), one)
  expect_true(all(one$merged$covered <= length(seqs)))
  expect_identical(one$windows$sequence, enumerate(seqs, min_length = 18L, max_length = 20L,
                                                   max_degeneracy = 64)$sequence)
})
