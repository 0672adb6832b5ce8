library(testthat)
library(keldra)

test_check("keldra")
