# Reads one runner's JUnit report (CTest's or testthat's) and prints, for
# every failing test, its name, its assertion text and the path of its full
# log, then a last line "COUNTS passed failed skipped".
#
#   Rscript tools/junit-counts.R REPORT LABEL RUN_LOG TEST_LOG_DIR
#
# A report that is missing, cannot be read or holds no test counts as one
# failure: the run never got as far as running its tests. CTest reports one
# test case per test with its output; testthat reports one test case per
# expectation, named after its test_that() block, so a block counts once and
# fails when any of its expectations failed or raised an error.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 4) stop("usage: junit-counts.R REPORT LABEL RUN_LOG TEST_LOG_DIR")
report <- args[1]
label <- args[2]
run_log <- args[3]
test_logs <- args[4]

counts <- function(passed, failed, skipped) cat(sprintf("COUNTS %d %d %d\n", passed, failed, skipped))

no_tests <- function(why) {
  cat(sprintf("FAILED %s: the run %s (%s); see %s\n", label, why, report, run_log))
  counts(0L, 1L, 0L)
  quit(status = 0)
}
doc <- if (file.exists(report)) tryCatch(xml2::read_xml(report), error = function(e) NULL)
if (is.null(doc)) no_tests("wrote no readable report")
cases <- xml2::xml_find_all(doc, "//testcase")
if (length(cases) == 0) no_tests("reported no test")

run_lines <- if (file.exists(run_log)) readLines(run_log, warn = FALSE) else character()
suite <- vapply(cases, function(x) xml2::xml_attr(xml2::xml_parent(x), "name", default = ""), "")
name <- xml2::xml_attr(cases, "name")
status <- xml2::xml_attr(cases, "status")  # CTest only: run, fail, notrun, disabled
has <- function(tag) vapply(cases, function(x) length(xml2::xml_find_all(x, tag)) > 0, TRUE)
bad <- has("failure") | has("error") | (!is.na(status) & status == "fail")
skip <- !bad & (has("skipped") | (!is.na(status) & status %in% c("notrun", "disabled")))

# The assertion text of a failing test: gtest's failure blocks from the
# test's output, else the failure texts of the report, else the output's end.
assertions <- function(case) {
  out <- xml2::xml_text(xml2::xml_find_all(case, "system-out"))
  lines <- unlist(strsplit(paste(out, collapse = "\n"), "\n", fixed = TRUE))
  start <- grep(": Failure$|^SUMMARY: |ERROR: AddressSanitizer|WARNING: ThreadSanitizer", lines)
  nodes <- xml2::xml_find_all(case, "failure|error")
  texts <- xml2::xml_text(nodes)
  # testthat ends each message with the expectation's place in its file.
  message <- xml2::xml_attr(nodes, "message")
  where <- gsub("^[(']+|[)']+$", "", regmatches(message, regexpr("\\([^()]*\\)$", message)))
  texts <- paste0(texts, ifelse(nzchar(texts) & length(where) == length(texts), paste("\nat", where), ""))
  texts <- texts[nzchar(trimws(texts))]
  shown <- if (length(start)) {
    unlist(lapply(start, function(s) {
      end <- s + 1
      while (end <= length(lines) && end - s < 12 && !grepl("^\\[|: Failure$|^$", lines[end])) end <- end + 1
      lines[s:(end - 1)]
    }))
  } else if (length(texts)) {
    unlist(strsplit(texts, "\n", fixed = TRUE))
  } else {
    utils::tail(lines, 15)
  }
  # CTest's verdict on a test that crashed or timed out is only in its log.
  verdict <- grep(sprintf("Test +#[0-9]+: %s [ .]*[*]", xml2::xml_attr(case, "name")), run_lines, value = TRUE)
  verdict <- sub(".*[.] *[*]+", "ctest: ", sub(" +[0-9.]+ sec$", "", verdict))
  list(shown = utils::head(c(verdict, shown), 40), full = c(lines, texts))
}

key <- paste(suite, name, sep = "\r")
tests <- unique(key)
failed_tests <- unique(key[bad])
skipped_tests <- setdiff(unique(key[skip]), failed_tests)
if (length(failed_tests)) dir.create(test_logs, recursive = TRUE, showWarnings = FALSE)
for (k in failed_tests) {
  rows <- which(key == k & bad)
  test <- name[rows[1]]
  parts <- lapply(cases[rows], assertions)
  file <- file.path(test_logs, paste0(gsub("[^A-Za-z0-9._-]+", "_", test), ".log"))
  writeLines(unlist(lapply(parts, `[[`, "full")), file)
  cat(sprintf("FAILED %s: %s\n", label, test))
  cat(paste0("    ", unlist(lapply(parts, `[[`, "shown"))), sep = "\n")
  cat(sprintf("    log: %s (the whole run: %s)\n", file, run_log))
}
counts(length(tests) - length(failed_tests) - length(skipped_tests), length(failed_tests), length(skipped_tests))
