melting <- keldra:::rcpp_melting_temperatures
hairpins <- keldra:::rcpp_primer_hairpins
dimer_energies <- keldra:::rcpp_dimer_energies
binding_energies <- keldra:::rcpp_binding_energies
binding_quality <- keldra:::rcpp_binding_quality

# Monovalent, magnesium, second monovalent, buffer, dNTP, primer, extra (mol/L).
pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)
p20 <- "ACGTACGTAGCTAGCTAGGA"
q20 <- "TCCTAGCTAGCTTTTTACGT"
sixty <- strrep("ACGTTGCAGC", 6)

is_na_not_nan <- function(x) is.na(x) & !is.nan(x)

test_that("melting temperatures of a table of primers", {
  cases <- data.frame(
    primer = c(p20, "", "ACGTACGTANNNNN", "ACGTACGTNNNNNN", sixty, paste0(sixty, "A"), "acgtRYacgtagctagctag",
               p20),
    result = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE),
    degenerate = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE),
    stringsAsFactors = FALSE)
  got <- melting(cases$primer, pcr, 2L)
  expect_s3_class(got, "data.frame")
  expect_identical(names(got), c("lowest", "highest", "enthalpy", "entropy"))
  expect_true(all(vapply(got, is.double, logical(1))))
  expect_identical(nrow(got), nrow(cases))
  for (column in got) expect_identical(!is.na(column), cases$result)
  # Without a result: NA, never NaN.
  expect_true(all(is_na_not_nan(as.matrix(got[!cases$result, ]))))
  ok <- cases$result
  expect_identical(got$lowest[ok] < got$highest[ok], cases$degenerate[ok])
  expect_true(all(got$enthalpy[ok] < 0 & got$entropy[ok] < 0))
  expect_identical(got[8, ], got[1, ], ignore_attr = TRUE)
  expect_equal(got$lowest[1], 57.1, tolerance = 0.05)
  expect_identical(dim(melting(character(0), pcr, 1L)), c(0L, 4L))
})

test_that("a degenerate primer shares the primer concentration among its variants", {
  variants <- c("ACGTACACGTAGCTAGCTAG", "ACGTATACGTAGCTAGCTAG", "ACGTGCACGTAGCTAGCTAG", "ACGTGTACGTAGCTAGCTAG")
  quarter <- pcr
  quarter[6] <- pcr[6] / 4
  each <- melting(variants, quarter, 1L)
  got <- melting("ACGTRYACGTAGCTAGCTAG", pcr, 1L)
  expect_equal(got$lowest, min(each$lowest), tolerance = 1e-12)
  expect_equal(got$highest, max(each$lowest), tolerance = 1e-12)
  expect_equal(got$enthalpy, each$enthalpy[which.min(each$lowest)])
})

test_that("thread counts do not change melting temperatures, and 0 or fewer mean one", {
  set.seed(7)
  primers <- vapply(seq_len(300), function(i)
    paste(sample(c("A", "C", "G", "T", "R"), sample(15:25, 1), replace = TRUE, prob = c(6, 6, 6, 6, 1)),
          collapse = ""), "")
  one <- melting(primers, pcr, 1L)
  expect_identical(melting(primers, pcr, 8L), one)
  expect_identical(melting(primers, pcr, 0L), one)
  expect_identical(melting(primers, pcr, -3L), one)
})

test_that("melting temperatures refuse bad primers and conditions", {
  cases <- list(
    list(c("ACGT", "ACGTT", "ACGU"), pcr, "query 3: sequence 'primer': invalid symbol 'U' at position 4"),
    list(c("ACGT", "ACXT", "A", "ACXT"), pcr, "query 2: sequence 'primer': invalid symbol 'X' at position 3"),
    list(c("ACGT", NA), pcr, "primer 2 is NA"),
    list("ACGT", pcr[-1], "seven concentrations are needed"),
    list("ACGT", replace(pcr, 7, -1), "concentrations must be finite and not negative"),
    list("ACGT", replace(pcr, 6, 0),
         "a primer concentration, a temperature above 0 K and monovalent cations, or more magnesium than dNTPs, are needed"))
  for (case in cases) expect_error(melting(case[[1]], case[[2]], 2L), case[[3]], fixed = TRUE)
})

test_that("hairpins with and without structures", {
  primers <- c("GGGGAAAACCCCTTTTGGGG", "AAAAAAAA", "NNNNNN", paste0(sixty, "A"), "GGGGAAAACCCCTTTTGGGG", "")
  drawn <- hairpins(primers, rep(310.15, length(primers)), pcr, TRUE, 2L)
  expect_identical(names(drawn), c("free_energy", "structure"))
  expect_type(drawn$free_energy, "double")
  expect_type(drawn$structure, "character")
  expect_lt(drawn$free_energy[1], 0)
  expect_identical(nchar(drawn$structure[1]), 20L)
  expect_match(drawn$structure[1], "^[.()]+$")
  expect_identical(drawn$free_energy[2], 0)
  expect_identical(drawn$structure[2], "........")
  expect_true(all(is_na_not_nan(drawn$free_energy[c(3, 4, 6)])))
  expect_true(all(is.na(drawn$structure[c(3, 4, 6)])))
  expect_identical(drawn[5, ], drawn[1, ], ignore_attr = TRUE)

  plain <- hairpins(primers, rep(310.15, length(primers)), pcr, FALSE, 0L)
  expect_identical(plain$free_energy, drawn$free_energy)
  expect_true(all(is.na(plain$structure)))
})

test_that("each hairpin has its own temperature", {
  got <- hairpins(rep("GGGGAAAACCCCTTTTGGGG", 2), c(310.15, 330), pcr, TRUE, 2L)
  expect_gt(got$free_energy[2], got$free_energy[1])
  expect_identical(got$structure[2], got$structure[1])
})

test_that("hairpins refuse bad arguments", {
  expect_error(hairpins(c("ACGT", "ACGA"), 310.15, pcr, TRUE, 1L), "every primer needs a temperature", fixed = TRUE)
  expect_error(hairpins("ACGX", 310.15, pcr, TRUE, 1L),
               "query 1: sequence 'primer': invalid symbol 'X' at position 4", fixed = TRUE)
  expect_error(hairpins(c("ACGT", "ACGT"), c(310.15, NA), pcr, FALSE, 1L),
               "query 2: concentrations must not be negative, the oligonucleotide concentration and the temperature must be positive",
               fixed = TRUE)
  expect_error(hairpins(c(a = "ACGT", b = NA), c(310, 310), pcr, FALSE, 1L), "b is NA", fixed = TRUE)
})

test_that("dimer energies with and without drawings", {
  first <- c(p20, "AAAAAAAA", "NNNNNNNNNNN", q20, "")
  second <- c(q20, "AAAAAAAA", "ACGT", p20, "ACGT")
  drawn <- dimer_energies(first, second, pcr, 310.15, TRUE, 2L, FALSE)
  expect_identical(names(drawn), c("free_energy", "structure"))
  expect_type(drawn$structure, "character")
  expect_lt(drawn$free_energy[1], 0)
  expect_identical(length(strsplit(drawn$structure[1], "\n", fixed = TRUE)[[1]]), 3L)
  expect_identical(drawn$free_energy[2], 0)
  expect_identical(drawn$structure[2], "")
  expect_true(all(is_na_not_nan(drawn$free_energy[c(3, 5)])))
  expect_true(all(is.na(drawn$structure[c(3, 5)])))
  # Drawn, the order of a pair shows; the energy is the same.
  expect_equal(drawn$free_energy[4], drawn$free_energy[1])
  expect_false(identical(drawn$structure[4], drawn$structure[1]))

  plain <- dimer_energies(first, second, pcr, 310.15, FALSE, -1L, FALSE)
  expect_identical(plain$free_energy, drawn$free_energy)
  expect_true(all(is.na(plain$structure)))

  fixed <- dimer_energies(paste0(p20, "CCCC"), q20, pcr, 310.15, FALSE, 1L, TRUE)
  expect_gt(fixed$free_energy, dimer_energies(paste0(p20, "CCCC"), q20, pcr, 310.15, FALSE, 1L, FALSE)$free_energy)
  expect_gt(dimer_energies(p20, q20, pcr, 330, FALSE, 1L, FALSE)$free_energy, plain$free_energy[1])
})

test_that("dimer energies refuse bad arguments", {
  cases <- list(
    list(c("ACGT", "ACGT"), "ACGT", TRUE, TRUE, "every primer needs a partner"),
    list(p20, q20, TRUE, TRUE, "query 1: no drawing of a structure with a fixed end"),
    list(c(p20, "ACGT"), c(q20, "ACZT"), FALSE, FALSE, "query 2: sequence 'primer': invalid symbol 'Z' at position 3"),
    list(c("ACGT", "ACGT"), c("ACGT", NA), FALSE, FALSE, "primer 2 is NA"))
  for (case in cases)
    expect_error(dimer_energies(case[[1]], case[[2]], pcr, 310.15, case[[3]], 1L, case[[4]]), case[[5]], fixed = TRUE)
  # A query without a result needs no drawing.
  expect_true(is.na(dimer_energies("", q20, pcr, 310.15, TRUE, 1L, TRUE)$free_energy))
  expect_error(dimer_energies(p20, q20, pcr, 0, FALSE, 1L, FALSE), "a temperature above 0 K", fixed = TRUE)
})

test_that("binding energies of primers on their sites", {
  primers <- c(p20, p20, "NNNNNNACGT", "", "ACGTACGTAGCTAGCTAGRA")
  sites <- c(p20, "ACGTACGTAGCTTGCTAGGA", "NNNNNNACGT", "", "ACGTACGTAGCTAGCTAGRA")
  got <- binding_energies(primers, sites, pcr, 310.15, 2L)
  expect_type(got, "double")
  expect_length(got, 5)
  expect_lt(got[1], got[2])
  expect_true(all(is_na_not_nan(got[3:4])))
  expect_lte(got[5], got[1])
  expect_identical(binding_energies(primers, sites, pcr, 310.15, 0L), got)
  expect_identical(binding_energies(character(0), character(0), pcr, 310.15, 1L), numeric(0))
  # Not clamped: a weak duplex at a high temperature is above 0.
  expect_gt(binding_energies("ACGT", "ACGT", pcr, 380, 1L), 0)
})

test_that("binding energies refuse bad arguments", {
  cases <- list(
    list(c(p20, p20), p20, "every primer needs a site"),
    list(p20, paste0(p20, "A"), "a primer and its site differ in length"),
    list(c(p20, "ACGX"), c(p20, "ACGU"), "sequence 'site 2': invalid symbol 'U' at position 4"),
    list(c(p20, "ACGX"), c(p20, "ACGT"), "sequence 'primer 2': invalid symbol 'X' at position 4"),
    list(c(p20, p20), c(p20, NA), "site 2 is NA"))
  for (case in cases) expect_error(binding_energies(case[[1]], case[[2]], pcr, 310.15, 1L), case[[3]], fixed = TRUE)
})

test_that("binding qualities rise from the cutoff to the saturation level", {
  energies <- c(-7.5, -7.5, -12, -3, NA, NaN, -Inf, Inf, -5, -10)
  mismatches <- c(0L, 1L, 0L, 0L, 0L, 2L, 3L, 0L, 0L, 0L)
  expect_identical(binding_quality(energies, mismatches, -5, -10, 0.5), c(0.5, 0.25, 1, 0, 0, 0, 0.5, 0, 0, 1))
  expect_identical(binding_quality(numeric(0), integer(0), -5, -10, 1), numeric(0))
  expect_identical(binding_quality(-7.5, 1L, -5, -10, 0), 0)
})

test_that("binding qualities refuse bad arguments", {
  cases <- list(
    list(c(-1, -2), 0L, -5, -10, 0.5, "every free energy needs a number of mismatches"),
    list(-1, 0L, -5, -5, 0.5, "the saturation level must be below the cutoff"),
    list(-1, 0L, NaN, -10, 0.5, "the saturation level must be below the cutoff"),
    list(-1, 0L, Inf, -10, 0.5, "the cutoff and the saturation level must be finite"),
    list(-1, 0L, -5, -Inf, 0.5, "the cutoff and the saturation level must be finite"),
    list(-1, 0L, Inf, -Inf, 1.5, "the cutoff and the saturation level must be finite"),
    list(-1, 0L, -5, -10, 1.5, "the mismatch factor must be between 0 and 1"),
    list(-1, 0L, -5, -10, NaN, "the mismatch factor must be between 0 and 1"),
    list(c(-6, -7, -8), c(0L, 0L, -1L), -5, -10, 0.5, "the number of mismatches must not be negative or NA"),
    list(-6, NA_integer_, -5, -10, 0.5, "the number of mismatches must not be negative or NA"))
  for (case in cases)
    expect_error(binding_quality(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]]), case[[6]], fixed = TRUE)
})

test_that("an R interrupt during a long dimer call arrives as an interrupt", {
  skip_on_os("windows")
  skip_without_proc_tasks()
  # 2000 queries of 4096 pairs of 60-mers: a call that would run for many
  # minutes, so it cannot end before the interrupt does.
  setup <- c(
    "set.seed(1)",
    "rand <- function(n) paste(sample(c('A', 'C', 'G', 'T'), n, replace = TRUE), collapse = '')",
    "first <- vapply(1:2000, function(i) paste0(rand(28), 'NNN', rand(29)), '')",
    "second <- vapply(1:2000, function(i) paste0(rand(29), 'NNN', rand(28)), '')",
    "pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 5e-8, 0)")
  expect_identical(interrupted_call(
    "keldra:::rcpp_dimer_energies(first, second, pcr, 310.15, FALSE, 2L, FALSE)", setup), "interrupt")
})
