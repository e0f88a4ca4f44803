/*
 * Turns the command line into a dictionary of option values and a list of actions. Arguments are
 * registered first, which also records their defaults; processAruments then parses the input,
 * stores the result and prints a localized message if it failed, and the getters read what was
 * stored. Parsing lays accepted values over the defaults and stops at the first argument it cannot
 * accept. m_propertyLock guards the registered arguments, defaults, input and result, and readers
 * get copies made under it.
 */
#include "ArgParser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "DialogSupport.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "compat/foundation/string_template.h"
#include "log/log.h"
#include "utils/string.h"

namespace {

// Builds the indented text for the log; an empty dictionary gives "{}". Quotes inside keys or
// values are not escaped, so the text is for reading, not for parsing back.
std::string dictionaryDescription(const ArgDictionary& dictionary) {
  std::string out = "{";
  for (const auto& [key, value] : dictionary) {
    out += "\n        \"" + key + "\" = \"" + argValueText(value) + "\";";
  }
  return out + (dictionary.empty() ? "}" : "\n    }");
}

// The boolean reading of a text: blanks, then an optional sign and leading zeros, then Y, y, T,
// t or a digit 1-9 for true.
bool textBoolValue(const std::string& text) {
  // For example " -007" skips the blank, the sign and the zeros and is true at the 7, while
  // "false" stops at the f and is false.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Nothing is left after the skipped part, as with "", "0" or "+00", and that counts as false.
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

// One quoted element per line with commas between them; an empty list gives "()".
std::string listDescription(const std::vector<std::string>& list) {
  std::string out = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += (i == 0 ? "\n    \"" : ",\n    \"") + list[i] + "\"";
  }
  return out + (list.empty() ? ")" : "\n)");
}

// A flag is written as 1 or 0, which textBoolValue reads back as the same value.
std::string argValueText(const ArgValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "1" : "0";
  return std::get<std::string>(value);
}

Arg::Arg(std::string name, std::optional<std::string> descriptionText,
         std::optional<std::string> valueText, std::int64_t type,
         std::optional<std::vector<std::string>> acceptedValues,
         std::optional<std::string> defaultValue, ArgValidator validator, bool isPrivate)
    : m_isPrivate(isPrivate),
      m_name(std::move(name)),
      m_acceptedValues(std::move(acceptedValues)),
      m_type(type),
      m_descriptionText(std::move(descriptionText)),
      m_valueText(std::move(valueText)),
      m_defaultValue(std::move(defaultValue)),
      m_validator(std::move(validator)) {}

Arg Arg::actionArgWithName(std::string name, std::optional<std::string> descriptionText,
                           std::optional<std::string> valueText, bool isPrivate) {
  // Actions carry no validator: parseArguments handles them before it looks at one and takes no
  // value after them.
  return Arg(std::move(name), std::move(descriptionText), std::move(valueText), kTypeAction,
             std::nullopt, std::nullopt, nullptr, isPrivate);
}

// The accepted values are only stored with the argument. Parsing asks the validator alone, so the
// validator has to enforce any such list.
Arg Arg::optionArgWithName(std::string name, std::optional<std::string> descriptionText,
                           std::optional<std::string> valueText,
                           std::optional<std::vector<std::string>> acceptedValues,
                           std::optional<std::string> defaultValue, ArgValidator validator,
                           bool isPrivate) {
  return Arg(std::move(name), std::move(descriptionText), std::move(valueText), kTypeOption,
             std::move(acceptedValues), std::move(defaultValue), std::move(validator), isPrivate);
}

Arg Arg::anyValueoptionArgWithName(std::string name, std::optional<std::string> descriptionText,
                                   std::optional<std::string> valueText, bool isPrivate) {
  ArgValidator anyValue = [](const std::string& value) -> std::optional<ArgValue> {
    // An empty value is refused, which parseArguments reports as an invalid value.
    if (value.empty()) return std::nullopt;
    return ArgValue(value);
  };
  return Arg(std::move(name), std::move(descriptionText), std::move(valueText), kTypeOption,
             std::nullopt, std::nullopt, std::move(anyValue), isPrivate);
}

std::string ArgParser::ParseResult::description() const {
  return "{\n    args = " + dictionaryDescription(args) + "\n    lastarg = \"" + lastarg +
         "\";\n    lastval = \"" + lastval + "\";\n    status = " + std::to_string(status) + ";\n}";
}

ArgParser& ArgParser::sharedParser() {
  static ArgParser* parser = new ArgParser();  // lives to the end of the process
  return *parser;
}

ArgParser::ArgParser() : ArgParser(std::vector<Arg>{}) {}

// Takes the arguments as they are and records no defaults for them; only addSupportedArg does
// that.
ArgParser::ArgParser(std::vector<Arg> supportedArgs) : m_supportedArgs(std::move(supportedArgs)) {}

// Passes the default through the argument's own validator, so it is stored in the same form as a
// typed value. A default the validator refuses is left out, but the argument is still registered.
// The validator runs before the lock is taken.
void ArgParser::addSupportedArg(const Arg& arg) {
  std::optional<ArgValue> recorded;
  if (arg.defaultValue()) {
    recorded = arg.validator() ? arg.validator()(*arg.defaultValue())
                               : std::optional<ArgValue>(*arg.defaultValue());
  }
  std::lock_guard lock(m_propertyLock);
  if (recorded) m_defaultArguments[arg.name()] = *recorded;
  m_supportedArgs.push_back(arg);
}

void ArgParser::processAruments(const std::vector<std::string>& arguments) {
  KELV_LOG_INFO("ArgParser: received input arguments: %s", listDescription(arguments).c_str());
  {
    std::lock_guard lock(m_propertyLock);
    m_inputArguments = arguments;
  }
  ParseResult result = parseArguments(arguments);
  KELV_LOG_INFO("Processed args: status: %s", result.description().c_str());
  {
    std::lock_guard lock(m_propertyLock);
    // Stored before the failure is reported, so after a bad argument the getters still see the
    // defaults and the values accepted up to that point.
    m_arguments = result.args;
  }
  reportFailure(result.status, result.lastarg, result.lastval);
}

// Keeps the status in every case but prints only for the three failures listed; any other status
// returns before a message is built.
void ArgParser::reportFailure(std::int64_t status, const std::string& lastarg,
                              const std::string& lastval) {
  m_status = status;
  std::string message;
  switch (m_status) {
    case kStatusInvalidArgument:
      message = kelv::compat::foundation::fill_template(
          localizedText("CMDLINE_INSTALLER_INVALID_ARGUMENT_MAC"), {lastarg});
      break;
    case kStatusInvalidValue:
      // The refused value fills the first place in the template and the option's name the second.
      message = kelv::compat::foundation::fill_template(
          localizedText("CMDLINE_INSTALLER_INVALID_ARGUMENT_VALUE_MAC"), {lastval, lastarg});
      break;
    case kStatusRepeatedArgument:
      message = kelv::compat::foundation::fill_template(
          localizedText("CMDLINE_INSTALLER_REPEATED_ARGUMENT_MAC"), {lastarg});
      break;
    default:
      return;
  }
  const std::string displayName = kelv::compat::foundation::bundle_info_string(
      kelv::compat::foundation::main_bundle_path(), "CFBundleDisplayName");
  logMessage(displayName + ": " + message);
}

// Walks the list once from element 1, as element 0 is the program itself. An action adds its name
// to m_actions; an option takes the next element as its value. For {"app", "--lang", "en",
// "--bogus"} with only --lang registered, the status is an invalid argument, yet the result still
// holds "en" for --lang.
ArgParser::ParseResult ArgParser::parseArguments(const std::vector<std::string>& arguments) {
  // Starts an empty list, so actions from an earlier parse do not remain.
  m_actions.emplace();
  ParseResult result;
  // Each way out goes through here and copies m_defaultArguments, which by then also holds the
  // accepted values. It takes the lock itself, so it is called with the lock not held.
  const auto finish = [&](std::int64_t status, std::string lastarg, std::string lastval) {
    result.status = status;
    result.lastarg = std::move(lastarg);
    result.lastval = std::move(lastval);
    std::lock_guard lock(m_propertyLock);
    result.args = m_defaultArguments;
    return result;
  };
  if (arguments.size() < 2) return finish(kStatusOk, "", "");

  std::string lastExamined;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& element = arguments[i];
    // On success this becomes lastarg. After {"app", "--lang", "en"} it is "--lang", since values
    // are stepped over rather than examined.
    lastExamined = element;
    const std::optional<Arg> arg = findArgObjectForName(element);
    KELV_LOG_INFO("arg name: %s", arg ? arg->name().c_str() : "");
    if (!arg) {
      // Tested only after the lookup fails, so a registered name would take precedence over the
      // ignored prefix.
      if (isIgnorableArg(element)) continue;
      return finish(kStatusInvalidArgument, element, "");
    }
    if (arg->type() == Arg::kTypeAction) {
      m_actions->push_back(arg->name());
      continue;
    }
    // An option without a validator cannot have its value checked and is refused like an unknown
    // argument.
    if (arg->type() != Arg::kTypeOption || !arg->validator()) {
      return finish(kStatusInvalidArgument, element, "");
    }
    const std::string lowerName = utils::string::ToLowerCopy(arg->name());
    // Counts over the whole input without regard to case, so "--Lang a --lang b" is refused at the
    // first of the two. Values count too: "--lang --lang" is a repeat, not an option whose value
    // is its own name.
    const auto occurrences = std::count_if(
        arguments.begin(), arguments.end(),
        [&](const std::string& other) { return utils::string::ToLowerCopy(other) == lowerName; });
    if (occurrences > 1) return finish(kStatusRepeatedArgument, element, "");
    // The option stands last and has no value; lastval stays empty in the report.
    if (i + 1 == arguments.size()) return finish(kStatusInvalidValue, element, "");
    const std::string& value = arguments[++i];
    std::optional<ArgValue> accepted = arg->validator()(value);
    if (!accepted) return finish(kStatusInvalidValue, element, value);
    // Held only for the store, after the validator has returned. The registered name is the key,
    // so "--LANG" on the command line is found later under the spelling used at registration.
    std::lock_guard lock(m_propertyLock);
    m_defaultArguments[arg->name()] = std::move(*accepted);
  }
  return finish(kStatusOk, lastExamined, "");
}

// Compares without regard to case and returns a copy of the first match, so of two arguments
// registered under one name the earlier decides.
std::optional<Arg> ArgParser::findArgObjectForName(const std::string& name) const {
  const std::string wanted = utils::string::ToLowerCopy(name);
  std::lock_guard lock(m_propertyLock);
  for (const Arg& arg : m_supportedArgs) {
    if (utils::string::ToLowerCopy(arg.name()) == wanted) return arg;
  }
  return std::nullopt;
}

// macOS can pass a process serial number as "-psn_..." when it launches an application; the user
// did not type it.
bool ArgParser::isIgnorableArg(const std::string& argument) { return argument.starts_with("-psn"); }

bool ArgParser::isHavingValidArgPattern(const std::string& argument) {
  return argument.starts_with("--");
}

// An absent argument reads as false, the same as one set to false; getValueForArg tells the two
// apart.
bool ArgParser::getBooleanForArg(const std::string& name) const {
  const auto value = getValueForArg(name);
  if (!value) return false;
  if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
  return textBoolValue(std::get<std::string>(*value));
}

std::string ArgParser::getStringForArg(const std::string& name) const {
  const auto value = getValueForArg(name);
  return value ? argValueText(*value) : std::string();
}

// The name has to match the registered spelling exactly, unlike the lookup during parsing.
std::optional<ArgValue> ArgParser::getValueForArg(const std::string& name) const {
  std::lock_guard lock(m_propertyLock);
  const auto found = m_arguments.find(name);
  if (found == m_arguments.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> ArgParser::getActions() const {
  // Before the first parse there is no list at all, and callers get an empty one.
  return m_actions ? *m_actions : std::vector<std::string>();
}

bool ArgParser::hasValidActions() const { return m_actions && !m_actions->empty(); }

bool ArgParser::hasReceivedAnyArguments() const {
  const std::vector<std::string> input = inputArguments();
  if (input.size() < 2) return false;
  // With three or more elements the answer is yes without looking at them. With exactly two,
  // {"app", "-psn_0_1"} counts as none and {"app", "--lang"} as some.
  if (input.size() > 2) return true;
  return !isIgnorableArg(input[1]);
}

// Searches the raw input, program name and option values included, and compares case exactly.
bool ArgParser::isArgPassed(const std::string& argument) const {
  const std::vector<std::string> input = inputArguments();
  return std::find(input.begin(), input.end(), argument) != input.end();
}

std::vector<std::string> ArgParser::inputArgumentsArray() const { return inputArguments(); }

ArgDictionary ArgParser::parsedArguments() const { return arguments(); }

std::string ArgParser::parsedArgumentsString() const {
  return parsedArgumentsStringExcludingArg(std::nullopt);
}

std::string ArgParser::parsedArgumentsStringExcludingArg(
    const std::optional<std::string>& name) const {
  return argumentsStringFromDictionary(exclude(name, arguments()));
}

std::vector<std::string> ArgParser::parsedArgumentsArray() const {
  return parsedArgumentsArrayExcludingArg(std::nullopt);
}

std::vector<std::string> ArgParser::parsedArgumentsArrayExcludingArg(
    const std::optional<std::string>& name) const {
  return argumentsArrayFromDictionary(exclude(name, arguments()));
}

// Each pair is preceded by a blank, so the text begins with one: " --lang en --silent 1". Values
// are not quoted; one that contains blanks keeps its bounds only in the array form.
std::string ArgParser::argumentsStringFromDictionary(const ArgDictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) out += " " + key + " " + argValueText(value);
  return out;
}

std::vector<std::string> ArgParser::argumentsArrayFromDictionary(const ArgDictionary& dictionary) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dictionary) {
    out.push_back(key);
    out.push_back(argValueText(value));
  }
  return out;
}

// Works on a copy, so the stored arguments stay whole. No name, or a name that is not there,
// leaves the copy complete.
ArgDictionary ArgParser::exclude(const std::optional<std::string>& name,
                                 const ArgDictionary& arguments) {
  ArgDictionary copy = arguments;
  if (name) copy.erase(*name);
  return copy;
}

std::string ArgParser::formattedHelpMessage() const {
  std::string out;
  for (const Arg& arg : supportedArgs()) {
    // Private arguments stay out of the help text but are parsed like the others.
    if (arg.isPrivate() || arg.name().empty()) continue;
    // The widths pad on the right and do not cut: a name of 6 characters gets 6 blanks, one longer
    // than 12 pushes its columns along.
    out += utils::string::Format("\n%-12s %-15s - %-20s", arg.name().c_str(),
                                 arg.valueText().value_or("").c_str(),
                                 arg.descriptionText().value_or("").c_str());
  }
  return out;
}

// Written by length rather than as a format, because the message can contain text from the command
// line whose percent signs must print as they are.
void ArgParser::logMessage(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ArgDictionary ArgParser::arguments() const {
  std::lock_guard lock(m_propertyLock);
  return m_arguments;
}

std::vector<std::string> ArgParser::inputArguments() const {
  std::lock_guard lock(m_propertyLock);
  return m_inputArguments;
}

ArgDictionary ArgParser::defaultArguments() const {
  std::lock_guard lock(m_propertyLock);
  return m_defaultArguments;
}

std::vector<Arg> ArgParser::supportedArgs() const {
  std::lock_guard lock(m_propertyLock);
  return m_supportedArgs;
}
