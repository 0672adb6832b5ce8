binding_sites <- keldra:::rcpp_binding_sites
reading_frames <- keldra:::rcpp_reading_frames
gate_energies <- keldra:::rcpp_gate_energies
revcomp <- keldra:::rcpp_reverse_complement

pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0)
site_names <- c("primer", "template", "start", "in_region", "mismatches", "mismatch_position", "positions")

# All arguments by name, so that a test changes only what it is about.
sites_of <- function(primers, templates, starts = rep(0L, length(templates)), ends = nchar(templates),
                     region = "within", mismatches = 3L, max_sites = Inf, threads = 2L, reverse = FALSE,
                     positions = TRUE, modes = integer(0), coding_starts = integer(0), frames = integer(0),
                     cutoff = NA_real_, max_loop = 30L, conditions = pcr, temperature = 310.15, penalty = 0.5) {
  binding_sites(primers, templates, as.integer(starts), as.integer(ends), region, mismatches, max_sites, threads,
                reverse, positions, modes, coding_starts, frames, cutoff, max_loop, conditions, temperature, penalty)
}

test_that("binding-site arguments are checked in order", {
  p <- "ACGTACGTAC"
  t <- "ACGTACGTACGTACGT"
  # The mismatch count is checked before the primers are read.
  expect_error(sites_of("AXG", t, mismatches = -1L), "the number of mismatches must not be negative", fixed = TRUE)
  for (loop in c(1L, 31L))
    expect_error(sites_of("AXG", t, mismatches = 0L, max_loop = loop), "the longest loop must be 2 to 30 bases",
                 fixed = TRUE)
  expect_error(sites_of("AXG", t, region = "overlap"), "the region definition must be 'within' or 'any'",
               fixed = TRUE)
  expect_error(sites_of("AXG", t), "X", fixed = TRUE)
  expect_error(sites_of(p, t, starts = integer(0)), "each template needs one allowed region", fixed = TRUE)
  expect_error(sites_of(p, c(t, t), modes = 1L, coding_starts = 0L, frames = 0L),
               "the coding has to be given for every template", fixed = TRUE)
  expect_error(sites_of(p, t, modes = 1L, coding_starts = 0L, frames = 3L), "invalid coding of template 1",
               fixed = TRUE)
  expect_error(sites_of(p, t, cutoff = -5, conditions = numeric(0)), "seven concentrations are needed", fixed = TRUE)
  expect_error(sites_of(p, t, max_sites = -1), "max_sites", fixed = TRUE)
  expect_error(sites_of(p, t, max_sites = 0), "there are 1 binding sites, more than the 0 that were allowed",
               fixed = TRUE)
  # Without the gate the conditions are not read.
  expect_named(sites_of(p, t, conditions = numeric(0)), site_names)
})

test_that("reported sites, their mismatch positions and their texts", {
  t <- "GGGGGACGTACGTTAGCATCCAGGGGG"
  primer <- substr(t, 6, 22)                       # 17 bases, exact at 6
  changed <- primer
  substr(changed, 3, 3) <- "T"
  substr(changed, 17, 17) <- "T"
  got <- sites_of(c(primer, changed), t, starts = 0L, ends = 22L)
  expect_named(got, site_names)
  expect_identical(got$primer, c(1L, 2L))
  expect_identical(got$template, c(1L, 1L))
  expect_identical(got$start, c(6L, 6L))
  expect_identical(got$in_region, c(TRUE, TRUE))  # start range within [0, 22) is [0, 6)
  expect_identical(sites_of(primer, t, starts = 0L, ends = 21L)$in_region, FALSE)
  expect_identical(got$mismatches, c(0L, 2L))
  expect_identical(got$mismatch_position, c(3L, 17L))
  expect_identical(got$positions, c("()", "(3,17)"))
  expect_identical(sites_of(c(primer, changed), t, positions = FALSE)$positions, character(0))
  # Neither inside nor outside: no rows.
  none <- sites_of("TTTTTTTTTTTTTTTTTTT", t)
  expect_identical(lengths(none), c(primer = 0L, template = 0L, start = 0L, in_region = 0L, mismatches = 0L,
                                    mismatch_position = 0L, positions = 0L))
  # Starts count on the reverse complement when it is searched.
  back <- sites_of(revcomp(primer), t, reverse = TRUE, mismatches = 0L)
  expect_identical(back$start, nchar(t) - 6L - nchar(primer) + 2L)
})

test_that("every site's text names its own mismatch positions, among thousands of different ones", {
  # One template per changed copy of a 40-base primer, three or four changed
  # positions each, so that the sites carry thousands of different masks.
  set.seed(3105)
  bases <- c("A", "C", "G", "T")
  primer <- sample(bases, 40, replace = TRUE)
  templates <- vapply(1:8000, function(i) {
    x <- primer
    at <- sample(40, 3 + i %% 2)
    x[at] <- vapply(x[at], function(b) sample(setdiff(bases, b), 1), "")
    paste0("GGGGGGGG", paste(x, collapse = ""), "GGGGGGGG")
  }, "")
  got <- sites_of(paste(primer, collapse = ""), templates, mismatches = 4L, threads = 3L)
  expect_identical(got$template, 1:8000)
  expect_gt(length(unique(got$positions)), 4096)
  site <- factor(rep(seq_along(got$mismatches), got$mismatches), levels = seq_along(got$mismatches))
  want <- vapply(split(got$mismatch_position, site), function(p) paste0("(", paste(p, collapse = ","), ")"), "")
  expect_identical(got$positions, unname(want))
})

test_that("reading frames and gate energies", {
  expect_identical(reading_frames(c("TAGGTAAC", "AT", "TTAACTAAC", "ATGAAATAA"), 2L), c(2L, NA, 0L, NA))
  expect_identical(reading_frames(character(0), 1L), integer(0))
  expect_error(reading_frames(c(a = "ACGT", b = "AXGT"), 1L), "b", fixed = TRUE)
  expect_error(reading_frames(NA_character_, 1L), "template 1 is NA", fixed = TRUE)

  expect_error(gate_energies(c("A", "C", "G"), c("A", "C"), pcr, 310.15, 1L), "every primer needs a site",
               fixed = TRUE)
  e <- gate_energies(c("GGCGCATCGGATCCGTAGC", strrep("A", 61), strrep("A", 61)),
                     c("GGCGCATCGGTTCCGTAGC", strrep("A", 61), strrep("C", 61)), pcr, 310.15, 2L)
  full <- keldra:::rcpp_binding_energies("GGCGCATCGGATCCGTAGC", "GGCGCATCGGTTCCGTAGC", pcr, 310.15, 1L)
  expect_true(e[1] <= full)
  expect_true(is.finite(e[2]))  # too long for a full energy: the quick one alone
  expect_true(is.na(e[3]) && !is.nan(e[3]))
})

# ---- the binding sites against a reference over every start of every primer

codes <- c(A = 1L, C = 2L, M = 3L, G = 4L, R = 5L, S = 6L, V = 7L, T = 8L, W = 9L, Y = 10L, H = 11L, K = 12L,
           D = 13L, B = 14L, N = 15L)
code_of <- function(s) unname(codes[strsplit(s, "")[[1]]])

start_range <- function(len, b, e, n, rule) {
  if (n == 0 || n > len) return(c(0, 0))
  last <- len - n + 1
  r <- if (rule == "within") {
    if (e - b < n) c(0, 0) else c(b, min(last, e - n + 1))
  } else {
    if (b == e) c(0, 0) else c(if (b >= n) b - n + 1 else 0, min(last, e))
  }
  if (r[1] >= r[2]) c(0, 0) else r
}

# Every site with at most `mm` mismatches and 2 N bases, on the searched strand.
every_site <- function(primers, searched, mm) {
  out <- list()
  for (p in seq_along(primers)) {
    pc <- code_of(primers[p])
    n <- length(pc)
    for (t in seq_along(searched)) {
      tc <- code_of(searched[t])
      if (length(tc) < n) next
      for (s in 0:(length(tc) - n)) {
        window <- tc[s + seq_len(n)]
        miss <- which(bitwAnd(pc, window) == 0L)
        if (length(miss) > mm || sum(window == 15L) > 2) next
        out[[length(out) + 1]] <- data.frame(primer = p, template = t, start = s, mismatches = length(miss),
                                             last = !(n %in% miss), text = substr(searched[t], s + 1, s + n),
                                             pos = paste0("(", paste(miss, collapse = ","), ")"))
      }
    }
  }
  do.call(rbind, out)
}

best_by_region <- function(all, keep, starts, ends, searched, primers, rule) {
  all <- all[keep, ]
  rows <- list()
  for (key in unique(paste(all$primer, all$template))) {
    g <- all[paste(all$primer, all$template) == key, ]
    t <- g$template[1]
    r <- start_range(nchar(searched[t]), starts[t], ends[t], nchar(primers[g$primer[1]]), rule)
    inside <- g$start >= r[1] & g$start < r[2]
    for (side in c(TRUE, FALSE)) {
      h <- g[inside == side, ]
      if (nrow(h) == 0) next
      h <- h[order(h$mismatches, h$start), ][1, ]
      h$in_region <- side
      rows[[length(rows) + 1]] <- h
    }
  }
  out <- do.call(rbind, rows)
  out[order(out$primer, out$template, !out$in_region), ]
}

related_fixture <- function(seed) {
  set.seed(seed)
  base <- sample(c("A", "C", "G", "T"), 150, replace = TRUE)
  templates <- vapply(1:6, function(i) {
    x <- base
    at <- sample(150, 8)
    x[at] <- sample(c("A", "C", "G", "T", "R", "N"), 8, replace = TRUE)
    paste(x, collapse = "")
  }, "")
  primers <- vapply(1:8, function(i) {
    n <- sample(14:22, 1)
    s <- sample(150 - n, 1)
    x <- base[s + seq_len(n) - 1]
    at <- sample(n, sample(0:2, 1))
    x[at] <- sample(c("A", "C", "G", "T", "Y"), length(at), replace = TRUE)
    paste(x, collapse = "")
  }, "")
  list(templates = templates, primers = primers, starts = c(0L, 20L, 30L, 0L, 50L, 10L),
       ends = c(150L, 120L, 60L, 75L, 150L, 100L))
}

test_that("without the gate the sites are the best inside and outside each region", {
  f <- related_fixture(3108)
  for (rule in c("within", "any")) for (reverse in c(FALSE, TRUE)) {
    # On the minus strand the primers' reverse complements bind.
    searched <- if (reverse) unname(revcomp(f$templates)) else f$templates
    primers <- if (reverse) unname(revcomp(f$primers)) else f$primers
    all <- every_site(primers, searched, 3)
    want <- best_by_region(all, rep(TRUE, nrow(all)), f$starts, f$ends, searched, primers, rule)
    for (threads in c(1L, 4L)) {
      got <- sites_of(primers, f$templates, f$starts, f$ends, region = rule, reverse = reverse, threads = threads)
      info <- paste(rule, reverse, threads)
      expect_identical(got$primer, as.integer(want$primer), info = info)
      expect_identical(got$template, as.integer(want$template), info = info)
      expect_identical(got$start, as.integer(want$start) + 1L, info = info)
      expect_identical(got$in_region, want$in_region, info = info)
      expect_identical(got$positions, want$pos, info = info)
    }
  }
})

test_that("with codings and the gate every site passes both, and none that passes is missing", {
  f <- related_fixture(3107)
  modes <- c(1L, 0L, 1L, 1L, 0L, 1L)
  cutoff <- -14
  penalty <- 0.5
  for (rule in c("within", "any")) {
    all <- every_site(f$primers, f$templates, 3)
    energy <- gate_energies(f$primers[all$primer], all$text, pcr, 310.15, 2L)
    variants <- vapply(f$primers, function(p) {
      prod(vapply(code_of(p), function(c) sum(bitwAnd(c, c(1L, 2L, 4L, 8L)) > 0), 0))
    }, 0)
    threshold <- cutoff - penalty * log(variants[all$primer])
    in_range <- mapply(function(p, t, s) {
      r <- start_range(nchar(f$templates[t]), f$starts[t], f$ends[t], nchar(f$primers[p]), rule)
      s >= r[1] && s < r[2]
    }, all$primer, all$template, all$start)
    coding_ok <- all$mismatches == 0 | modes[all$template] == 0 | !in_range
    gate_ok <- all$last & !is.na(energy) & threshold >= energy
    keep <- coding_ok & gate_ok
    expect_true(any(!coding_ok) && any(!gate_ok & coding_ok) && any(keep))
    want <- best_by_region(all, keep, f$starts, f$ends, f$templates, f$primers, rule)
    got <- sites_of(f$primers, f$templates, f$starts, f$ends, region = rule, modes = modes,
                    coding_starts = rep(0L, 6), frames = rep(0L, 6), cutoff = cutoff, penalty = penalty, threads = 3L)
    expect_identical(paste(got$primer, got$template, got$start, got$in_region),
                     paste(want$primer, want$template, want$start + 1L, want$in_region), info = rule)
  }
})

test_that("on the reverse strand the reading frame refers to the template as given", {
  # ATGAAAGGGTTT searched as AAACCCTTTCAT: CCCCTT reads AAA as AAG (K), CCCTCT as AGA (R).
  got <- sites_of(c("CCCCTT", "CCCTCT"), "ATGAAAGGGTTT", mismatches = 1L, reverse = TRUE, modes = 2L,
                  coding_starts = 0L, frames = 0L)
  expect_identical(got$primer[got$start == 4L], 1L)
  # The same primers on the forward strand, where they do not bind at all.
  expect_length(sites_of(c("CCCCTT", "CCCTCT"), "ATGAAAGGGTTT", mismatches = 1L, modes = 2L, coding_starts = 0L,
                         frames = 0L)$primer, 0L)
})
