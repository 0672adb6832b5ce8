#pragma once
// The error types every part of the core throws. Each has an out-of-line
// destructor so that its virtual table lives in one translation unit.
#include <stdexcept>
#include <string>

namespace keldra {

// Bad symbols, primer lengths, regions, sequences too long to search.
class InvalidSequence : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
    ~InvalidSequence() override;
};

// A result or index over its allowed size; the message names the limit.
class ResultTooLarge : public std::length_error {
public:
    using std::length_error::length_error;
    ~ResultTooLarge() override;
};

// A failure reported by the nearest-neighbour alignment engine.
class ThermoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~ThermoError() override;
};

class TimedOut : public std::runtime_error {
public:
    TimedOut() : std::runtime_error("the time limit was reached") {}
    using std::runtime_error::runtime_error;
    ~TimedOut() override;
};

class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the computation was cancelled") {}
    using std::runtime_error::runtime_error;
    ~Cancelled() override;
};

} // namespace keldra
