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
