#pragma once
// The font faces text is measured with: a face name (as a bundle's font file registers it)
// mapped to a font file, measured with FreeType at 72 points per inch (a point is a pixel):
// hinted advances rounded to whole pixels, plus the face's kerning of each pair.
//
// register_fonts_file reads a "fonts.json" of {"faces": {"<face name>": "<file>"}}, files
// relative to the JSON file's folder. A face whose file cannot be opened measures as zero width.
// Process-wide, guarded by a lock; any thread. register_fonts_file returns false (and logs the
// file and cause) for an unreadable or malformed file; nothing throws but allocation.

#include <string>

namespace kelv::compat::appkit {

void register_font_face(const std::string& name, const std::string& file);
bool register_fonts_file(const std::string& json_path);
void clear_font_faces();
// The file registered for a face, or empty.
std::string font_face_file(const std::string& name);

// Width of `text` (UTF-8) on one line in the face at `size` points.
double measure_text(const std::string& text, const std::string& face, double size);
// The face's line height (ascender - descender + line gap) at `size`, or 1.2 × size for an
// unknown face.
double line_height(const std::string& face, double size);

}  // namespace kelv::compat::appkit
