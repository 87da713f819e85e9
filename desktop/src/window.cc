#include "window.h"

#include <deque>
#include <map>

#include "app.h"
#include "bridge_scripts.h"
#include "test_hooks.h"
#include "url_pattern.h"

namespace zorvan::desktop {
namespace {

// Every live web view by a serial number, so that a channel held on any
// thread can find its view (or learn that it is gone) on the main thread.
std::map<uint64_t, WebKitWebView*>& Views() {
  static auto* views = new std::map<uint64_t, WebKitWebView*>();
  return *views;
}
uint64_t next_view_serial = 1;

const char* MimeType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

void Respond(WebKitURISchemeRequest* req, int status, const char* reason, std::string body,
             const char* mime, const std::string& csp) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, status, reason);
  webkit_uri_scheme_response_set_content_type(resp, mime);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime);
  if (!csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The asset scheme: the boot page's files by exact path, 404 for the rest.
void ServeAsset(WebKitURISchemeRequest* req, gpointer data) {
  App& app = *static_cast<App*>(data);
  auto parts = SplitUrl(webkit_uri_scheme_request_get_uri(req));
  std::optional<std::string> body;
  if (parts && parts->host == kAppHost) body = app.context().assets.Get(parts->path);
  if (!body) {
    Respond(req, 404, "Not Found", "not found", "text/plain", "");
    return;
  }
  std::string csp =
      parts->path.ends_with(".html") ? ContentPolicyFor(app.context(), parts->path) : "";
  Respond(req, 200, "OK", std::move(*body), MimeType(parts->path), csp);
}

}  // namespace

struct Channel::Target {
  uint64_t view_serial = 0;
  std::string document;
  uint64_t id = 0;
  ChannelQueue queue;
};

namespace {

using TargetPtr = std::shared_ptr<Channel::Target>;

// How much one script evaluation carries to a page at most.
constexpr size_t kBatchBytes = 128 * 1024;
// How many evaluations may be on their way to one view. One at a time leaves
// the web process idle while an answer travels back and the next batch is
// made; two keep it busy, and still no flood piles scripts up there.
constexpr int kInFlight = 2;
// Runs in the bridge's world with the batch's `docs` (JSON text) and `payload`.
constexpr char kDeliverBody[] = "return __zorvanDeliverBatch(JSON.parse(docs), payload);";

// Per view: the channels that have messages waiting, served round-robin, and
// how many script evaluations are on their way. Each batch takes a turn from
// every busy channel, so one flooding channel cannot hold the others back.
struct Pump {
  std::deque<TargetPtr> ready;
  int in_flight = 0;
};

std::map<uint64_t, Pump>& Pumps() {
  static auto* pumps = new std::map<uint64_t, Pump>();
  return *pumps;
}

void RunPump(uint64_t serial);

void CloseAll(const std::vector<TargetPtr>& targets) {
  for (const auto& t : targets) t->queue.Close();
}

// Appends `data` as standard base64 with padding.
void AppendBase64(std::string& out, std::string_view data) {
  size_t at = out.size();
  out.resize(at + (data.size() / 3 + 1) * 4 + 4);
  gint state = 0;
  gint save = 0;
  gsize n = g_base64_encode_step(reinterpret_cast<const guchar*>(data.data()), data.size(), FALSE,
                                 out.data() + at, &state, &save);
  n += g_base64_encode_close(FALSE, out.data() + at + n, &state, &save);
  out.resize(at + n);
}

// The page's answer: one '1' per channel of the batch whose document is
// still there, '0' for one that is gone.
void Delivered(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::pair<uint64_t, std::vector<TargetPtr>>> batch(
      static_cast<std::pair<uint64_t, std::vector<TargetPtr>>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), res, &err);
  std::string mask;
  if (err == nullptr && v != nullptr && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    mask = text;
    g_free(text);
  }
  if (err) g_error_free(err);
  if (v) g_object_unref(v);
  const auto& targets = batch->second;
  for (size_t i = 0; i < targets.size(); ++i)
    if (i >= mask.size() || mask[i] != '1') targets[i]->queue.Close();
  auto it = Pumps().find(batch->first);
  if (it == Pumps().end()) return CloseAll(targets);
  --it->second.in_flight;
  RunPump(batch->first);
}

void RunPump(uint64_t serial) {
  auto pit = Pumps().find(serial);
  if (pit == Pumps().end()) return;
  Pump& pump = pit->second;
  auto vit = Views().find(serial);
  if (vit == Views().end()) {
    CloseAll({pump.ready.begin(), pump.ready.end()});
    Pumps().erase(pit);
    return;
  }
  while (pump.in_flight < kInFlight && !pump.ready.empty()) {
    // The payload is a string of items separated by spaces, each
    // "INDEX,CHANNEL,KIND,BASE64": the channel's index in this batch, its id,
    // 'b' for bytes or 'j' for the UTF-8 text of a JSON value, and the data.
    std::vector<TargetPtr> targets;
    std::string payload;
    payload.reserve(kBatchBytes / 3 * 4 + 4096);
    size_t used = 0;
    while (used < kBatchBytes && !pump.ready.empty()) {
      TargetPtr t = std::move(pump.ready.front());
      pump.ready.pop_front();
      bool more = false;
      auto m = t->queue.Take(&more);
      if (more) pump.ready.push_back(t);
      if (!m) continue;
      size_t index = 0;
      while (index < targets.size() && targets[index] != t) ++index;
      if (index == targets.size()) targets.push_back(t);
      if (!payload.empty()) payload += ' ';
      payload += std::to_string(index) + "," + std::to_string(t->id) + (m->bytes ? ",b," : ",j,");
      AppendBase64(payload, m->data);
      used += m->data.size() + ChannelQueue::kMessageCost;
    }
    if (targets.empty()) return;
    Json docs = Json::array();
    for (const auto& t : targets) docs.push_back(t->document);
    // The payload goes as an argument, not inside the script: the web
    // process then takes it as it is, without parsing it as source.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "docs", g_variant_new_string(docs.dump().c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The call takes a reference of its own and leaves the floating one,
    // so the arguments are owned here and released after the call.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    ++pump.in_flight;
    webkit_web_view_call_async_javascript_function(
        vit->second, kDeliverBody, -1, arguments, kBridgeWorld, nullptr, nullptr, Delivered,
        new std::pair<uint64_t, std::vector<TargetPtr>>(serial, std::move(targets)));
    g_variant_unref(arguments);
  }
}

// A channel that had nothing waiting has a message now: put it in its
// view's turn, on the main loop.
void Schedule(const TargetPtr& t) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        TargetPtr& t = *static_cast<TargetPtr*>(data);
        if (Views().find(t->view_serial) == Views().end()) {
          t->queue.Close();
          return G_SOURCE_REMOVE;
        }
        Pumps()[t->view_serial].ready.push_back(t);
        RunPump(t->view_serial);
        return G_SOURCE_REMOVE;
      },
      new TargetPtr(t), [](gpointer data) { delete static_cast<TargetPtr*>(data); });
}

// The view is gone: its channels fail and their writers wake.
void ForgetView(uint64_t serial) {
  Views().erase(serial);
  auto it = Pumps().find(serial);
  if (it == Pumps().end()) return;
  CloseAll({it->second.ready.begin(), it->second.ready.end()});
  Pumps().erase(it);
}

base::Status Post(const TargetPtr& t, ChannelQueue::Message m) {
  if (!t) return base::Fail("the page that opened this channel is gone");
  if (TRY(t->queue.Push(std::move(m)))) Schedule(t);
  return base::Ok();
}

}  // namespace

base::Status Channel::Send(const Json& message) const {
  return Post(target_, {false, message.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

base::Status Channel::SendBytes(std::span<const uint8_t> bytes) const {
  return Post(target_, {true, std::string(bytes.begin(), bytes.end())});
}

std::string ContentPolicyFor(const AppContext& ctx, std::string_view path) {
  std::string hashes;
  for (const auto& h : ctx.assets.global_script_hashes()) hashes += " " + h;
  for (const auto& h : ctx.assets.inline_script_hashes(path)) hashes += " " + h;
  std::string csp = ctx.config.csp;
  // Add the hash sources to script-src, making one from 'self' when the
  // policy has none.
  auto pos = csp.find("script-src");
  if (pos != std::string::npos) {
    auto end = csp.find(';', pos);
    csp.insert(end == std::string::npos ? csp.size() : end, hashes);
  } else if (!hashes.empty()) {
    csp += "; script-src 'self'" + hashes;
  }
  return csp;
}

base::Result<WebKitWebContext*> SharedWebContext(App& app) {
  static WebKitWebContext* shared = nullptr;
  if (shared) return shared;
  std::string data = TRY(AppDataDir()) + "/webview";
  std::string cache = TRY(AppCacheDir()) + "/webview";
  TRY(MakePrivateDirs(data, /*tighten_existing=*/true));
  TRY(MakePrivateDirs(cache, /*tighten_existing=*/true));
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
  std::string cookies = data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(mgr),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(mgr);

  webkit_web_context_register_uri_scheme(ctx, kAppScheme, ServeAsset, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAppScheme);
  TestHooksOnWebContext(ctx, mgr);
  shared = ctx;
  return shared;
}

std::string WebWindow::StartUrl(const WindowConfig& cfg) {
  std::string url = cfg.url;
  if (SplitUrl(url)) return url;  // an external address
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  return std::string(kAppOrigin) + url;
}

base::Result<std::unique_ptr<WebWindow>> WebWindow::Create(App& app, const WindowConfig& cfg) {
  WebKitWebContext* ctx = TRY(SharedWebContext(app));
  std::unique_ptr<WebWindow> w(new WebWindow());
  w->app_ = &app;
  w->label_ = cfg.label;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window_ = GTK_WIDGET(win);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry geo{};
  int hints = GDK_HINT_MIN_SIZE;
  geo.min_width = static_cast<int>(cfg.min_width);
  geo.min_height = static_cast<int>(cfg.min_height);
  if (cfg.max_width || cfg.max_height) {
    geo.max_width = cfg.max_width ? static_cast<int>(*cfg.max_width) : G_MAXSHORT;
    geo.max_height = cfg.max_height ? static_cast<int>(*cfg.max_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(win, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_deletable(win, cfg.closable);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_keep_below(win, cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  gtk_window_set_accept_focus(win, cfg.focusable);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (cfg.x && cfg.y) gtk_window_move(win, static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));

  // The icon's pixels stay where the program keeps them: no copy, no decode.
  // The smaller renderings go first; the window system takes what fits.
  Icon icon = app.context().default_window_icon;
  if (icon.rgba != nullptr) {
    std::vector<Icon> icons = SmallWindowIcons();
    icons.push_back(icon);
    GList* list = nullptr;
    for (const Icon& i : icons)
      list = g_list_append(
          list, gdk_pixbuf_new_from_data(i.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                         static_cast<int>(i.width), static_cast<int>(i.height),
                                         static_cast<int>(i.width * 4), nullptr, nullptr));
    gtk_window_set_icon_list(win, list);
    g_list_free_full(list, g_object_unref);
  }

  w->ucm_ = webkit_user_content_manager_new();
  WebKitUserScript* page_api =
      webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm_, page_api);
  webkit_user_script_unref(page_api);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm_, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm_, kBridgeHandler,
                                                                         kBridgeWorld);
  g_signal_connect(w->ucm_, "script-message-with-reply-received::ipc",
                   G_CALLBACK(&WebWindow::OnScriptMessage), w.get());

  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                          "user-content-manager", w->ucm_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_enable_javascript(settings, !cfg.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools.value_or(false));
  webkit_settings_set_zoom_text_only(settings, FALSE);
  if (cfg.user_agent) webkit_settings_set_user_agent(settings, cfg.user_agent->c_str());
  w->serial_ = next_view_serial++;
  Views()[w->serial_] = w->view_;

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view_));
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<WebWindow*>(self);
                     ForgetView(w->serial_);
                     w->window_ = nullptr;
                     w->app_->WindowClosed(w);
                   }),
                   w.get());

  TestHooksOnWindow(*w);
  webkit_web_view_load_uri(w->view_, StartUrl(cfg).c_str());
  if (cfg.visible) {
    gtk_widget_show_all(GTK_WIDGET(win));
    if (cfg.focus) gtk_window_present(win);
  }
  return w;
}

WebWindow::~WebWindow() {
  if (window_) gtk_widget_destroy(window_);
  if (ucm_) g_object_unref(ucm_);
}

void WebWindow::OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  JSCContext* jsc = jsc_value_get_context(value);
  g_object_ref(jsc);
  webkit_script_message_reply_ref(reply);
  Reply answer([reply, jsc](bool ok, Json v) {
    Json a = {{"ok", ok}};
    a[ok ? "value" : "error"] = std::move(v);
    std::string text = a.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* s = jsc_value_new_string(jsc, text.c_str());
    webkit_script_message_reply_return_value(reply, s);
    g_object_unref(s);
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  });

  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  Json msg = raw ? Json::parse(raw, nullptr, false) : Json();
  g_free(raw);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string() ||
      !msg.contains("href") || !msg["href"].is_string()) {
    answer.Reject("malformed call");
    return;
  }
  Call call;
  call.command = msg["cmd"].get<std::string>();
  if (msg.contains("raw") && msg["raw"].is_string()) {
    call.raw_body = true;
  } else if (msg.contains("args")) {
    call.args = msg["args"];
  }
  call.window_label = w->label_;
  call.webview_label = w->label_;
  call.origin = CallOrigin::FromAddress(msg["href"].get<std::string>());
  call.document = msg.value("doc", "");
  call.top_frame = msg.value("top", false);
  call.channel_for = [serial = w->serial_, doc = call.document,
                      top = call.top_frame](uint64_t id) -> std::optional<Channel> {
    // Channels reach the window's top document only.
    if (!top || doc.empty()) return std::nullopt;
    auto t = std::make_shared<Channel::Target>();
    t->view_serial = serial;
    t->document = doc;
    t->id = id;
    return Channel(std::move(t), id);
  };
  call.reply = std::move(answer);
  w->app_->Dispatch(std::move(call));
}

}  // namespace zorvan::desktop
