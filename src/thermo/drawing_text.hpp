#pragma once
// The front end's readings of the engine's text drawings, for its tests.
#include <string>
#include <string_view>

namespace keldra::drawing_text {

// The three lines of a duplex drawing: the first strand, the bars, the
// second strand; empty when the text has fewer than four lines.
std::string three_lines(std::string_view drawing);

// The dot-bracket text of a fold drawing of `strand`: all dots unless the
// drawing is a box whose bars pair bases of the strand.
std::string dot_bracket(std::string_view drawing, std::string_view strand);

} // namespace keldra::drawing_text
