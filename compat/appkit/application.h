#pragma once
// The application object: the process's one application, its delegate, its activation policy and
// its run on the main run loop, as a Mac application's main function drives them.
//
//   return kelv::compat::appkit::application_main(
//       argc, argv, [&] { return std::make_unique<MyDelegate>(argc, argv); });
//
// application_main, on the process's initial thread, builds the delegate, then runs
// `applicationDidFinishLaunching` from the main run loop (the main queue; see
// compat/corefoundation/run_loop.h) and keeps that loop running until `terminate`. Termination runs
// the delegate's `applicationWillTerminate` on the main thread, flushes standard output and
// standard error, and ends the process with the delegate's `terminationStatus` through the exit
// function (std::exit unless replaced). The delegate is never destroyed on that road, as on the
// Mac.
//
// Tests replace the exit function with one that records the status and returns: `terminate` then
// returns to its caller, application_main's loop (when one runs) stops and application_main
// returns the status, and a later `terminate` is a termination of its own again.
//
// The activation policy (Dock icon and menu bar, or none) and activation requests cannot be shown
// here: they are recorded.
// Threads: `terminate` from another thread is handed to the main thread and returns at once;
// everything else belongs to the main thread.

#include <functional>
#include <memory>

namespace kelv::compat::appkit {

enum class ActivationPolicy : int { regular = 0, accessory = 1, prohibited = 2 };

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  // The status the process ends with.
  virtual int terminationStatus() const { return 0; }
};

class Application {
 public:
  using ExitFunction = std::function<void(int status)>;

  static Application& shared();

  ApplicationDelegate* delegate() const;
  void set_delegate(ApplicationDelegate* delegate);

  // Recorded; always accepted.
  bool set_activation_policy(ActivationPolicy policy);
  ActivationPolicy activation_policy() const;

  // Brings the application to the front (over other applications' windows too when
  // `ignoring_other_apps`). Nothing is shown: the requests are counted and the last one kept.
  void activate(bool ignoring_other_apps);
  int activation_count() const;
  // Whether the last request ignored other applications; false before any.
  bool last_activation_ignored_other_apps() const;

  void terminate();
  // Whether application_main's loop runs and no termination has begun.
  bool is_running() const;

  // Replaces the function that ends the process; returns the previous one. An empty function
  // restores std::exit.
  static ExitFunction set_exit_function(ExitFunction function);

 private:
  Application() = default;
  friend int application_main(int, char**,
                              const std::function<std::unique_ptr<ApplicationDelegate>()>&);
};

// The process's application run (see above). Returns the termination status when the exit
// function returned, or -1 at once when not called on the main thread.
int application_main(int argc, char** argv,
                     const std::function<std::unique_ptr<ApplicationDelegate>()>& make_delegate);

}  // namespace kelv::compat::appkit
