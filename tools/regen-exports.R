#!/usr/bin/env Rscript
# Regenerates src/RcppExports.cpp and R/RcppExports.R from the bindings in
# src/r/ (the attribute compiler only looks at src/ itself), and puts the
# registration table in the package's fixed order.
# With --check it writes nothing and fails when the committed files are stale.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grep("^--file=", args)])
root <- normalizePath(file.path(dirname(script), ".."))
check <- "--check" %in% commandArgs(trailingOnly = TRUE)

registration_order <- c(
  "rcpp_reading_frames", "rcpp_binding_sites", "core_build_info",
  "rcpp_enumerate_candidates", "rcpp_initial_candidates", "rcpp_choose_threads",
  "rcpp_reverse_complement", "rcpp_wait", "rcpp_greedy_select",
  "rcpp_design_coverage", "rcpp_design_release", "rcpp_design_select",
  "rcpp_design_replacements", "rcpp_design_replacement_quality",
  "rcpp_design_assess", "rcpp_best_subsets", "rcpp_prepare_strands",
  "rcpp_off_targets", "rcpp_store_new", "rcpp_store_add", "rcpp_store_values",
  "rcpp_store_info", "rcpp_store_tiered", "rcpp_string_properties",
  "rcpp_binding_energies", "rcpp_gate_energies", "rcpp_melting_temperatures",
  "rcpp_primer_hairpins", "rcpp_dimer_energies", "rcpp_binding_quality")

work <- tempfile("keldra-exports-")
dir.create(file.path(work, "src"), recursive = TRUE)
dir.create(file.path(work, "R"))
on.exit(unlink(work, recursive = TRUE), add = TRUE)
invisible(file.copy(file.path(root, c("DESCRIPTION", "NAMESPACE")), work))
bindings <- list.files(file.path(root, "src", "r"), pattern = "\\.cpp$", full.names = TRUE)
invisible(file.copy(bindings, file.path(work, "src")))
invisible(Rcpp::compileAttributes(work, verbose = FALSE))

cpp <- readLines(file.path(work, "src", "RcppExports.cpp"))
first <- grep("^static const R_CallMethodDef CallEntries\\[\\] = \\{$", cpp) + 1
last <- grep("^    \\{NULL, NULL, 0\\}$", cpp) - 1
if (length(first) != 1 || length(last) != 1) stop("unexpected layout of the generated registration table")
entries <- cpp[first:last]
names_found <- sub("^    \\{\"_keldra_([a-z_]+)\".*$", "\\1", entries)
missing <- setdiff(registration_order, names_found)
extra <- setdiff(names_found, registration_order)
if (length(missing) || length(extra))
  stop("bindings and registration order disagree: missing ", paste(missing, collapse = ", "),
       "; unexpected ", paste(extra, collapse = ", "))
cpp[first:last] <- entries[match(registration_order, names_found)]
writeLines(cpp, file.path(work, "src", "RcppExports.cpp"))

targets <- c("src/RcppExports.cpp", "R/RcppExports.R")
stale <- character()
for (t in targets) {
  fresh <- readLines(file.path(work, t))
  path <- file.path(root, t)
  current <- if (file.exists(path)) readLines(path) else character()
  if (!identical(fresh, current)) {
    stale <- c(stale, t)
    if (!check) writeLines(fresh, path)
  }
}
if (check && length(stale)) {
  message("stale generated wrappers: ", paste(stale, collapse = ", "), "; run tools/regen-exports.R")
  quit(status = 1)
}
if (!check) message(if (length(stale)) paste("updated", paste(stale, collapse = ", ")) else "up to date")
