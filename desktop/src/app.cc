/*
 * Builds the application, runs its main loop and routes page calls to whatever serves them. Build
 * checks the display, moves the builder's contents into the App and sets up the plug-ins; Run then
 * creates the windows, enters the GTK loop and, once it ends, tells the plug-ins. A call goes
 * through Dispatch, which asks the access checker, to RunGranted, which picks a core command or
 * the native handler. The folder helpers serve start-up and report failures with the system's
 * error text.
 */
#include "app.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"
#include "test_hooks.h"
#include "window.h"

namespace zorvan::desktop {

std::string UnknownCommandText(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

base::Result<std::string> AppCacheDir() {
  return TRY(base::UserCacheDir()) + "/" + AppIdentifier();
}

base::Result<std::string> AppDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute path is accepted; an unset, empty or relative value falls through to the home
  // folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + AppIdentifier();
  return TRY(base::HomeDir()) + "/.local/share/" + AppIdentifier();
}

std::string OsErrorText(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

base::Status MakePrivateDirs(const std::string& path, bool tighten_existing) {
  // Creates one prefix per slash and then the whole path: "/a/b" gives "/a", then "/a/b". Starting
  // at 1 keeps the leading slash from producing an empty name.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    // The mode applies only to folders made here. EEXIST also comes back when the name is a plain
    // file, which is why the finished path is checked with stat below.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail("cannot create the folder " + part + ": " + OsErrorText(errno));
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return base::Fail("cannot create the folder " + path + ": " + OsErrorText(errno));
  if (!S_ISDIR(st.st_mode))
    return base::Fail("cannot create the folder " + path + ": " + OsErrorText(ENOTDIR));
  // Touches only the last folder, and only if group or others have some access: 0755 & 077 is 055,
  // so it is changed, while 0700 is left alone.
  if (tighten_existing && (st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
    return base::Fail("cannot make " + path + " private: " + OsErrorText(errno));
  return base::Ok();
}

base::Result<std::unique_ptr<App>> AppBuilder::Build(AppContext context) {
  // The event loop needs the display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    return base::Fail(std::string("CreateEventLoop(\"cannot open display: ") + (d ? d : "") +
                      "\")");
  }
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->context_.assets.SetUp();
  // State and handler are in place before the plug-ins' SetUp, which receives the App and may ask
  // it for State. The moves empty the builder, so it is good for one successful Build.
  app->state_ = std::move(state_);
  app->handler_ = handler_;
  app->plugins_ = std::move(plugins_);
  for (auto& p : app->plugins_) {
    if (auto st = p->SetUp(*app); !st)
      return base::Fail("PluginInitialization(\"" + p->name() + "\", " +
                        Json(st.error().message()).dump() + ")");
  }
  return app;
}

App::~App() = default;

base::Status App::CreateWindows() {
  for (const auto& cfg : context_.config.windows) {
    if (!cfg.create) continue;
    windows_.push_back(TRY(WebWindow::Create(*this, cfg)));
  }
  return base::Ok();
}

int App::Run() {
  // A window that cannot be created ends the run with status 101 before the loop starts, and the
  // plug-ins' OnExit is not called.
  if (auto st = CreateWindows(); !st) {
    std::fprintf(stderr, "Failed to setup app: %s\n", st.error().message().c_str());
    return 101;
  }
  TestHooksOnRun(*this);
  gtk_main();
  for (auto& p : plugins_) p->OnExit(*this);
  return exit_status_;
}

WebWindow* App::window(std::string_view label) {
  for (auto& w : windows_)
    if (w && w->label() == label) return w.get();
  return nullptr;
}

void App::WindowClosed(WebWindow* w) {
  bool any = false;
  // The closing window is left out of the search whatever its gtk_window() returns; entries stay
  // in windows_ after closing, so a null widget marks the ones already gone.
  for (auto& x : windows_)
    if (x.get() != w && x->gtk_window() != nullptr) any = true;
  // The application ends with its last window.
  if (!any) gtk_main_quit();
}

void App::Dispatch(Call call) {
  if (auto st = context_.acl.Check(call.command, call.window_label, call.webview_label,
                                   call.origin);
      !st) {
    call.reply.Reject(st.error().message());
    return;
  }
  RunGranted(std::move(call));
}

void App::RunGranted(Call call) {
  if (call.command.starts_with("plugin:")) {
    if (!CoreCommand(call)) call.reply.Reject(UnknownCommandText(call.command));
    return;
  }
  // The call is moved into the handler, so its reply and name are copied first; they are still
  // needed if the handler returns false.
  Reply reply = call.reply;
  std::string name = call.command;
  if (handler_ == nullptr || !handler_(*this, std::move(call)))
    reply.Reject(UnknownCommandText(name));
}

// The core plug-ins' harmless reads; the others are not built.
bool App::CoreCommand(Call& call) {
  const std::string& c = call.command;
  if (c == "plugin:app|name") {
    call.reply.Resolve(context_.package.name);
  } else if (c == "plugin:app|version") {
    call.reply.Resolve(context_.config.version);
  } else if (c == "plugin:app|identifier") {
    call.reply.Resolve(context_.config.identifier);
  } else if (c == "plugin:window|title" || c == "plugin:window|is_visible") {
    WebWindow* w = window(call.window_label);
    if (w == nullptr || w->gtk_window() == nullptr) {
      call.reply.Reject("window not found");
    } else if (c == "plugin:window|title") {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->gtk_window()));
      call.reply.Resolve(t ? t : "");
    } else {
      call.reply.Resolve(static_cast<bool>(gtk_widget_get_visible(w->gtk_window())));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace zorvan::desktop
