registered <- c(
  "_keldra_rcpp_reading_frames" = 2, "_keldra_rcpp_binding_sites" = 18,
  "_keldra_core_build_info" = 0, "_keldra_rcpp_enumerate_candidates" = 10,
  "_keldra_rcpp_initial_candidates" = 12, "_keldra_rcpp_choose_threads" = 3,
  "_keldra_rcpp_reverse_complement" = 1, "_keldra_rcpp_wait" = 4,
  "_keldra_rcpp_greedy_select" = 11, "_keldra_rcpp_design_coverage" = 20,
  "_keldra_rcpp_design_release" = 1, "_keldra_rcpp_design_select" = 13,
  "_keldra_rcpp_design_replacements" = 8, "_keldra_rcpp_design_replacement_quality" = 6,
  "_keldra_rcpp_design_assess" = 7, "_keldra_rcpp_best_subsets" = 5,
  "_keldra_rcpp_prepare_strands" = 6, "_keldra_rcpp_off_targets" = 20,
  "_keldra_rcpp_store_new" = 1, "_keldra_rcpp_store_add" = 2,
  "_keldra_rcpp_store_values" = 7, "_keldra_rcpp_store_info" = 1,
  "_keldra_rcpp_store_tiered" = 9, "_keldra_rcpp_string_properties" = 2,
  "_keldra_rcpp_binding_energies" = 5, "_keldra_rcpp_gate_energies" = 5,
  "_keldra_rcpp_melting_temperatures" = 3, "_keldra_rcpp_primer_hairpins" = 5,
  "_keldra_rcpp_dimer_energies" = 7, "_keldra_rcpp_binding_quality" = 5)

test_that("the thirty routines are registered in order with their argument counts", {
  routines <- getDLLRegisteredRoutines("keldra")
  calls <- routines$.Call
  expect_identical(names(calls), names(registered))
  expect_identical(vapply(calls, function(r) as.numeric(r$numParameters), 0), registered)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("dynamic symbol look-up is off", {
  expect_false(getLoadedDLLs()[["keldra"]][["dynamicLookup"]])
  # The init routine exists in the library but is not a registered routine.
  expect_error(.Call("R_init_keldra", PACKAGE = "keldra"))
  expect_error(.Call("_keldra_rcpp_not_a_routine", PACKAGE = "keldra"))
})

test_that("a routine accepts exactly its number of arguments", {
  expect_error(.Call("_keldra_rcpp_wait", 1L, PACKAGE = "keldra"), "expecting 4")
  expect_error(.Call("_keldra_rcpp_wait", 1L, 1L, 1L, 1, 1, PACKAGE = "keldra"), "expecting 4")
  expect_identical(.Call("_keldra_rcpp_wait", 2L, 0L, 1L, Inf, PACKAGE = "keldra"), 2L)
})

test_that("single values must be vectors of length one", {
  expect_error(keldra:::rcpp_wait(integer(0), 0L, 1L, Inf))
  expect_error(keldra:::rcpp_wait(1:2, 0L, 1L, Inf))
})

