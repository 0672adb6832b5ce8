#pragma once
// The package's long-lived objects (property store, design, off-target
// strands) reach R as external pointers. Each kind carries its own tag so a
// pointer of another kind, or another package's pointer, is refused instead of
// being read as the wrong object.
#include <Rcpp.h>

#include <memory>
#include <string>

namespace keldra::r {

enum class HandleKind { store, design, strands };

// The tag is an R symbol: it survives saveRDS/readRDS (the address does not),
// and installing it at call time keeps every object out of load time.
inline SEXP handle_tag(HandleKind kind) {
    switch (kind) {
    case HandleKind::store: return Rf_install("keldra_property_store");
    case HandleKind::design: return Rf_install("keldra_design");
    case HandleKind::strands: return Rf_install("keldra_strands");
    }
    return R_NilValue;
}

// Checks in this order: an external pointer at all (Rcpp's own message), a
// pointer of this kind (`wrong_kind`), an address that is still set
// (`no_longer_valid`, a released handle or one restored in another process).
template <class T>
T* handle_address(SEXP x, HandleKind kind, const char* wrong_kind, const char* no_longer_valid) {
    if (TYPEOF(x) != EXTPTRSXP)
        Rcpp::stop("Expecting an external pointer: [type=%s].", Rf_type2char(TYPEOF(x)));
    if (R_ExternalPtrTag(x) != handle_tag(kind)) Rcpp::stop(std::string(wrong_kind));
    void* address = R_ExternalPtrAddr(x);
    if (address == nullptr) Rcpp::stop(std::string(no_longer_valid));
    return static_cast<T*>(address);
}

// Clears the address before deleting, so a second release (explicit or the
// finalizer after it) finds nothing to delete.
template <class T>
void release_handle(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP) return;
    T* object = static_cast<T*>(R_ExternalPtrAddr(x));
    if (object == nullptr) return;
    R_ClearExternalPtr(x);
    delete object;
}

// Hands `object` to R with its kind's tag and a finalizer that does not run at
// R's exit (the process is ending; its memory goes with it).
template <class T>
SEXP make_handle(std::unique_ptr<T> object, HandleKind kind) {
    Rcpp::Shield<SEXP> tag(handle_tag(kind));
    Rcpp::Shield<SEXP> pointer(R_MakeExternalPtr(object.get(), tag, R_NilValue));
    R_RegisterCFinalizerEx(pointer, &release_handle<T>, FALSE);
    object.release();
    return pointer;
}

} // namespace keldra::r
