prepare <- keldra:::rcpp_prepare_strands
reverse_complement <- keldra:::rcpp_reverse_complement

# The check with the defaults of its arguments, any of which may be replaced.
check <- function(primers, directions, strands, ...) {
  args <- list(region = "within", mismatches = 0L, product_length = 3000L, binding = 3L, max_sites = 1e6,
               max_products = 1e4, summarize = FALSE, cutoff = NA_real_, stretch = 0L, conditions = numeric(0),
               plus_modes = integer(0), plus_starts = integer(0), plus_frames = integer(0),
               minus_modes = integer(0), minus_starts = integer(0), minus_frames = integer(0), threads = 2L)
  given <- list(...)
  args[names(given)] <- given
  do.call(keldra:::rcpp_off_targets, c(list(primers, directions, strands), unname(args)))
}

set.seed(11)
hundred <- paste(sample(c("A", "C", "G", "T"), 100, replace = TRUE), collapse = "")
strands_of <- function(seqs, threads = 1L) {
  n <- nchar(seqs)
  prepare(seqs, rep(0L, length(seqs)), n, rep(0L, length(seqs)), n, threads)
}
one <- strands_of(c(s = hundred))
site_columns <- c("primer", "template", "strand", "start", "end", "mismatches", "mismatch_3prime", "on_target",
                  "in_product", "wrong_length", "binds", "keeps_amino_acids", "free_energy")

test_that("arguments are refused with their messages, in order", {
  p <- substr(hundred, 1, 20)
  cases <- list(
    list(list(stretch = -1L), "mismatches, product length and 3' stretch must not be negative"),
    list(list(mismatches = NA_integer_), "mismatches, product length and 3' stretch must not be negative"),
    list(list(product_length = -1L, region = "overlap"), "must not be negative"),
    list(list(region = "overlap"), "the region definition must be 'within' or 'any'"),
    list(list(max_sites = -1), "max_sites must be a number that is not negative."),
    list(list(max_products = NA_real_), "max_products must be a number that is not negative."),
    list(list(max_sites = Inf), "off-target check: too many sites allowed"),
    list(list(cutoff = -5, conditions = c(1, 2, 3)), "seven concentrations are needed"),
    list(list(plus_modes = 1:2, plus_starts = 1:2, plus_frames = 1:2), "the coding has to be given for every template"),
    list(list(minus_modes = 5L, minus_starts = 0L, minus_frames = 0L), "invalid coding of template 1"))
  for (case in cases) {
    expect_error(do.call(check, c(list(p, FALSE, one), case[[1]])), case[[2]], fixed = TRUE, info = case[[2]])
  }
  # The region word is checked before the handle is looked at.
  expect_error(check(p, FALSE, NULL, region = "overlap"), "the region definition must be 'within' or 'any'")
  expect_error(check(p, NA, one), "The direction of every primer must be known (no NA).", fixed = TRUE)
  expect_error(check(c(p, p), FALSE, one), "off-target check: primers or strands do not belong together")
  expect_error(check("ACGU", FALSE, one), "invalid symbol 'U'")
  # Not read without a cutoff.
  expect_identical(check(p, FALSE, one, conditions = c(1, 2, 3))$summarized, FALSE)
})

test_that("a strands handle is checked for its kind and its address", {
  p <- substr(hundred, 1, 20)
  expect_error(check(p, FALSE, NULL), "Expecting an external pointer: [type=NULL].", fixed = TRUE)
  expect_error(check(p, FALSE, "handle"), "Expecting an external pointer: [type=character].", fixed = TRUE)
  other <- getNativeSymbolInfo("_keldra_rcpp_wait", "keldra")$address
  expect_identical(typeof(other), "externalptr")
  expect_error(check(p, FALSE, other), "this is not a strands handle", fixed = TRUE)
  file <- tempfile(fileext = ".rds")
  saveRDS(one, file)
  restored <- readRDS(file)
  expect_error(check(p, FALSE, restored), "external pointer is not valid", fixed = TRUE)
  # The handle itself still works, as often as asked.
  expect_identical(check(p, FALSE, one), check(p, FALSE, one))
})

test_that("a check without sites returns empty tables with every column", {
  r <- check("CCCCCCCCCCCCCCCCCCCCCCCC", FALSE, one)
  expect_identical(names(r), c("sites", "products", "product_count", "mismatch_position", "counts", "summarized"))
  expect_identical(names(r$sites), site_columns)
  expect_identical(nrow(r$sites), 0L)
  expect_identical(vapply(r$sites, typeof, ""),
                   c(primer = "integer", template = "integer", strand = "character", start = "integer",
                     end = "integer", mismatches = "integer", mismatch_3prime = "integer", on_target = "logical",
                     in_product = "logical", wrong_length = "logical", binds = "logical",
                     keeps_amino_acids = "logical", free_energy = "double"))
  expect_identical(names(r$products), c("plus_site", "minus_site", "length", "mismatches", "free_energy"))
  expect_identical(nrow(r$products), 0L)
  expect_identical(r$product_count, 0)
  expect_identical(r$mismatch_position, integer(0))
  expect_identical(names(r$counts), c("primer", "mismatches", "on_target", "count"))
  expect_identical(nrow(r$counts), 0L)
  expect_identical(r$summarized, FALSE)
})

test_that("sites on both strands are reported in plus-strand positions with their mismatches", {
  # Minus-strand positions 11 to 30 are plus-strand positions 71 to 90.
  minus_primer <- substr(reverse_complement(hundred), 11, 30)
  plus_primer <- substr(hundred, 5, 22)
  substr(plus_primer, 18, 18) <- if (substr(plus_primer, 18, 18) == "A") "C" else "A"  # the 3'-terminal base
  substr(plus_primer, 3, 3) <- if (substr(plus_primer, 3, 3) == "A") "C" else "A"
  r <- check(c(plus_primer, minus_primer), c(FALSE, TRUE), one, mismatches = 2L, product_length = 100L)
  s <- r$sites
  expect_identical(s$strand, c("+", "-"))
  expect_identical(s$start, c(5L, 71L))
  expect_identical(s$end, c(22L, 90L))
  expect_identical(s$mismatches, c(2L, 0L))
  expect_identical(s$mismatch_3prime, c(1L, NA))
  expect_identical(r$mismatch_position, c(3L, 18L))
  expect_identical(s$on_target, c(TRUE, TRUE))
  # Two on-target sites form no product.
  expect_identical(r$product_count, 0)
  expect_identical(r$counts, data.frame(primer = 1:2, mismatches = c(2L, 0L), on_target = TRUE, count = 1))
  # A plus-strand primer on the minus strand is neither on target nor of the wrong length.
  r <- check(c(plus_primer, minus_primer), c(FALSE, FALSE), one, mismatches = 2L, product_length = 100L)
  expect_identical(r$sites$on_target, c(TRUE, FALSE))
  expect_identical(r$sites$wrong_length, c(FALSE, FALSE))
  expect_identical(r$product_count, 1)
  expect_identical(r$products, data.frame(plus_site = 1L, minus_site = 2L, length = 86L, mismatches = 2L,
                                          free_energy = NA_real_))
  expect_identical(r$counts$on_target, c(TRUE, FALSE))
})

test_that("the region word and the reading frames reach the strand they name", {
  primer <- substr(hundred, 31, 50)                      # plus-strand positions 30 to 49 from 0
  shifted <- prepare(c(s = hundred), 40L, 100L, 0L, 100L, 1L)
  cases <- list(list(region = "within", on_target = TRUE, wrong_length = FALSE, strands = one),
                list(region = "within", on_target = FALSE, wrong_length = TRUE, strands = shifted),
                list(region = "any", on_target = TRUE, wrong_length = FALSE, strands = shifted))
  for (case in cases) {
    s <- check(primer, FALSE, case$strands, region = case$region)$sites
    expect_identical(s[, c("on_target", "wrong_length")],
                     data.frame(on_target = case$on_target, wrong_length = case$wrong_length), info = case$region)
  }
  # An on-target site with a mismatch keeps the protein only when its own
  # strand's frame accepts it (mode 1 accepts no mismatch).
  mismatched <- primer
  substr(mismatched, 10, 10) <- if (substr(primer, 10, 10) == "A") "C" else "A"
  frames <- list(plus = list(plus_modes = 1L, plus_starts = 0L, plus_frames = 0L),
                 minus = list(minus_modes = 1L, minus_starts = 0L, minus_frames = 0L))
  keeps <- function(p, direction, side) {
    do.call(check, c(list(p, direction, one, mismatches = 1L), frames[[side]]))$sites$keeps_amino_acids
  }
  expect_identical(keeps(mismatched, FALSE, "plus"), FALSE)
  expect_identical(keeps(mismatched, FALSE, "minus"), TRUE)
  expect_identical(keeps(reverse_complement(mismatched), TRUE, "minus"), FALSE)
  expect_identical(keeps(reverse_complement(mismatched), TRUE, "plus"), TRUE)
})

test_that("energies are those of the binding-energy entry point on the site texts", {
  seqs <- read_shared_fasta("phix174-genomes.fa")[1:2]
  strands <- strands_of(seqs, 2L)
  pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0)
  g <- seqs[[1]]
  primers <- c(substr(g, 1001, 1020), reverse_complement(substr(g, 1401, 1422)), substr(g, 3001, 3018))
  r <- check(primers, c(FALSE, FALSE, FALSE), strands, mismatches = 3L, binding = 2L, cutoff = -8,
             conditions = pcr, product_length = 1000L, threads = 3L)
  s <- r$sites
  expect_gt(nrow(s), 0)
  judged <- !is.na(s$free_energy)
  expect_true(any(judged))
  texts <- ifelse(s$strand == "+", seqs[s$template], reverse_complement(seqs[s$template]))
  len <- s$end - s$start + 1L
  own <- ifelse(s$strand == "+", s$start, nchar(seqs[s$template]) - s$end + 1L)
  site_texts <- substring(texts, own, own + len - 1L)
  expected <- keldra:::rcpp_binding_energies(primers[s$primer], site_texts, pcr, 310.15, 2L)
  expect_identical(s$free_energy[judged], expected[judged])
  expect_identical(s$binds[judged], expected[judged] <= -8)
  expect_gt(r$product_count, 0)
  # The thread count changes nothing; the default conditions are the documented ones.
  expect_identical(check(primers, c(FALSE, FALSE, FALSE), strands, mismatches = 3L, binding = 2L, cutoff = -8,
                         conditions = pcr, product_length = 1000L, threads = 1L), r)
  expect_identical(check(primers[1], FALSE, strands, cutoff = -8),
                   check(primers[1], FALSE, strands, cutoff = -8,
                         conditions = c(0, 0.0015, 0.05, 0, 0.0008, 2e-7, 1.28e-11)))
})

test_that("too many sites give a summary with complete counts, or the limit's message", {
  seqs <- read_shared_fasta("phix174-genomes.fa")[1:3]
  strands <- strands_of(seqs, 2L)
  primers <- c("ACGTTGCA", "GGCTTAGC")
  full <- check(primers, c(FALSE, TRUE), strands, mismatches = 2L, binding = 0L)
  expect_false(full$summarized)
  limit <- nrow(full$sites) - 1
  expect_error(check(primers, c(FALSE, TRUE), strands, mismatches = 2L, binding = 0L, max_sites = limit),
               "binding sites")
  small <- check(primers, c(FALSE, TRUE), strands, mismatches = 2L, binding = 0L, max_sites = limit,
                 summarize = TRUE)
  expect_true(small$summarized)
  expect_identical(small$counts, full$counts)
  expect_lt(nrow(small$sites), nrow(full$sites))
  # Every summary site is one of the full list's.
  key <- function(s) paste(s$primer, s$template, s$strand, s$start)
  expect_true(all(key(small$sites) %in% key(full$sites)))
  expect_true(all(key(full$sites)[full$sites$mismatches == 0] %in% key(small$sites)))
})

test_that("prepared strands refuse what a template set refuses", {
  expect_error(prepare(c("ACGT", "AC"), 0L, 4L, 0L, 4L, 1L), "each template needs one allowed region")
  expect_error(prepare(c(a = "ACGX"), 0L, 4L, 0L, 4L, 1L), "invalid symbol 'X'")
})

test_that("an R interrupt during a long check arrives as an interrupt", {
  skip_on_os("windows")
  skip_without_proc_tasks()
  setup <- c("set.seed(3)",
             "g <- paste(sample(c('A', 'C', 'G', 'T'), 2e6, replace = TRUE), collapse = '')",
             "h <- keldra:::rcpp_prepare_strands(g, 0L, 2000000L, 0L, 2000000L, 2L)",
             "p <- vapply(1:40, function(i) paste(sample(c('A', 'C', 'G', 'T'), 8, TRUE), collapse = ''), '')")
  # Some 700,000 sites, every plus site walking thousands of others for products: many seconds of work.
  call <- paste("keldra:::rcpp_off_targets(p, rep(FALSE, 40), h, 'within', 2L, 30000L, 3L, 1e7, 1e4, FALSE, NA, 0L,",
                "numeric(0), integer(0), integer(0), integer(0), integer(0), integer(0), integer(0), 1L)")
  expect_identical(interrupted_call(call, setup), "interrupt")
})
