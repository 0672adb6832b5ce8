# The real sequence sets beside the repository (../shared/data). Tests that
# use them skip when they are absent, as in a check of the built tarball.
shared_data <- function(file) {
  dir <- Sys.getenv("KELDRA_SHARED_DATA", "")
  if (!nzchar(dir)) dir <- file.path("..", "..", "..", "shared", "data")
  file.path(dir, file)
}

read_shared_fasta <- function(file) {
  path <- shared_data(file)
  testthat::skip_if_not(file.exists(path), paste("no", file))
  lines <- readLines(path)
  heads <- grep("^>", lines)
  ends <- c(heads[-1] - 1L, length(lines))
  seqs <- mapply(function(h, e) if (e > h) toupper(paste(lines[(h + 1):e], collapse = "")) else "", heads, ends)
  stats::setNames(unname(seqs), sub("^>(\\S*).*$", "\\1", lines[heads]))
}
