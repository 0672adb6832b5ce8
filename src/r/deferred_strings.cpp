// A character vector kept as the core's codes until R reads it. Its first
// read of a string makes that one string and keeps it in a cache vector
// held by the result, so a string read twice is the same R string and stays
// alive as long as the vector does (bindings that hand the bytes of R strings
// to workers rely on that). Anything that asks for the whole array (R's
// `unique`, `match`, a duplicate before a change) makes every string once,
// after which the codes are freed and the vector is the cache.
#include "r/deferred_strings.hpp"

#include <R_ext/Altrep.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/sequence.hpp"

namespace {

struct Texts {
    std::vector<std::uint8_t> codes;
    std::vector<std::uint64_t> offsets;
    std::vector<char> buffer; // one string's symbols; sized up front so a read never allocates on the C++ side
    R_xlen_t count = 0;
};

// Set once when the library is loaded; a plain pointer record.
R_altrep_class_t deferred_class;

// The codes while some string is not made yet; null once all are.
Texts* texts_of(SEXP x) { return static_cast<Texts*>(R_ExternalPtrAddr(R_altrep_data1(x))); }

void release_texts(SEXP holder) {
    delete static_cast<Texts*>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

// No C++ object with a destructor lives in the frames below: R may jump out
// of them when it runs out of memory.
SEXP make_string(Texts& t, R_xlen_t i) {
    const std::uint64_t begin = t.offsets[static_cast<std::size_t>(i)];
    const std::uint64_t end = t.offsets[static_cast<std::size_t>(i) + 1];
    char* const out = t.buffer.data();
    for (std::uint64_t k = begin; k < end; ++k) out[k - begin] = keldra::base_symbol(t.codes[k]);
    return Rf_mkCharLenCE(out, static_cast<int>(end - begin), CE_NATIVE);
}

// The cache, made on the first read. An unmade slot holds R's empty string,
// which no candidate is; an empty string would only be made again.
SEXP cache_of(SEXP x, const Texts& t) {
    SEXP cache = R_altrep_data2(x);
    if (cache == R_NilValue) {
        cache = Rf_allocVector(STRSXP, t.count);
        R_set_altrep_data2(x, cache);
    }
    return cache;
}

SEXP string_at(SEXP x, R_xlen_t i) {
    Texts* const t = texts_of(x);
    if (t == nullptr) return STRING_ELT(R_altrep_data2(x), i);
    const SEXP cache = cache_of(x, *t);
    SEXP s = STRING_ELT(cache, i);
    if (s != R_BlankString) return s;
    s = make_string(*t, i);
    SET_STRING_ELT(cache, i, s);
    return s;
}

// Makes every string not made yet and frees the codes.
SEXP complete(SEXP x) {
    Texts* const t = texts_of(x);
    if (t == nullptr) return R_altrep_data2(x);
    const SEXP cache = cache_of(x, *t);
    for (R_xlen_t i = 0; i < t->count; ++i)
        if (STRING_ELT(cache, i) == R_BlankString) SET_STRING_ELT(cache, i, make_string(*t, i));
    release_texts(R_altrep_data1(x));
    return cache;
}

R_xlen_t length_of(SEXP x) {
    const Texts* const t = texts_of(x);
    return t != nullptr ? t->count : XLENGTH(R_altrep_data2(x));
}

void* dataptr(SEXP x, Rboolean) { return DATAPTR(complete(x)); }

const void* dataptr_or_null(SEXP x) { return texts_of(x) != nullptr ? nullptr : DATAPTR(R_altrep_data2(x)); }

void set_string(SEXP x, R_xlen_t i, SEXP v) { SET_STRING_ELT(complete(x), i, v); }

// Made from codes, no string is NA; once complete, anything may have been
// written to it.
int no_na(SEXP x) { return texts_of(x) != nullptr ? 1 : 0; }

Rboolean inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
    const Texts* const t = texts_of(x);
    R_xlen_t made = length_of(x);
    if (t != nullptr) {
        const SEXP cache = R_altrep_data2(x);
        made = 0;
        if (cache != R_NilValue)
            for (R_xlen_t i = 0; i < t->count; ++i) made += STRING_ELT(cache, i) != R_BlankString;
    }
    Rprintf(" keldra deferred strings: %lld of %lld made\n", static_cast<long long>(made),
            static_cast<long long>(length_of(x)));
    return TRUE;
}

} // namespace

// [[Rcpp::init]]
void keldra_init_deferred_strings(DllInfo* dll) {
    deferred_class = R_make_altstring_class("deferred_strings", "keldra", dll);
    R_set_altrep_Length_method(deferred_class, length_of);
    R_set_altrep_Inspect_method(deferred_class, inspect);
    R_set_altvec_Dataptr_method(deferred_class, dataptr);
    R_set_altvec_Dataptr_or_null_method(deferred_class, dataptr_or_null);
    R_set_altstring_Elt_method(deferred_class, string_at);
    R_set_altstring_Set_elt_method(deferred_class, set_string);
    R_set_altstring_No_NA_method(deferred_class, no_na);
}

namespace keldra::r {

SEXP deferred_strings(std::vector<std::uint8_t> codes, std::vector<std::uint64_t> offsets) {
    auto t = std::make_unique<Texts>();
    if (offsets.empty()) offsets.push_back(0);
    t->count = static_cast<R_xlen_t>(offsets.size() - 1);
    std::uint64_t longest = 0;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) longest = std::max(longest, offsets[i + 1] - offsets[i]);
    t->buffer.resize(std::max<std::uint64_t>(longest, 1));
    t->codes = std::move(codes);
    t->offsets = std::move(offsets);
    // The holder owns the codes from here on; its finalizer frees them if
    // they are never all made.
    const SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, release_texts, TRUE);
    R_SetExternalPtrAddr(holder, t.release());
    const SEXP out = R_new_altrep(deferred_class, holder, R_NilValue);
    UNPROTECT(1);
    return out;
}

} // namespace keldra::r
