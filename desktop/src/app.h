// The web-view application layer: the builder that start-up configures, the
// application that owns the context, the plug-ins, the managed state and the
// window, and the path every page call takes (access checker, then the core
// plug-ins or the native-command handler).
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app_context.h"
#include "base/error.h"
#include "invoke.h"

namespace zorvan::desktop {

class App;
class WebWindow;

// A plug-in: set up once while the application is built (in registration
// order), told when the process ends.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual base::Status SetUp(App& app) { return base::Ok(); }
  virtual void OnExit(App& app) {}
};

// Handles a call that names no plug-in; false when it knows no such command.
using InvokeHandler = bool (*)(App& app, Call call);

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  // Managed state: one value per type, handed to the commands that ask.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler h) {
    handler_ = h;
    return *this;
  }

  // Builds the application: the event loop (the display), then each
  // plug-in's set-up in registration order. The error's text is its debug
  // form, as start-up reports it.
  base::Result<std::unique_ptr<App>> Build(AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  InvokeHandler handler_ = nullptr;
};

class App {
 public:
  ~App();

  // Creates the configured windows once the event loop is ready and runs the
  // loop until the last window is closed; then runs the plug-ins' end of
  // process work. Returns the exit status.
  int Run();

  template <class T>
  T& State() {
    return *static_cast<T*>(state_.at(std::type_index(typeid(T))).get());
  }
  const AppContext& context() const { return context_; }
  WebWindow* window(std::string_view label);

  // Judges a call from a page and sends it on. Main thread only.
  void Dispatch(Call call);
  // Sends on a call that the access checker has let through: to a core
  // plug-in or the native-command handler; a name neither knows is
  // rejected with UnknownCommandText. Main thread only.
  void RunGranted(Call call);

  // Called from the bridge when the window is gone.
  void WindowClosed(WebWindow* w);

 private:
  friend class AppBuilder;
  App() = default;

  base::Status CreateWindows();
  bool CoreCommand(Call& call);

  AppContext context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  InvokeHandler handler_ = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  int exit_status_ = 0;
};

// The application's per-user folders, named after its identifier.
base::Result<std::string> AppCacheDir();  // user cache dir / identifier
base::Result<std::string> AppDataDir();   // user data dir / identifier

// Creates `path` and its missing parents. The application's folders hold the
// web view's data of a signed-in console, so every folder made here is
// private to the user; with `tighten_existing`, `path` itself is made private
// even when it already existed.
base::Status MakePrivateDirs(const std::string& path, bool tighten_existing = false);

// An errno value as start-up reports it: "<text> (os error <n>)".
std::string OsErrorText(int e);

// "command <name> not found": the rejection for a name nobody serves.
std::string UnknownCommandText(std::string_view command);

}  // namespace zorvan::desktop
