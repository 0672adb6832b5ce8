#include <Rcpp.h>
#include <gtest/gtest.h>

#include "message_of.hpp"

#include <memory>

#include "r/handles.hpp"

using namespace keldra;

namespace {

const char* not_a_store = "this is not a property store";
const char* gone = "the property store is no longer valid";

} // namespace

// A live handle of each other kind is refused by its tag before its address
// is read, so a design or strands object is never taken for a store.
TEST(RHandles, OtherKindsAreRefusedByTheirTag) {
    for (const r::HandleKind kind : {r::HandleKind::design, r::HandleKind::strands}) {
        Rcpp::Shield<SEXP> handle(r::make_handle(std::make_unique<int>(7), kind));
        EXPECT_NE(R_ExternalPtrAddr(handle), nullptr);
        EXPECT_EQ(message_of([&] { r::handle_address<int>(handle, r::HandleKind::store, not_a_store, gone); }),
                  not_a_store);
        EXPECT_EQ(*r::handle_address<int>(handle, kind, "wrong kind", "gone"), 7);
        r::release_handle<int>(handle);
        r::release_handle<int>(handle);  // a second release finds nothing
        EXPECT_EQ(message_of([&] { r::handle_address<int>(handle, kind, "wrong kind", gone); }), gone);
    }
    Rcpp::Shield<SEXP> untagged(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    EXPECT_EQ(message_of([&] { r::handle_address<int>(untagged, r::HandleKind::store, not_a_store, gone); }),
              not_a_store);
    EXPECT_EQ(message_of([&] { r::handle_address<int>(R_NilValue, r::HandleKind::store, not_a_store, gone); }),
              "Expecting an external pointer: [type=NULL].");
}
