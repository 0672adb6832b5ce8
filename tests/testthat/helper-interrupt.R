# Runs `call` (R code as text, after the lines of `setup`) in a child R
# session that sends itself SIGINT after 0.5 s. Returns the child's last
# line: "interrupt", "completed" or "error: <message>", then the seconds
# the call took.
interrupted_call <- function(call, setup = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  lib <- dirname(find.package("keldra"))
  writeLines(c(
    sprintf("library(keldra, lib.loc = %s)", deparse(lib)),
    setup,
    "system(sprintf('(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
    "start <- Sys.time()",
    sprintf("res <- tryCatch({ %s; 'completed' },", call),
    "  interrupt = function(e) 'interrupt', error = function(e) paste('error:', conditionMessage(e)))",
    "cat(res, as.numeric(difftime(Sys.time(), start, units = 'secs')), '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE, timeout = 120)
  trimws(out[length(out)])
}
