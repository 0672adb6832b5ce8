#pragma once
// How the selection loops, which run outside the pool, poll the run
// control and tell a stop from a failure.
#include <exception>

#include "core/control.hpp"
#include "core/errors.hpp"

namespace keldra {

// Cancel flag, deadline, then the interrupt check.
inline void poll(const Control& control) {
    throw_if_stopped(control);
    if (control.check) control.check();
}

// A cancellation or time limit ends a selection with what it has; anything
// else is a failure that leaves the operation.
inline bool is_stop(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const Cancelled&) {
        return true;
    } catch (const TimedOut&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace keldra
