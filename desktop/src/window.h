// A window of the application: a GTK window holding one web view, with the
// asset scheme, the bridge and the channels wired in.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app_context.h"
#include "base/error.h"

namespace zorvan::desktop {

class App;

// The web context shared by every window: the persistent data store in the
// application's folders (mode 0700) and the asset scheme. Made once.
base::Result<WebKitWebContext*> SharedWebContext(App& app);

// The content policy of a page served from the asset table: the configured
// policy with the asset table's script hash sources added.
std::string ContentPolicyFor(const AppContext& ctx, std::string_view path);

class WebWindow {
 public:
  static base::Result<std::unique_ptr<WebWindow>> Create(App& app, const WindowConfig& cfg);
  ~WebWindow();

  const std::string& label() const { return label_; }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The address the window opens first.
  static std::string StartUrl(const WindowConfig& cfg);

 private:
  WebWindow() = default;
  static void OnScriptMessage(WebKitUserContentManager* ucm, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self);

  App* app_ = nullptr;
  std::string label_;
  uint64_t serial_ = 0;  // the view's key in the table that channels look it up in
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
};

}  // namespace zorvan::desktop
