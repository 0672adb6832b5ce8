#pragma once
// The message of the standard exception a callable throws, for tests that
// compare messages exactly.
#include <exception>
#include <string>

template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}
