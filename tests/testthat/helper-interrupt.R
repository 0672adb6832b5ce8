# Runs `call` (R code as text, after the lines of `setup`) in a child R
# session that sends itself SIGINT once the call's thread pool has started
# (the session then has more threads than before the call), so the signal
# lands inside the call however the processes are scheduled. A call without
# a pool (`pool = FALSE`) is known to run once the session has spent 0.2 s
# more processor time than when the call began: nothing else is left to
# spend it. `call` must not finish by itself: a call that ignores the
# interrupt is ended by the time limit of system2() and the result has no
# "interrupt" line. Returns the child's last line: "interrupt", "completed"
# or "error: <message>".
interrupted_call <- function(call, setup = character(), pool = TRUE) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  lib <- dirname(find.package("keldra"))
  writeLines(c(
    sprintf("library(keldra, lib.loc = %s)", deparse(lib)),
    setup,
    "pid <- Sys.getpid()",
    "threads <- length(list.files('/proc/self/task'))",
    if (pool) {
      paste0("system(sprintf('(while [ -d /proc/%1$d ] && [ $(ls /proc/%1$d/task | wc -l) -le %2$d ]; ",
             "do sleep 0.05; done; kill -INT %1$d) >/dev/null 2>&1 &', pid, threads))")
    } else {
      # User and system time in clock ticks (100 a second): fields 14 and 15.
      paste0("system(sprintf('(cpu() { read -r _ _ _ _ _ _ _ _ _ _ _ _ _ u s _ < /proc/%1$d/stat; ",
             "echo $((u + s)); }; t0=$(cpu); while [ -d /proc/%1$d ] && [ $(cpu) -le $((t0 + 20)) ]; ",
             "do sleep 0.05; done; kill -INT %1$d) >/dev/null 2>&1 &', pid))")
    },
    sprintf("res <- tryCatch({ %s; 'completed' },", call),
    "  interrupt = function(e) 'interrupt', error = function(e) paste('error:', conditionMessage(e)))",
    "cat(res, '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE, timeout = 120)
  trimws(out[length(out)])
}

# Threads of a process are listed under /proc on Linux only.
skip_without_proc_tasks <- function() {
  skip_if_not(dir.exists("/proc/self/task"), "no /proc/self/task on this system")
}
