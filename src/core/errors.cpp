/*
 * Each destructor is its class's only non-inline virtual declared there, which anchors the vtable
 * here.
 */
#include "core/errors.hpp"

namespace keldra {

InvalidSequence::~InvalidSequence() = default;
ResultTooLarge::~ResultTooLarge() = default;
ThermoError::~ThermoError() = default;
TimedOut::~TimedOut() = default;
Cancelled::~Cancelled() = default;

} // namespace keldra
