#pragma once
// URIs of the form scheme "://" domain "/" path, and the "pipeline://<depot>/<path>" URIs that
// name a file inside a depot of the update pipeline.
//
//   kelv::util::pipeline_uri u("pipeline://devices/a/b.json");
//   u.is_valid();   // true
//   u.depot();      // "devices"
//   u.filepath();   // "a/b.json"
//
// The grammar is narrow on purpose: scheme and domain hold ASCII letters, digits, "-" and "_"; the
// path may also hold "/" and ".". Nothing is decoded or lower-cased. A text that does not match as
// a whole, or that is longer than k_max_text_length, gives an invalid URI with all parts empty.
//
// uri and pipeline_uri are plain values without shared state. A pipeline_uri_scanner keeps the
// result of its last scan and is used by one thread at a time.

#include <cstddef>
#include <regex>
#include <string>

namespace kelv::util {

// In both expressions the hyphen stands last in each set, where it is a plain character.

// scheme "://" domain "/" path, matched against a whole text.
inline constexpr char s_scheme_regex[] =
    R"(([[:alnum:]_-]*):\/\/([[:alnum:]_-]*)\/([[:alnum:]_\/\.-]*))";
// "pipeline://" depot "/" path, searched for inside a longer text.
inline constexpr char s_pipeline_regex[] = R"(pipeline:\/\/([[:alnum:]_-]*)\/([[:alnum:]_\/\.-]*))";

class uri {
 public:
  inline static const std::string k_pipeline_scheme = "pipeline";
  inline static const std::string k_plugin_scheme = "plugin";
  inline static const std::string k_file_scheme = "file";

  // Longer texts are not parsed. The matcher recurses once per character (about 300 bytes of
  // stack each), and no file path of a depot comes near this length.
  static constexpr std::size_t k_max_text_length = 2048;

  // Parses the whole text; valid when it matches and its scheme is not empty.
  explicit uri(const std::string& text);
  // Takes the parts unchanged; valid when the scheme is not empty.
  uri(std::string scheme, std::string domain, std::string filepath);

  // Sets the validity again from the scheme alone.
  void validate();
  virtual bool is_valid() const;

  std::string scheme() const { return m_scheme; }
  std::string domain() const { return m_domain; }
  // The path after the domain's "/", without a leading "/".
  std::string filepath() const { return m_filepath; }
  // scheme "://", the domain followed by "/" when the domain is not empty, then the path.
  std::string full_uri() const;

 protected:
  bool m_valid = false;
  std::string m_scheme;
  std::string m_domain;
  std::string m_filepath;
};

class pipeline_uri final : public uri {
 public:
  // Parses the text as a uri; valid only with the scheme "pipeline" (case matters).
  explicit pipeline_uri(const std::string& text);
  pipeline_uri(const std::string& depot, const std::string& path);

  // Valid as a uri and with a non-empty depot.
  bool is_valid() const override;
  std::string depot() const { return domain(); }
};

// Finds the first pipeline URI inside a longer text. The stored match refers into the scanned
// text, which must outlive the calls of uri() and match() that follow a scan.
class pipeline_uri_scanner {
 public:
  pipeline_uri_scanner();

  // Searches for the first "pipeline://" URI; true when one was found. The path is the longest run
  // of path characters, so a full stop that ends a sentence belongs to it. URIs longer than
  // uri::k_max_text_length are passed over, and the stored match then counts its position and
  // prefix from behind the last such run; otherwise they are those of the whole text. To find
  // further URIs, scan the rest of the text after the match (match()[0].second).
  bool scan(const std::string& text);
  bool scan(const std::string&& text) = delete;

  // The URI of the last match; an invalid pipeline_uri when the last scan found none.
  pipeline_uri uri() const;
  std::smatch match() const { return m_match; }

 private:
  std::regex m_regex;
  std::smatch m_match;
};

}  // namespace kelv::util
