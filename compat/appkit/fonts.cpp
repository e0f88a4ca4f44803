/*
 * Maps face names to font files and measures text with them through FreeType. Registering stores
 * only a path; the first measure_text or line_height call for a name opens the file and keeps the
 * face. One process-wide Faces holds both maps, and the public functions reach it under its mutex,
 * register_fonts_file by way of register_font_face.
 */
#include "compat/appkit/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <spdlog/spdlog.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kelv::compat::appkit {
namespace {

struct Faces {
  std::mutex mutex;
  FT_Library library = nullptr;
  std::map<std::string, std::string> files;
  std::map<std::string, FT_Face> opened;
};

Faces& faces() {
  static Faces* instance = new Faces;  // never destroyed: used until the process ends
  return *instance;
}

// The opened face for `name`, or null; the lock is held.
FT_Face open_face(Faces& f, const std::string& name) {
  if (auto it = f.opened.find(name); it != f.opened.end()) return it->second;
  auto file = f.files.find(name);
  if (file == f.files.end()) return nullptr;
  if (!f.library && FT_Init_FreeType(&f.library) != 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(f.library, file->second.c_str(), 0, &face) != 0) face = nullptr;
  // A failure is kept as null too, so a bad file is tried once, until its name is registered again
  // or the faces are cleared.
  f.opened[name] = face;
  return face;
}

// Decodes one UTF-8 code point at `i`, advancing it; U+FFFD for a bad sequence.
char32_t next_code_point(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int extra = lead < 0x80           ? 0
              : (lead >> 5) == 0x6  ? 1
              : (lead >> 4) == 0xE  ? 2
              : (lead >> 3) == 0x1E ? 3
                                    : -1;
  // A byte that cannot lead, or a sequence cut off by the end of the text, counts as one U+FFFD
  // and one byte, so decoding resumes at the very next byte.
  if (extra < 0 || i + extra >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits of the lead byte: for C3 A9, 0x3F >> 1 is 0x1F, which leaves
  // 3, and 3 << 6 | 0x29 gives U+00E9.
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

void close_faces(Faces& f) {
  for (auto& [name, face] : f.opened) {
    if (face) FT_Done_Face(face);
  }
  f.opened.clear();
}

}  // namespace

void register_font_face(const std::string& name, const std::string& file) {
  auto& f = faces();
  std::lock_guard lock(f.mutex);
  // An opened face belongs to the old file; unless it is dropped, measuring would go on with that
  // one.
  if (auto it = f.opened.find(name); it != f.opened.end()) {
    if (it->second) FT_Done_Face(it->second);
    f.opened.erase(it);
  }
  f.files[name] = file;
}

bool register_fonts_file(const std::string& json_path) {
  std::ifstream in(json_path);
  if (!in) {
    spdlog::error("Cannot read fonts file {}: not found", json_path);
    return false;
  }
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("faces") ||
      !doc["faces"].is_object()) {
    spdlog::error("Cannot read fonts file {}: no \"faces\" object", json_path);
    return false;
  }
  const auto folder = std::filesystem::path(json_path).parent_path();
  for (const auto& [name, file] : doc["faces"].items()) {
    if (!file.is_string()) {
      spdlog::error("Cannot read fonts file {}: face \"{}\" has no file name", json_path, name);
      return false;
    }
    // Takes the lock for each face, so it must not be held here: std::mutex does not nest.
    register_font_face(name, (folder / file.get<std::string>()).string());
  }
  return true;
}

void clear_font_faces() {
  auto& f = faces();
  std::lock_guard lock(f.mutex);
  close_faces(f);
  f.files.clear();
}

std::string font_face_file(const std::string& name) {
  auto& f = faces();
  std::lock_guard lock(f.mutex);
  auto it = f.files.find(name);
  return it == f.files.end() ? std::string() : it->second;
}

double measure_text(const std::string& text, const std::string& face_name, double size) {
  auto& f = faces();
  std::lock_guard lock(f.mutex);
  FT_Face face = open_face(f, face_name);
  if (!face || text.empty() || size <= 0) return 0;
  // The size is state of the shared face, so it is set on each call and the lock is held to the
  // end.
  if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72) != 0)
    return 0;
  long width = 0;  // 26.6
  FT_UInt previous = 0;
  const bool kerning = FT_HAS_KERNING(face);
  for (std::size_t i = 0; i < text.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face, next_code_point(text, i));
    // Index 0 means that the face lacks the glyph: there is no kerning on either side of it,
    // though its advance still counts.
    if (kerning && previous && glyph) {
      FT_Vector delta{};
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0) width += delta.x;
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) == 0) {
      // Rounds to the nearest whole pixel in 64ths: 600 (9.375) becomes 632 & ~63 = 576, which is
      // 9 pixels.
      width += (face->glyph->advance.x + 32) & ~63L;
    }
    previous = glyph;
  }
  return static_cast<double>(width) / 64.0;
}

double line_height(const std::string& face_name, double size) {
  auto& f = faces();
  std::lock_guard lock(f.mutex);
  FT_Face face = open_face(f, face_name);
  if (!face || face->units_per_EM == 0) return 1.2 * size;
  // The descender is normally negative, so subtracting it adds: 1900 and -500 of 2048 units at
  // size 12 give 14.06, rounded up to 15.
  return std::ceil(static_cast<double>(face->ascender - face->descender) * size /
                   face->units_per_EM);
}

}  // namespace kelv::compat::appkit
