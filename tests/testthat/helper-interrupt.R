# Runs `call` (R code as text, after the lines of `setup`) in a child R
# session that sends itself SIGINT once the call is under way, so the signal
# lands inside the call however the processes are scheduled. A threaded call
# is under way once its pool has started (the session then has more threads
# than before); a call on R's thread alone (`threaded = FALSE`) once the
# session has written a file just before it (should the signal come before
# the native code starts, R's own check turns it into the same interrupt).
# `call` must not finish by itself: a call that ignores the interrupt is ended
# by the time limit of system2() and the result has no "interrupt" line.
# Returns the child's last line: "interrupt", "completed" or "error: <message>".
# With `after` (R code as text, run in the same session once the call has
# ended), its value comes back as a second line, so that a test can ask what
# the interrupted call left behind.
interrupted_call <- function(call, setup = character(), after = NULL, threaded = TRUE) {
  script <- tempfile(fileext = ".R")
  ready <- tempfile()
  on.exit(unlink(c(script, ready)))
  lib <- dirname(find.package("keldra"))
  started <- if (threaded) "[ $(ls /proc/%1$d/task | wc -l) -le %2$d ]" else paste("[ ! -e", ready, "]")
  writeLines(c(
    sprintf("library(keldra, lib.loc = %s)", deparse(lib)),
    setup,
    "pid <- Sys.getpid()",
    "threads <- length(list.files('/proc/self/task'))",
    paste0("system(sprintf('(while [ -d /proc/%1$d ] && ", started, "; ",
           "do sleep 0.05; done; kill -INT %1$d) >/dev/null 2>&1 &', pid, threads))"),
    sprintf("res <- tryCatch({ file.create(%s); %s; 'completed' },", deparse(ready), call),
    "  interrupt = function(e) 'interrupt', error = function(e) paste('error:', conditionMessage(e)))",
    "cat(res, '\\n')",
    if (!is.null(after))
      sprintf("cat(tryCatch({ %s }, error = function(e) paste('error:', conditionMessage(e))), '\\n')", after)),
    script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE, timeout = 120)
  trimws(utils::tail(out, if (is.null(after)) 1L else 2L))
}

# Threads of a process are listed under /proc on Linux only.
skip_without_proc_tasks <- function() {
  skip_if_not(dir.exists("/proc/self/task"), "no /proc/self/task on this system")
}
