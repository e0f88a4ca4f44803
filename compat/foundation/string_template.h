#pragma once
// Filling the object placeholders of a localised message template, the only directives the
// suite's message texts use: "%@" (the next argument), "%n$@" (argument n, counted from 1) and
// "%%" (a percent sign).
//
// The template is the only text read for directives: arguments are copied verbatim, whatever they
// hold. Any other "%" sequence, and a placeholder whose argument is missing, is kept as written,
// so a bad translation shows up in the text instead of failing. Pure function, any thread.

#include <string>
#include <vector>

namespace kelv::compat::foundation {

std::string fill_template(const std::string& text, const std::vector<std::string>& arguments);

}  // namespace kelv::compat::foundation
