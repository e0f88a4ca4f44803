#pragma once
// A small table-driven parser for command lines of "--name" arguments, each alone (an action) or
// followed by exactly one value (an option).
//
//   ArgParser parser;
//   parser.addSupportedArg(Arg::actionArgWithName("--quiet", description, std::nullopt, false));
//   parser.processAruments(argv);  // argv[0] is the program path
//   if (parser.getParsingStatus() == ArgParser::kStatusOk) ... parser.getActions() ...
//
// Names are matched without regard to letter case and stored under their registered spelling;
// "-psn..." arguments the system adds to an application's launch are skipped. A parse stops at the
// first fault and reports it through the status; processAruments then prints one localised line
// (main bundle's display name, a colon, the message) on standard output. Nothing here throws
// except std::bad_alloc, and nothing ends the process.
//
// Threads: the four tables (arguments, inputArguments, defaultArguments, supportedArgs) are read
// and replaced under the parser's own lock, so single accesses from other threads are safe; a
// parse itself and the action list belong to one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A parsed or default value: a boolean (text form "1"/"0") or a text.
using ArgValue = std::variant<bool, std::string>;
// Values by registered name; enumerated in key order.
using ArgDictionary = std::map<std::string, ArgValue>;
// Checks and converts a value text: the value to store, or nothing to reject it.
using ArgValidator = std::function<std::optional<ArgValue>(const std::string&)>;

// A list as the platform describes it in log lines: one quoted element a line, in parentheses.
std::string listDescription(const std::vector<std::string>& list);

// The text form of a value: the text itself, or "1"/"0" for a boolean.
std::string argValueText(const ArgValue& value);

// One supported argument.
class Arg {
 public:
  static constexpr std::int64_t kTypeAction = 1;  // takes no value
  static constexpr std::int64_t kTypeOption = 2;  // takes exactly one value

  Arg(std::string name, std::optional<std::string> descriptionText,
      std::optional<std::string> valueText, std::int64_t type,
      std::optional<std::vector<std::string>> acceptedValues,
      std::optional<std::string> defaultValue, ArgValidator validator, bool isPrivate);

  static Arg actionArgWithName(std::string name, std::optional<std::string> descriptionText,
                               std::optional<std::string> valueText, bool isPrivate);
  static Arg optionArgWithName(std::string name, std::optional<std::string> descriptionText,
                               std::optional<std::string> valueText,
                               std::optional<std::vector<std::string>> acceptedValues,
                               std::optional<std::string> defaultValue, ArgValidator validator,
                               bool isPrivate);
  // An option that takes any non-empty value as its text.
  static Arg anyValueoptionArgWithName(std::string name, std::optional<std::string> descriptionText,
                                       std::optional<std::string> valueText, bool isPrivate);

  bool isPrivate() const { return m_isPrivate; }
  void setIsPrivate(bool isPrivate) { m_isPrivate = isPrivate; }
  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }
  // Documentation only: the validator decides what is accepted.
  const std::optional<std::vector<std::string>>& acceptedValues() const { return m_acceptedValues; }
  void setAcceptedValues(std::optional<std::vector<std::string>> values) {
    m_acceptedValues = std::move(values);
  }
  std::int64_t type() const { return m_type; }
  void setType(std::int64_t type) { m_type = type; }
  const std::optional<std::string>& descriptionText() const { return m_descriptionText; }
  void setDescriptionText(std::optional<std::string> text) { m_descriptionText = std::move(text); }
  const std::optional<std::string>& valueText() const { return m_valueText; }
  void setValueText(std::optional<std::string> text) { m_valueText = std::move(text); }
  const std::optional<std::string>& defaultValue() const { return m_defaultValue; }
  void setDefaultValue(std::optional<std::string> value) { m_defaultValue = std::move(value); }
  // Empty when the argument has none.
  const ArgValidator& validator() const { return m_validator; }
  void setValidator(ArgValidator validator) { m_validator = std::move(validator); }

 private:
  bool m_isPrivate;
  std::string m_name;
  std::optional<std::vector<std::string>> m_acceptedValues;
  std::int64_t m_type;
  std::optional<std::string> m_descriptionText;
  std::optional<std::string> m_valueText;
  std::optional<std::string> m_defaultValue;
  ArgValidator m_validator;
};

class ArgParser {
 public:
  static constexpr std::int64_t kStatusOk = 0;
  static constexpr std::int64_t kStatusInvalidArgument = 1;
  static constexpr std::int64_t kStatusInvalidValue = 2;
  static constexpr std::int64_t kStatusRepeatedArgument = 3;

  // What one parse found: the status, the values (defaults included), the argument examined
  // last as the user wrote it and, for a rejected value, that value ("" otherwise).
  struct ParseResult {
    std::int64_t status = kStatusOk;
    ArgDictionary args;
    std::string lastarg;
    std::string lastval;

    std::string description() const;
  };

  // One process-wide parser, made on first use.
  static ArgParser& sharedParser();

  ArgParser();
  explicit ArgParser(std::vector<Arg> supportedArgs);
  ArgParser(const ArgParser&) = delete;
  ArgParser& operator=(const ArgParser&) = delete;

  // Records the descriptor's default (through its validator, when it has one; a rejected default
  // is not recorded) and appends the descriptor.
  void addSupportedArg(const Arg& arg);

  // Logs, parses `arguments` (the program path first), keeps the result and prints the error
  // line of a failed parse.
  void processAruments(const std::vector<std::string>& arguments);
  // Sets the status and prints its error line as a failed parse does, for a value refused after
  // the parse (`lastarg` the argument, `lastval` its value).
  void reportFailure(std::int64_t status, const std::string& lastarg, const std::string& lastval);
  // The parse alone; writes the values into the recorded defaults.
  ParseResult parseArguments(const std::vector<std::string>& arguments);

  std::optional<Arg> findArgObjectForName(const std::string& name) const;
  static bool isIgnorableArg(const std::string& argument);
  static bool isHavingValidArgPattern(const std::string& argument);

  // The stored value as a boolean; false when absent. A text counts as true when it starts (after
  // blanks and a sign or leading zeros) with Y, y, T, t or a digit 1-9.
  bool getBooleanForArg(const std::string& name) const;
  // The stored value's text form; "" when absent.
  std::string getStringForArg(const std::string& name) const;
  std::optional<ArgValue> getValueForArg(const std::string& name) const;
  std::vector<std::string> getActions() const;
  bool hasValidActions() const;
  bool hasReceivedAnyArguments() const;
  std::int64_t getParsingStatus() const { return m_status; }
  bool isArgPassed(const std::string& argument) const;

  std::vector<std::string> inputArgumentsArray() const;
  ArgDictionary parsedArguments() const;
  std::string parsedArgumentsString() const;
  std::string parsedArgumentsStringExcludingArg(const std::optional<std::string>& name) const;
  std::vector<std::string> parsedArgumentsArray() const;
  std::vector<std::string> parsedArgumentsArrayExcludingArg(
      const std::optional<std::string>& name) const;

  // " key value" for every entry, in key order.
  static std::string argumentsStringFromDictionary(const ArgDictionary& dictionary);
  // key, value, key, value ... in key order.
  static std::vector<std::string> argumentsArrayFromDictionary(const ArgDictionary& dictionary);
  static ArgDictionary exclude(const std::optional<std::string>& name,
                               const ArgDictionary& arguments);

  // One "\n%-12s %-15s - %-20s" line (name, value text, description) per public descriptor, in
  // order; "" when there is none.
  std::string formattedHelpMessage() const;

  // Writes the text and a line feed on standard output and flushes.
  static void logMessage(const std::string& message);

  // The tables themselves.
  ArgDictionary arguments() const;
  std::vector<std::string> inputArguments() const;
  ArgDictionary defaultArguments() const;
  std::vector<Arg> supportedArgs() const;

 private:
  mutable std::mutex m_propertyLock;
  ArgDictionary m_arguments;
  std::vector<std::string> m_inputArguments;
  ArgDictionary m_defaultArguments;
  std::vector<Arg> m_supportedArgs;
  std::optional<std::vector<std::string>> m_actions;
  std::int64_t m_status = kStatusOk;
};
