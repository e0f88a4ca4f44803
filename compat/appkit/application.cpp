/*
 * Keeps the state of the one application behind a mutex and carries it from launch to termination.
 * application_main marks a run, builds the delegate and turns the main loop until a termination
 * has finished. terminate, moved to the main thread when called elsewhere, runs the delegate's
 * handler, flushes the output streams and calls the exit function. If that function returns during
 * a run, the status is stored and the loop stopped, so that application_main can return it.
 */
#include "compat/appkit/application.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "compat/corefoundation/run_loop.h"

namespace kelv::compat::appkit {
namespace {

namespace cf = kelv::compat::cf;

struct State {
  std::mutex lock;
  ApplicationDelegate* delegate = nullptr;
  ActivationPolicy policy = ActivationPolicy::regular;
  int activations = 0;
  bool activation_ignored_others = false;
  Application::ExitFunction exit_function;
  // running spans one application_main run and terminating one termination. terminated is set only
  // within a run, and is what ends its loop.
  bool running = false;
  bool terminating = false;
  bool terminated = false;
  int status = 0;
};

State& state() {
  static auto* s = new State();  // never destroyed: termination may run during exit
  return *s;
}

}  // namespace

Application& Application::shared() {
  static Application application;
  return application;
}

ApplicationDelegate* Application::delegate() const {
  std::lock_guard guard(state().lock);
  return state().delegate;
}

void Application::set_delegate(ApplicationDelegate* delegate) {
  std::lock_guard guard(state().lock);
  state().delegate = delegate;
}

bool Application::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard guard(state().lock);
  state().policy = policy;
  return true;
}

ActivationPolicy Application::activation_policy() const {
  std::lock_guard guard(state().lock);
  return state().policy;
}

void Application::activate(bool ignoring_other_apps) {
  std::lock_guard guard(state().lock);
  ++state().activations;
  state().activation_ignored_others = ignoring_other_apps;
}

int Application::activation_count() const {
  std::lock_guard guard(state().lock);
  return state().activations;
}

bool Application::last_activation_ignored_other_apps() const {
  std::lock_guard guard(state().lock);
  return state().activation_ignored_others;
}

bool Application::is_running() const {
  std::lock_guard guard(state().lock);
  return state().running && !state().terminating;
}

Application::ExitFunction Application::set_exit_function(ExitFunction function) {
  std::lock_guard guard(state().lock);
  auto previous = std::move(state().exit_function);
  state().exit_function = std::move(function);
  return previous;
}

void Application::terminate() {
  if (!cf::RunLoop::is_main_thread()) {
    cf::RunLoop::main()->post([] { Application::shared().terminate(); });
    return;
  }
  ApplicationDelegate* delegate = nullptr;
  {
    std::lock_guard guard(state().lock);
    // A second request while the first is under way (the delegate's handler quitting again) is
    // part of the same termination.
    if (state().terminating) return;
    state().terminating = true;
    delegate = state().delegate;
  }
  int status = 0;
  // Called without the lock: the mutex is not recursive, and a handler that calls terminate() or
  // delegate() again would deadlock.
  if (delegate) {
    delegate->applicationWillTerminate();
    status = delegate->terminationStatus();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ExitFunction exit_function;
  {
    std::lock_guard guard(state().lock);
    exit_function = state().exit_function;
  }
  if (!exit_function) std::exit(status);
  exit_function(status);
  {
    std::lock_guard guard(state().lock);
    // Reached only when a replaced exit function returned. Clearing the flag lets a later
    // terminate() do its work; outside a run there is no loop to stop.
    state().terminating = false;
    if (!state().running) return;
    state().terminated = true;
    state().status = status;
  }
  cf::RunLoop::main()->stop();
}

int application_main(int /*argc*/, char** /*argv*/,
                     const std::function<std::unique_ptr<ApplicationDelegate>()>& make_delegate) {
  if (!cf::RunLoop::is_main_thread()) return -1;
  auto loop = cf::RunLoop::main();
  // The application runs until terminated, also while it has nothing else to do.
  auto keep_alive = cf::RunLoopSource::create([] {});
  loop->add_source(keep_alive, cf::kDefaultMode);
  {
    std::lock_guard guard(state().lock);
    // Set before make_delegate runs, so a termination requested while the delegate is being built
    // is kept and the loop below ends at its first check.
    state().running = true;
    state().terminating = false;
    state().terminated = false;
    state().status = 0;
  }
  std::unique_ptr<ApplicationDelegate> delegate = make_delegate();
  Application::shared().set_delegate(delegate.get());
  if (delegate) {
    loop->post([raw = delegate.get()] { raw->applicationDidFinishLaunching(); });
  }
  // run() may return for other reasons than a termination, so the flag decides and not the return.
  for (;;) {
    {
      std::lock_guard guard(state().lock);
      if (state().terminated) break;
    }
    loop->run();
  }
  keep_alive->invalidate();
  int status = 0;
  {
    std::lock_guard guard(state().lock);
    status = state().status;
    state().running = false;
    // Cleared before the unique_ptr destroys the delegate on return, so no dangling pointer stays
    // behind.
    state().delegate = nullptr;
  }
  return status;
}

}  // namespace kelv::compat::appkit
