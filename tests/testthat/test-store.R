store_new <- keldra:::rcpp_store_new
store_add <- keldra:::rcpp_store_add
store_values <- keldra:::rcpp_store_values
store_tiered <- keldra:::rcpp_store_tiered
store_info <- keldra:::rcpp_store_info

# Monovalent, magnesium, second monovalent, buffer, dNTP, primer, extra (mol/L).
pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0)
property_names <- c("length", "gc_clamp", "gc_ratio", "runs", "repeats", "melting_lowest", "melting_highest",
                    "hairpin", "self_dimer", "melting_enthalpy", "melting_entropy")

values <- function(store, property, rows = integer(), temperature = 310.15, threads = 2L, timeout = Inf)
  store_values(store, property, pcr, temperature, rows, threads, timeout)

tiered <- function(store, properties, mins, maxs, rows = integer(), temperature = 310.15)
  store_tiered(store, rows, properties, mins, maxs, pcr, temperature, 2L, Inf)

# Windows of the real sequences, random texts with a few IUPAC codes, and
# texts the engine has no value for.
store_texts <- function() {
  set.seed(12)
  random <- vapply(1:150, function(i) paste(sample(c("A", "C", "G", "T", "R", "Y", "N"), sample(16:26, 1),
                                                   replace = TRUE, prob = c(rep(0.24, 4), 0.02, 0.02, 0.02)),
                                            collapse = ""), "")
  real <- tryCatch({
    seqs <- read_shared_fasta("woodmouse-cytb.fa")
    starts <- seq(1, 700, by = 41)
    unlist(lapply(seqs[1:4], function(s) substring(s, starts, starts + 19)), use.names = FALSE)
  }, condition = function(e) character())
  real <- real[!grepl("[^ACGT]", real)]
  c(real, random, random[1:10], strrep("A", 70), "")
}

test_that("rows, distinct texts and a fresh store's report", {
  s <- store_new(c("ACGT", "ACGT"))
  expect_identical(typeof(s), "externalptr")
  expect_identical(store_add(s, c("ACGT", "TTTT")), c(1L, 3L))
  info <- store_info(s)
  expect_identical(names(info), c("rows", "distinct", "memory", "computations", "columns"))
  expect_identical(info$rows, 3)
  expect_identical(info$distinct, 2)
  expect_true(info$memory > 0)
  expect_identical(info$computations, setNames(rep(0, 11), property_names))
  expect_s3_class(info$columns, "data.frame")
  expect_identical(dim(info$columns), c(0L, 4L))
  expect_identical(names(info$columns), c("property", "conditions", "computed", "bytes"))
  expect_identical(store_add(s, character()), integer())
})

test_that("values equal the entry points that compute them, bit for bit", {
  texts <- store_texts()
  s <- store_new(texts)
  strings <- keldra:::rcpp_string_properties(texts, 2L)
  for (p in c("length", "gc_clamp", "gc_ratio", "runs", "repeats"))
    expect_identical(values(s, p), strings[[p]], info = p)
  melting <- keldra:::rcpp_melting_temperatures(texts, pcr, 2L)
  for (p in c("lowest", "highest", "enthalpy", "entropy"))
    expect_identical(values(s, paste0("melting_", p), temperature = 330), melting[[p]], info = p)
  hairpin <- keldra:::rcpp_primer_hairpins(texts, rep(320, length(texts)), pcr, FALSE, 2L)
  expect_identical(values(s, "hairpin", temperature = 320), hairpin$free_energy)
  dimer <- keldra:::rcpp_dimer_energies(texts, texts, pcr, 320, FALSE, 2L, FALSE)
  expect_identical(values(s, "self_dimer", temperature = 320), dimer$free_energy)
  expect_true(anyNA(hairpin$free_energy))

  # Each once per distinct text; asking again computes nothing.
  info <- store_info(s)
  expect_identical(unname(info$computations), rep(info$distinct, 11))
  values(s, "runs", rows = c(2L, 2L))
  values(s, "melting_lowest", temperature = 300)  # melting does not depend on the temperature
  expect_identical(store_info(s)$computations, info$computations)
  expect_true(all(store_info(s)$columns$computed == info$distinct))
  expect_identical(store_info(s)$columns$conditions[1:5], rep("", 5))
})

test_that("row lists: every row when empty, repeats allowed, out of range refused", {
  s <- store_new(c("ACGTACGTAAGG", "GGGCCCATAT", "ACGTACGTAAGG"))
  expect_identical(values(s, "gc_ratio"), c(0.5, 0.6, 0.5))
  twice <- values(s, "hairpin", rows = c(2L, 2L))
  expect_identical(twice[1], twice[2])
  expect_identical(store_info(s)$computations[["hairpin"]], 1)
  for (rows in list(0L, NA_integer_, 4L, c(1L, -1L)))
    expect_error(values(s, "length", rows = rows), "a row of the property store does not exist", fixed = TRUE)
})

test_that("tiered limits: cheapest first, the first failing limit, survivors only", {
  # GC ratios 0.5, 0.8 and 0.
  s <- store_new(c("ACGTACGTACGTACGTACGT", "GCGCGCGCAAGCGCGCGCGC", "ATATATATATATATATATAT"))
  got <- tiered(s, c("hairpin", "gc_ratio"), c(-3, NA), c(NA, 0.6))
  expect_identical(names(got), c("fail", "evaluated"))
  # Row 2 fails gc_ratio, whose bound is checked first though given second.
  expect_identical(got$fail[2], 2L)
  expect_true(all(got$fail[-2] %in% c(1L, NA_integer_)))
  expect_identical(got$evaluated, c(2, 3))
  expect_identical(store_info(s)$computations[["hairpin"]], 2)

  melting <- tiered(s, c("melting_lowest", "gc_ratio"), c(1000, 0.4), c(NA, 0.6))
  expect_identical(melting$fail, c(1L, 2L, 2L))
  expect_identical(melting$evaluated, c(1, 3))
  expect_identical(tiered(s, character(), numeric(), numeric())$fail, rep(NA_integer_, 3))
  expect_identical(tiered(s, "length", 0, NA, rows = c(3L, 3L))$fail, c(NA_integer_, NA_integer_))
})

test_that("messages of the store entry points", {
  s <- store_new(c("ACGTACGTAC", "GGGCCCAAAT"))
  cases <- list(
    list(quote(tiered(s, c("gc_ratio", "runs"), 0, c(1, 2))), "every limit needs a minimum and a maximum"),
    list(quote(tiered(s, "Tm", 0, 1)), "unknown property: Tm"),
    list(quote(values(s, "Tm")), "unknown property: Tm"),
    list(quote(store_new(c("ACGT", NA))), "primer 2 is NA"),
    list(quote(store_add(s, c(a = NA_character_))), "a is NA"),
    list(quote(store_values(s, "hairpin", pcr[-1], 310.15, integer(), 1L, Inf)), "seven concentrations are needed"),
    list(quote(store_values(s, "hairpin", pcr, -1, integer(), 1L, Inf)), "a temperature above 0 K"),
    list(quote(values(s, "gc_ratio", timeout = -1)), "The timeout must be a number of seconds, not negative."),
    list(quote(values(s, "hairpin", timeout = 0)), "the time limit was reached"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))

  # An invalid text surfaces when a property is computed, and leaves the store as it was.
  store_add(s, "ACGUACGU")
  expect_error(values(s, "gc_ratio"), "sequence 'ACGUACGU': invalid symbol 'U' at position 4", fixed = TRUE)
  expect_error(values(s, "melting_lowest"), "query 3: ", fixed = TRUE)
  expect_identical(unname(store_info(s)$computations), rep(0, 11))
  expect_identical(values(s, "length", rows = 1:2), c(10, 10))
})

test_that("handles of another kind, of another package and from another session are refused", {
  s <- store_new("ACGTACGTAC")
  expect_error(store_info(1), "Expecting an external pointer: [type=double].", fixed = TRUE)
  expect_error(store_add("x", "ACGT"), "Expecting an external pointer: [type=character].", fixed = TRUE)

  foreign <- getDLLRegisteredRoutines("stats")$.Call[[1]]$address
  expect_identical(typeof(foreign), "externalptr")
  expect_error(store_info(foreign), "this is not a property store", fixed = TRUE)
  expect_error(values(new("externalptr"), "length"), "this is not a property store", fixed = TRUE)

  # A design's handle, as a saved one restores: the tag of another kind of
  # this package, written into the serialized store handle.
  text <- rawToChar(serialize(s, NULL, ascii = TRUE))
  expect_true(grepl("21\nkeldra_property_store\n", text, fixed = TRUE))
  design <- unserialize(charToRaw(sub("21\nkeldra_property_store\n", "13\nkeldra_design\n", text, fixed = TRUE)))
  expect_error(store_info(design), "this is not a property store", fixed = TRUE)

  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(s, path)
  restored <- readRDS(path)
  for (call in list(quote(store_info(restored)), quote(store_add(restored, "ACGT")), quote(values(restored, "length")),
                    quote(tiered(restored, "length", 0, 1))))
    expect_error(eval(call), "the property store is no longer valid", fixed = TRUE)
  expect_identical(store_info(s)$rows, 1)  # the original lives on
})

test_that("a live handle of each kind is refused by the entry points of the other kinds", {
  set.seed(3)
  templates <- vapply(1:3, function(i) paste(sample(c("A", "C", "G", "T"), 200, replace = TRUE), collapse = ""), "")
  primers <- substr(templates, 11, 30)
  n <- nchar(templates)
  design <- keldra:::rcpp_design_coverage(primers, templates, rep(0L, 3), n, FALSE, "within", 1L, 1, -13, 30L, pcr,
                                          -20, 0.5, 310.15, 0, integer(), integer(), integer(), 1L, Inf)
  strands <- keldra:::rcpp_prepare_strands(templates, rep(0L, 3), n, rep(0L, 3), n, 1L)
  for (other in list(design, strands))
    for (call in list(quote(store_info(other)), quote(store_add(other, "ACGT")), quote(values(other, "length")),
                      quote(tiered(other, "length", 0, 1))))
      expect_error(eval(call), "this is not a property store", fixed = TRUE, info = deparse(call))

  off_targets <- function(handle)
    keldra:::rcpp_off_targets(primers, rep(FALSE, 3), handle, "within", 0L, 3000L, 3L, 1e6, 1e4, FALSE, NA_real_, 0L,
                              numeric(), integer(), integer(), integer(), integer(), integer(), integer(), 1L)
  s <- store_new(primers)
  expect_error(keldra:::rcpp_design_release(s), "this is not a design", fixed = TRUE)
  expect_error(off_targets(s), "this is not a strands handle", fixed = TRUE)
  # Each handle still serves its own kind.
  expect_identical(store_info(s)$rows, 3)
  expect_identical(values(s, "length"), c(20, 20, 20))
  expect_null(keldra:::rcpp_design_release(design))
  expect_identical(nrow(off_targets(strands)$sites), 3L)
})

test_that("stores live across calls and are freed by the garbage collector", {
  status <- "/proc/self/status"
  skip_if_not(file.exists(status), "no process status to read memory from")
  resident <- function() {
    line <- grep("^VmRSS:", readLines(status), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  set.seed(7)
  texts <- vapply(1:20000, function(i) paste(sample(c("A", "C", "G", "T"), 22, replace = TRUE), collapse = ""), "")
  kept <- store_new(texts[1:10])
  invisible(gc())
  one <- store_new(texts)
  values(one, "gc_ratio")
  size <- store_info(one)$memory
  rm(one)
  invisible(gc())
  before <- resident()
  for (i in 1:40) {
    s <- store_new(texts)
    values(s, "gc_ratio", threads = 1L)
    rm(s)
    invisible(gc())
  }
  grown <- resident() - before
  # Forty stores kept would add forty times the size; freed, each reuses
  # the memory of the one before.
  expect_lt(grown, 10 * size)
  expect_identical(values(kept, "length", rows = 10L), 22)
})
