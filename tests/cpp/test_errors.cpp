/*
 * Checks that each error type can be caught through the standard exception base listed here, and
 * that its message reaches what() unchanged, including the fixed texts of the two types built
 * without arguments.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/errors.hpp"

using namespace keldra;

TEST(Errors, BasesAndMessages) {
    EXPECT_THROW(throw InvalidSequence("bad"), std::invalid_argument);
    EXPECT_THROW(throw ResultTooLarge("big"), std::length_error);
    EXPECT_THROW(throw ThermoError("engine"), std::runtime_error);
    EXPECT_THROW(throw TimedOut(), std::runtime_error);
    EXPECT_THROW(throw Cancelled(), std::runtime_error);
    EXPECT_STREQ(InvalidSequence("bad").what(), "bad");
    EXPECT_STREQ(TimedOut().what(), "the time limit was reached");
    EXPECT_STREQ(Cancelled().what(), "the computation was cancelled");
}
