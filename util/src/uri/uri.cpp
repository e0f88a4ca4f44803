#include "uri/uri.h"

#include <locale>

namespace kelv::util {
namespace {

// Character classes always mean ASCII letters and digits, whatever the global locale says.
std::regex compile(const char* expression) {
  std::regex result;
  result.imbue(std::locale::classic());
  result.assign(expression);
  return result;
}

// Compiling costs far more than matching, and URIs are parsed often; matching a const expression
// is read-only and safe from any thread.
const std::regex& scheme_expression() {
  static const std::regex expression = compile(s_scheme_regex);
  return expression;
}

}  // namespace

uri::uri(const std::string& text) {
  std::smatch match;
  if (text.size() <= k_max_text_length && std::regex_match(text, match, scheme_expression())) {
    m_scheme = match[1].str();
    m_domain = match[2].str();
    m_filepath = match[3].str();
  }
  validate();
}

uri::uri(std::string scheme, std::string domain, std::string filepath)
    : m_scheme(std::move(scheme)), m_domain(std::move(domain)), m_filepath(std::move(filepath)) {
  validate();
}

void uri::validate() { m_valid = !m_scheme.empty(); }

bool uri::is_valid() const { return m_valid; }

std::string uri::full_uri() const {
  std::string result = m_scheme + "://";
  if (!m_domain.empty()) result += m_domain + "/";
  return result + m_filepath;
}

pipeline_uri::pipeline_uri(const std::string& text) : uri(text) {
  if (m_scheme != k_pipeline_scheme) m_valid = false;
}

pipeline_uri::pipeline_uri(const std::string& depot, const std::string& path)
    : uri(k_pipeline_scheme, depot, path) {}

bool pipeline_uri::is_valid() const { return uri::is_valid() && !depot().empty(); }

pipeline_uri_scanner::pipeline_uri_scanner() : m_regex(compile(s_pipeline_regex)) {}

bool pipeline_uri_scanner::scan(const std::string& text) {
  static constexpr char k_prefix[] = "pipeline://";
  static constexpr std::size_t k_prefix_length = sizeof(k_prefix) - 1;
  static const std::string k_uri_characters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-/.";

  m_match = std::smatch();
  // The expression is only tried where "pipeline://" starts, and only on the run of characters a
  // URI can hold from there: the matcher recurses once per character it takes, so an unbounded
  // run would exhaust the stack. Runs longer than a URI may be are passed over, and the final
  // search starts behind them.
  auto search_from = text.cbegin();
  for (std::size_t pos = text.find(k_prefix); pos != std::string::npos;
       pos = text.find(k_prefix, pos + 1)) {
    std::size_t run_end = text.find_first_not_of(k_uri_characters, pos + k_prefix_length);
    if (run_end == std::string::npos) run_end = text.size();
    if (run_end - pos > kelv::util::uri::k_max_text_length) {
      search_from = text.cbegin() + static_cast<std::ptrdiff_t>(run_end);
      continue;
    }
    std::smatch candidate;
    if (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(pos),
                          text.cbegin() + static_cast<std::ptrdiff_t>(run_end), candidate, m_regex,
                          std::regex_constants::match_continuous)) {
      // Search again over the whole rest of the text, so that the stored match's position,
      // prefix and suffix are those of the text. It finds the same URI: every "pipeline://"
      // before it failed to match.
      return std::regex_search(search_from, text.cend(), m_match, m_regex);
    }
  }
  return false;
}

pipeline_uri pipeline_uri_scanner::uri() const {
  return pipeline_uri(m_match.empty() ? std::string() : m_match[0].str());
}

}  // namespace kelv::util
