#pragma once
// Keeping log lines off standard output until the installer has set its logging up.
//
// spdlog starts every process with a default logger that prints to standard output, while the
// installer's standard output carries nothing but the command-line parser's own line until its
// log controller runs. Call this first thing in main, on the main thread, before any other thread
// exists: it replaces that built-in console logger with one of the same name and level that has
// no sinks, so lines logged before the set-up go nowhere. The log controller later gives the
// default logger its sinks as usual. A default logger installed by someone else is left alone.

void silenceDefaultLoggerUntilSetUp();
