# An example run on the data shipped with the package: related templates of
# one gene and a few primers for them.
suppressMessages(library(keldra))

read_fasta <- function(path) {
  lines <- readLines(path)
  starts <- grep("^>", lines)
  ends <- c(starts[-1] - 1L, length(lines))
  seqs <- mapply(function(s, e) paste(lines[seq_len(e - s) + s], collapse = ""), starts, ends)
  stats::setNames(seqs, sub("^>", "", lines[starts]))
}

section <- function(title) cat("\n==", title, "==\n")

templates <- read_fasta(system.file("extdata", "templates.fasta", package = "keldra"))
primers <- read_fasta(system.file("extdata", "primers.fasta", package = "keldra"))
cores <- parallel::detectCores()

section("Library")
info <- keldra:::core_build_info()
cat(sprintf("built as C++ %d by %s\n", info$cpp_standard, info$compiler))
cat(sprintf("%d templates of %d to %d bases, %d primers\n", length(templates),
            min(nchar(templates)), max(nchar(templates)), length(primers)))

section("Primers and their reverse complements")
print(data.frame(primer = primers, reverse_complement = keldra:::rcpp_reverse_complement(primers)))

section("Thread pool")
elapsed <- system.time(keldra:::rcpp_wait(4L * cores, 100L, cores, Inf))[["elapsed"]]
cat(sprintf("%d sleeps of 100 ms on %d threads took %.2f s\n", 4L * cores, cores, elapsed))
limited <- tryCatch(keldra:::rcpp_wait(4L, 100L, 1L, 0.25), error = conditionMessage)
cat(sprintf("with a time limit of 0.25 s: %s\n", limited))

section("String properties of the primers")
print(cbind(primer = names(primers), keldra:::rcpp_string_properties(primers, cores)))

section("Proposed thread count")
th <- keldra:::rcpp_choose_threads(0L, 0, 0)
cat(sprintf("proposed threads: %d%s (physical cores %d, available memory %.1f GiB)\n", th$threads,
            if (th$limited_by_memory) ", limited by memory" else "", th$physical_cores,
            th$available_memory / 2^30))

section("Candidate primers of the templates")
no_region <- rep(NA_integer_, length(templates))
limits <- c(0.4, 0.6, 1, 3, NA, 4, NA, 4)  # gc_ratio, gc_clamp, runs, repeats: min and max
cands <- keldra:::rcpp_enumerate_candidates(templates, no_region, no_region, 18L, 25L, TRUE, 64, limits, cores, Inf)
cat(sprintf("%.0f windows of 18 to 25 bases, %.0f distinct within degeneracy 64, %d within the property limits\n",
            cands$windows, cands$distinct, length(cands$sequence)))
rows <- as.data.frame(cands[c("sequence", "template", "position", "template_count")])
print(head(rows[order(-rows$template_count, rows$template, rows$position), ], 5), row.names = FALSE)

pcr <- c(0.05, 0.0015, 0, 0, 0.0006, 2e-7, 0)  # mol/L: Na+, Mg2+, K+, Tris, dNTP, primer, unused
section("Melting temperatures of the primers (degrees C)")
print(cbind(primer = names(primers), round(keldra:::rcpp_melting_temperatures(primers, pcr, cores), 2)))

section("Most stable hairpin of each primer at 37 degrees C (kcal/mol)")
hp <- keldra:::rcpp_primer_hairpins(primers, rep(310.15, length(primers)), pcr, TRUE, cores)
print(data.frame(primer = names(primers), free_energy = round(hp$free_energy, 2), structure = hp$structure))

section("Dimer free energies of every pair of primers at 37 degrees C (kcal/mol)")
pairs <- expand.grid(second = seq_along(primers), first = seq_along(primers))
dimers <- keldra:::rcpp_dimer_energies(primers[pairs$first], primers[pairs$second], pcr, 310.15, FALSE, cores, FALSE)
print(round(matrix(dimers$free_energy, length(primers), dimnames = list(names(primers), names(primers))), 2))
worst <- which.min(dimers$free_energy)
drawn <- keldra:::rcpp_dimer_energies(primers[pairs$first[worst]], primers[pairs$second[worst]], pcr, 310.15,
                                      TRUE, 1L, FALSE)
cat(sprintf("most stable dimer: %s with %s, %.2f kcal/mol\n%s\n", names(primers)[pairs$first[worst]],
            names(primers)[pairs$second[worst]], drawn$free_energy, drawn$structure))

# ---- Binding sites, reading frames and the binding gate ----
section("Binding sites of the primers on the templates (region 51 to 850, up to 3 mismatches)")
region_start <- rep(50L, length(templates))
region_end <- nchar(templates) - 50L
forward <- grepl("^fw", names(primers))
# Forward primers bind the templates as given, reverse primers their reverse
# complements. A cutoff of NA turns the gate off.
site_rows <- function(chosen, reverse, cutoff) {
  s <- keldra:::rcpp_binding_sites(primers[chosen], templates, region_start, region_end, "within", 3L, Inf, cores,
                                   reverse, TRUE, integer(0), integer(0), integer(0), cutoff, 30L, pcr, 310.15, 0.6)
  data.frame(primer = factor(names(primers)[chosen][s$primer], names(primers)),
             template = names(templates)[s$template], strand = if (reverse) "-" else "+", start = s$start,
             in_region = s$in_region, mismatches = s$mismatches, positions = s$positions)
}
all_sites <- function(cutoff) rbind(site_rows(which(forward), FALSE, cutoff), site_rows(which(!forward), TRUE, cutoff))
open <- all_sites(NA_real_)
gated <- all_sites(-10)
count <- function(s, inside) as.vector(table(s$primer[s$in_region == inside]))
print(data.frame(primer = names(primers), inside = count(open, TRUE), outside = count(open, FALSE),
                 inside_gated = count(gated, TRUE), outside_gated = count(gated, FALSE)), row.names = FALSE)
cat("templates with a best site inside and outside the region, without and with the gate (-10 kcal/mol, 0.6 per",
    "ln of the variant count)\n")
print(head(gated[order(-gated$mismatches, gated$primer), ], 10), row.names = FALSE)
site_text <- function(s) {
  text <- templates[s$template]
  if (s$strand == "-") text <- keldra:::rcpp_reverse_complement(text)
  substr(text, s$start, s$start + nchar(primers[as.character(s$primer)]) - 1L)
}
refused <- open[!paste(open$primer, open$template, open$in_region) %in% paste(gated$primer, gated$template,
                                                                               gated$in_region), ]
if (nrow(refused) > 0) {
  r <- refused[1, ]
  cat(sprintf("refused by the gate: %s on %s at %d, mismatches at %s (the last base must pair), gate energy %.2f kcal/mol\n",
              r$primer, r$template, r$start, r$positions,
              keldra:::rcpp_gate_energies(primers[as.character(r$primer)], site_text(r), pcr, 310.15, 1L)))
}
frames <- keldra:::rcpp_reading_frames(templates, cores)
cat(sprintf("reading frames of the templates: %s\n", paste(ifelse(is.na(frames), "none", frames), collapse = " ")))

# ---- Initial candidates and the property store filtered in tiers ----
section("Initial candidates: near-identical candidates merged into consensus primers")
initial <- keldra:::rcpp_initial_candidates(templates, no_region, no_region, 18L, 25L, TRUE, 64, 2L, 0.1, 3L,
                                            cores, Inf)
merged <- as.data.frame(initial$merged)
cat(sprintf("%d candidates of 18 to 25 bases; %d consensus primers cover more templates than their seeds\n",
            length(initial$windows$sequence), nrow(merged)))
print(head(merged[order(-merged$covered, merged$template, merged$position), ], 5), row.names = FALSE)

section("Property store of the candidates, filtered in tiers")
store <- keldra:::rcpp_store_new(c(initial$windows$sequence, merged$sequence))
limits <- data.frame(property = c("gc_ratio", "runs", "hairpin", "self_dimer", "melting_lowest", "melting_highest"),
                     min = c(0.4, NA, -3, -6, 55, NA), max = c(0.6, 4, NA, NA, NA, 65), stringsAsFactors = FALSE)
tiers <- keldra:::rcpp_store_tiered(store, integer(), limits$property, limits$min, limits$max, pcr, 310.15, cores, Inf)
failed <- tabulate(tiers$fail, nbins = nrow(limits))
bound <- function(x, open) ifelse(is.na(x), open, format(x))
print(data.frame(limit = sprintf("%s in [%s, %s]", limits$property, bound(limits$min, "-Inf"), bound(limits$max, "Inf")),
                 evaluated = tiers$evaluated, kept = tiers$evaluated - failed), row.names = FALSE)
info <- keldra:::rcpp_store_info(store)
cat(sprintf("%d of %.0f candidates pass every limit; the store holds %.0f distinct texts in %d columns, %.1f MB\n",
            sum(is.na(tiers$fail)), info$rows, info$distinct, nrow(info$columns), info$memory / 2^20))
cat("values computed per property:\n")
print(info$computations[info$computations > 0])

# ---- Primer-set design ------------------------------------------------------
section("Primer-set design: the fewest, cheapest candidates that bind every template")
# Cost of a candidate from its properties: distance of its melting temperature
# from 60 degrees C and of its GC ratio from one half, plus its degeneracy.
tm <- keldra:::rcpp_melting_temperatures(cands$sequence, pcr, cores)
sp <- keldra:::rcpp_string_properties(cands$sequence, cores)
degenerate <- nchar(gsub("[ACGT]", "", cands$sequence))
costs <- abs((tm$lowest + tm$highest) / 2 - 60) / 5 + abs(sp$gc_ratio - 0.5) * 4 + 0.5 * degenerate
costs[is.na(costs)] <- Inf
whole <- nchar(templates)
design_time <- system.time(
  design <- keldra:::rcpp_design_coverage(cands$sequence, templates, rep(0L, length(templates)), whole, FALSE,
                                          "within", 0L, 1, -11, 30L, pcr, -15, 0.5, 310.15, 0.5, integer(0),
                                          integer(0), integer(0), cores, Inf))[["elapsed"]]
cat(sprintf("%d candidates on %d templates, exact matches only, last base paired, binding at -11 kcal/mol or below\n",
            length(cands$sequence), length(templates)))
cat(sprintf("coverage built in %.2f s (free energies are computed later, only where a choice needs them)\n",
            design_time))
chosen <- keldra:::rcpp_design_select(design, costs, 0.5, 1, 0, 50L, 1, 20L, list(), logical(0), FALSE, cores,
                                      Inf)[[1]]
members <- chosen$set
cat(sprintf("selected %d primers covering %d of %d templates (the greedy run stopped: %s; at least %d needed)\n",
            length(members), sum(chosen$covered), length(templates), chosen$stop, chosen$lower_bound))
label <- stats::setNames(paste0("P", seq_along(members)), members)
print(data.frame(name = label, primer = cands$sequence[members], first_template = names(templates)[cands$template[members]],
                 position = cands$position[members], tm = round((tm$lowest + tm$highest)[members] / 2, 1),
                 cost = round(costs[members], 2)), row.names = FALSE)
cat("greedy coverage curve (templates covered after each pick):", chosen$curve, "\n")
cat(sprintf("local search: %d rounds, %d improvements, %d swaps; total cost %.2f\n", chosen$local_iterations,
            chosen$local_improvements, chosen$local_swaps, chosen$cost))
cat("best subsets of the set, by size:\n")
print(data.frame(size = chosen$subset_size, templates_covered = chosen$subset_covered,
                 exact = chosen$subset_exact,
                 primers = vapply(chosen$subset_members, function(m) paste(label[as.character(m)], collapse = " "), "")),
      row.names = FALSE)
if (length(members) > 0) {
  swap <- keldra:::rcpp_design_replacements(design, members, 1L, costs, logical(0), 5L, cores, Inf)
  if (!swap$needed) {
    cat(sprintf("primer %s covers nothing that the others do not; it needs no replacement\n", cands$sequence[members[1]]))
  } else if (length(swap$candidates) == 0) {
    cat(sprintf("no other candidate binds every template that only %s binds\n", cands$sequence[members[1]]))
  } else {
    q <- keldra:::rcpp_design_replacement_quality(design, members, 1L, swap$candidates, cores, Inf)
    others <- keldra:::rcpp_design_assess(design, members[-1], costs, logical(0), 0L, cores, Inf)$covered
    cat(sprintf("replacements for P1, the only primer binding %d template(s); quality sums 0 to 1 per template:\n",
                sum(chosen$covered & !others)))
    print(data.frame(primer = cands$sequence[swap$candidates], cost = round(costs[swap$candidates], 2),
                     quality_sum = round(q, 2)), row.names = FALSE)
  }
}
again <- system.time(keldra:::rcpp_design_select(design, costs, 0.5, 1, 0, 50L, 1, 20L, list(), logical(0), FALSE,
                                                 cores, Inf))[["elapsed"]]
cat(sprintf("the same question asked again on the design takes %.2f s: what was decided is kept\n", again))
invisible(keldra:::rcpp_design_release(design))

# ---- Off-target check ------------------------------------------------------
section("Off-target check of the primers on the templates and an unrelated background")
background <- read_fasta(system.file("extdata", "background.fasta", package = "keldra"))
sequences <- c(templates, background)
whole <- nchar(sequences)
strands <- keldra:::rcpp_prepare_strands(sequences, rep(0L, length(sequences)), whole,
                                         rep(0L, length(sequences)), whole, cores)
directions <- startsWith(names(primers), "rev")  # reverse primers bind the minus strand
no_coding <- integer(0)
check <- keldra:::rcpp_off_targets(primers, directions, strands, "within", 3L, 3000L, 2L, 1e6, 1e4, FALSE,
                                   -9, 0L, pcr, no_coding, no_coding, no_coding, no_coding, no_coding, no_coding,
                                   cores)
sites <- check$sites
sites$primer <- names(primers)[sites$primer]
sites$template <- names(sequences)[sites$template]
sites$free_energy <- round(sites$free_energy, 2)
cat(sprintf("%d sites (%d binding, %d on the background), %.0f products, energies at or below -9 kcal/mol bind\n",
            nrow(sites), sum(sites$binds), sum(sites$template == names(background)), check$product_count))
cat("sites that bind off target or with mismatches:\n")
shown <- sites[sites$binds & (!sites$on_target | sites$mismatches > 0),
               c("primer", "template", "strand", "start", "end", "mismatches", "on_target", "free_energy")]
print(head(shown, 12), row.names = FALSE)
if (nrow(check$products) > 0) {
  products <- check$products
  products$primers <- paste(sites$primer[products$plus_site], sites$primer[products$minus_site], sep = " / ")
  products$template <- sites$template[products$plus_site]
  products$free_energy <- round(products$free_energy, 2)
  cat("best products:\n")
  print(head(products[, c("primers", "template", "length", "mismatches", "free_energy")], 8), row.names = FALSE)
}
counts <- check$counts
counts$primer <- names(primers)[counts$primer]
cat("sites per primer and mismatch count, on target or not:\n")
print(counts, row.names = FALSE)
stretched <- keldra:::rcpp_off_targets(primers, directions, strands, "within", 3L, 3000L, 2L, 1e6, 1e4, FALSE,
                                       -9, 6L, pcr, no_coding, no_coding, no_coding, no_coding, no_coding,
                                       no_coding, cores)
s <- stretched$sites
on_background <- s$template == length(sequences)
cat(sprintf(paste("also admitting any site whose last 6 bases pair: %d sites, %d on the background",
                  "(%d of them binding, strongest %.2f kcal/mol), %.0f products\n"),
            nrow(s), sum(on_background), sum(s$binds & on_background),
            if (any(on_background)) min(s$free_energy[on_background], na.rm = TRUE) else NA, stretched$product_count))
# ---- end of the off-target check --------------------------------------------
