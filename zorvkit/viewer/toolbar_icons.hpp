// The toolbar's icons as Tk photo images, drawn from small pixel maps: a
// glyph the UI font lacks shows as an empty box or nothing, a picture
// shows everywhere.
//
// Thread contract: the GUI thread only, as the interpreter.
#pragma once

#include <string>

namespace zorvkit::viewer {

class TkInterp;

// A new photo image of a folder (the "Open" button) or of a rising line
// chart (the "Time Series" button), 16 pixels square at Tk's 96-dpi
// scaling and zoomed by whole steps on denser screens; the rest of the
// square is transparent. Returns the image's name; it lives as long as the
// interpreter. TkError when Tk refuses the image.
std::string folder_icon(TkInterp& tk);
std::string chart_icon(TkInterp& tk);

}  // namespace zorvkit::viewer
