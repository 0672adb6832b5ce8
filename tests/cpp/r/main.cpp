// The R conversions need a live R session: start an embedded one, load Rcpp
// (whose shared library provides the routines the headers call), then run
// the tests on this, R's main thread.
#include <Rcpp.h>
#include <Rembedded.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("R_HOME", KELDRA_R_HOME, 0);
    char arg0[] = "R", arg1[] = "--vanilla", arg2[] = "--silent", arg3[] = "--no-echo";
    char* r_argv[] = {arg0, arg1, arg2, arg3};
    Rf_initEmbeddedR(4, r_argv);
    // Plain R API here: Rcpp's own objects need its namespace first.
    int failed = 0;
    SEXP call = PROTECT(Rf_lang2(Rf_install("loadNamespace"), Rf_mkString("Rcpp")));
    R_tryEval(call, R_GlobalEnv, &failed);
    UNPROTECT(1);
    if (failed) return 2;
    const int status = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    return status;
}
