#pragma once
// The local transport's own log: an ordered list of sinks that receive each line with its level.
// It is separate from the process logger; whoever owns a connection, client or server adds the
// sinks it wants.
//
// Sinks are added before the log is in use and never removed; afterwards `send` may run on
// several threads at once, so every sink must cope with concurrent calls. The log itself holds no
// lock. Nothing here throws but allocation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelv::local_connection {

class Log {
 public:
  enum Level : std::int32_t { Info = 1, Warning = 2, Error = 3 };

  class SinkInterface {
   public:
    virtual ~SinkInterface() = default;
    virtual void message(Level level, const std::string& text) = 0;
  };

  // Writes "<level name>: <text>\n" to standard output.
  class PrintfSink : public SinkInterface {
   public:
    void message(Level level, const std::string& text) override;
  };

  Log() = default;
  explicit Log(std::unique_ptr<SinkInterface> sink);

  void addSink(std::unique_ptr<SinkInterface> sink);
  // Hands the line to every sink in order of addition.
  void send(Level level, std::string text);

  // printf-style formatting; the result is never cut. Outside text goes in as an argument of a
  // fixed format, never as the format.
  std::string format(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // "Info", "Warning", "Error", or "Unknown" for any other value.
  static std::string toString(Level level);

 private:
  std::vector<std::unique_ptr<SinkInterface>> m_sinks;
};

}  // namespace kelv::local_connection
