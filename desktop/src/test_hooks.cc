/*
 * Lets a test process steer the running app over a Unix socket that carries one JSON object per
 * line in both directions. TestHooksOnRun connects and adds a main-loop watch; OnReadable cuts the
 * input into lines and Handle carries out each request, answering with the request's id. Script
 * results and native commands are answered from callbacks, so replies can come out of order and
 * have to be matched by id. Page loads and navigations are reported unasked, as objects with an
 * "event" key. All of it shares the one Hooks object behind H(), and requests fail with "no
 * window" until TestHooksOnWindow has stored a window.
 */
#include "test_hooks.h"

#ifdef ZORVAN_TEST_HOOKS

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include "window.h"

// Last: Xlib defines macros (Status, None, ...) that clash with our names.
#include <gdk/gdkx.h>
#undef Status

namespace zorvan::desktop {
namespace {

using Json = nlohmann::json;

// `app` and `window` are borrowed pointers, while `online_script` holds a reference that
// InstallOnlineScript releases on replacement. An `fd` of -1 means no test is connected, and Send
// then drops its message.
struct Hooks {
  App* app = nullptr;
  WebWindow* window = nullptr;
  int fd = -1;
  // Bytes received but not yet handled; between reads it holds at most the start of an unfinished
  // line.
  std::string inbuf;
  bool online = false;
  std::string pending_base;         // the address of the page being loaded by load_html
  std::vector<std::string> allow;   // address prefixes that may load
  WebKitUserScript* online_script = nullptr;
  std::optional<Channel> channel;
};

Hooks& H() {
  static Hooks h;
  return h;
}

// Tests for presence, so a variable set to an empty value counts as active too.
bool Active() { return std::getenv("ZORVAN_DESKTOP_TEST_CONTROL") != nullptr; }

// Line breaks inside strings are escaped by dump, so the added one is the sole line break and
// marks the end of the message. Invalid UTF-8 is replaced, where the default would throw. A short
// write continues from where it stopped; a failed one drops the rest and leaves closing the socket
// to OnReadable.
void Send(const Json& j) {
  if (H().fd < 0) return;
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(H().fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Shadows navigator.onLine with a getter over a variable private to the script. The function it
// leaves on `window` changes that variable before firing the event, so a listener that reads
// navigator.onLine already sees the new state.
std::string OnlineScript(bool online) {
  return std::string("(() => { let online = ") + (online ? "true" : "false") +
         "; Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get() { "
         "return online; } }); window.__zorvanTestSetOnline = (v) => { online = v; "
         "window.dispatchEvent(new Event(v ? 'online' : 'offline')); }; })();";
}

// A user script's text is fixed once made, so a change of state needs a new script. The old one is
// removed first, or new documents would run both. This reaches documents loaded later; the one on
// display is left as it is.
void InstallOnlineScript(WebKitUserContentManager* ucm) {
  if (H().online_script) {
    webkit_user_content_manager_remove_script(ucm, H().online_script);
    webkit_user_script_unref(H().online_script);
  }
  H().online_script = webkit_user_script_new(
      OnlineScript(H().online).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, H().online_script);
}

// Undefined has no JSON form and becomes null, as does a value that can't be converted or parsed
// back. Parsing runs with exceptions off, so bad text gives a discarded value.
Json JscToJson(JSCValue* v) {
  if (v == nullptr || jsc_value_is_undefined(v)) return nullptr;
  char* text = jsc_value_to_json(v, 0);
  Json j = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  return j.is_discarded() ? Json() : j;
}

void Handle(const Json& req) {
  Json id = req.value("id", Json());
  std::string op = req.value("op", "");
  WebKitWebView* view = H().window ? H().window->view() : nullptr;
  // `ok` and `fail` capture locals by reference, so they serve just the answers given before
  // Handle returns. Later answers carry their own copy of the id.
  auto ok = [&](Json value = nullptr) { Send({{"id", id}, {"ok", true}, {"value", value}}); };
  auto fail = [&](const std::string& e) { Send({{"id", id}, {"ok", false}, {"error", e}}); };
  if (view == nullptr) return fail("no window");
  if (op == "load_html") {
    // Set before the load starts, because OnDecidePolicy compares the navigation's address with
    // it. The answer means the load was requested; its outcome follows as a "load" event.
    H().pending_base = req.value("base", "");
    webkit_web_view_load_html(view, req.value("html", "").c_str(), H().pending_base.c_str());
    ok();
  } else if (op == "load_uri") {
    H().pending_base = req.value("uri", "");
    webkit_web_view_load_uri(view, H().pending_base.c_str());
    ok();
  } else if (op == "allow") {
    H().allow.push_back(req.value("prefix", ""));
    ok();
  } else if (op == "set_online") {
    H().online = req.value("online", false);
    // Two steps are needed: the new user script covers documents loaded from now on, and the
    // evaluated line updates the one already on display. Its `&&` guard makes it do nothing where
    // the function isn't defined. The answer doesn't wait for that line to run.
    InstallOnlineScript(webkit_web_view_get_user_content_manager(view));
    std::string js = std::string("window.__zorvanTestSetOnline && window.__zorvanTestSetOnline(") +
                     (H().online ? "true" : "false") + ")";
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    ok();
  } else if (op == "js") {
    // An async function body run in the page's own world of the top frame.
    auto* idp = new Json(id);
    webkit_web_view_call_async_javascript_function(
        view, req.value("body", "").c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Json> idp(static_cast<Json*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(obj), res, &err);
          if (err) {
            Send({{"id", *idp}, {"ok", false}, {"error", err->message}});
            g_error_free(err);
            return;
          }
          Send({{"id", *idp}, {"ok", true}, {"value", JscToJson(v)}});
          g_object_unref(v);
        },
        idp);
  } else if (op == "channel_send") {
    if (!H().channel) return fail("no channel");
    base::Status st = base::Ok();
    // A "bytes" key holds base64 and selects the binary send, even when "message" is present as
    // well.
    if (req.contains("bytes")) {
      gsize n = 0;
      guchar* raw = g_base64_decode(req.value("bytes", "").c_str(), &n);
      st = H().channel->SendBytes(std::span<const uint8_t>(raw, n));
      g_free(raw);
    } else {
      st = H().channel->Send(req.value("message", Json()));
    }
    if (!st) return fail(st.error().message());
    ok();
  } else if (op == "native") {
    // A call as the access checker would pass it on, from the window's
    // current page; the command's answer (or rejection) is the value.
    Call call;
    call.command = req.value("command", "");
    call.args = req.value("args", Json::object());
    call.window_label = call.webview_label = H().window->label();
    const char* uri = webkit_web_view_get_uri(view);
    call.origin = CallOrigin::FromAddress(uri ? uri : "");
    // The outer ok says that the command answered, the inner one how. A rejection with "x" arrives
    // as ok true with the value {"ok": false, "value": "x"}. The id is copied into the reply,
    // which may run after Handle has returned.
    call.reply = Reply([id](bool answered_ok, Json v) {
      Send({{"id", id}, {"ok", true}, {"value", {{"ok", answered_ok}, {"value", std::move(v)}}}});
    });
    H().app->RunGranted(std::move(call));
  } else if (op == "window") {
    GdkWindow* gw = gtk_widget_get_window(H().window->gtk_window());
    // An xid of 0 means that the widget has no GDK window yet, as before it is realized.
    ok(Json{{"xid", gw ? static_cast<uint64_t>(GDK_WINDOW_XID(gw)) : 0},
            {"uri", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""}});
  } else if (op == "close") {
    // Answered first, since closing the window may end the app before a later answer could be
    // written.
    ok();
    gtk_window_close(GTK_WINDOW(H().window->gtk_window()));
  } else {
    fail("unknown op " + op);
  }
}

// Takes one chunk for each wake-up; if more is waiting, the main loop calls again. A chunk may
// hold several requests or part of one, so full lines are cut from `inbuf` and the rest stays for
// the next read.
gboolean OnReadable(GIOChannel*, GIOCondition cond, gpointer) {
  char buf[65536];
  ssize_t n = read(H().fd, buf, sizeof buf);
  if (n <= 0) {
    // The test went away: end like a closed window would.
    close(H().fd);
    // Makes Send drop whatever is still reported while the app shuts down. The watch is removed by
    // the return value, so it doesn't go on polling a closed descriptor.
    H().fd = -1;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  H().inbuf.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = H().inbuf.find('\n')) != std::string::npos) {
    std::string line = H().inbuf.substr(0, nl);
    H().inbuf.erase(0, nl + 1);
    Json req = Json::parse(line, nullptr, false);
    // A line that isn't a JSON object is skipped without an answer, as there is no id to answer
    // to.
    if (req.is_object()) Handle(req);
  }
  return G_SOURCE_CONTINUE;
}

// Covers navigations and new windows; other decisions, such as those on responses, keep WebKit's
// default. Returning FALSE passes the decision on, while TRUE ends it here after the ignore.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  const char* frame = webkit_navigation_action_get_frame_name(action);
  bool allowed = u.starts_with("zorvan:") || u.starts_with("about:") || u == H().pending_base;
  // An empty prefix is skipped because every address starts with it, which would let all
  // navigations through.
  for (const auto& p : H().allow)
    if (!p.empty() && u.starts_with(p)) allowed = true;
  // The pending address is good for one navigation. A page that later goes to the same address
  // needs a matching "allow" prefix.
  if (u == H().pending_base) H().pending_base.clear();
  Send({{"event", "navigation"},
        {"uri", u},
        {"frame", frame ? frame : ""},
        {"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION},
        {"allowed", allowed}});
  if (allowed) return FALSE;
  // Caught before it reaches the network.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void TestHooksOnWebContext(WebKitWebContext* ctx, WebKitWebsiteDataManager* mgr) {
  if (!Active()) return;
  // Nothing leaves the machine: every request goes to the test's loopback
  // proxy, or to a closed loopback port when there is none.
  const char* proxy = std::getenv("ZORVAN_DESKTOP_TEST_PROXY");
  WebKitNetworkProxySettings* ps =
      webkit_network_proxy_settings_new(proxy ? proxy : "http://127.0.0.1:9", nullptr);
  webkit_website_data_manager_set_network_proxy_settings(mgr, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         ps);
  webkit_network_proxy_settings_free(ps);
  const char* cert = std::getenv("ZORVAN_DESKTOP_TEST_CERT");
  const char* hosts = std::getenv("ZORVAN_DESKTOP_TEST_CERT_HOSTS");
  // Both variables are needed. The host list is split at commas and empty entries are skipped, so
  // "one,,two" names two hosts. A certificate that can't be loaded is reported on stderr and the
  // app carries on without the exception.
  if (cert && hosts) {
    GError* err = nullptr;
    GTlsCertificate* c = g_tls_certificate_new_from_file(cert, &err);
    if (c) {
      gchar** names = g_strsplit(hosts, ",", -1);
      for (gchar** host = names; *host != nullptr; ++host)
        if (**host != '\0') webkit_web_context_allow_tls_certificate_for_host(ctx, c, *host);
      g_strfreev(names);
      g_object_unref(c);
    } else {
      g_printerr("test hooks: %s\n", err->message);
      g_error_free(err);
    }
  }
}

void TestHooksOnWindow(WebWindow& w) {
  if (!Active()) return;
  H().window = &w;
  const char* online = std::getenv("ZORVAN_DESKTOP_TEST_ONLINE");
  // Exactly "1" starts the page online; an unset variable or another value starts it offline.
  H().online = online != nullptr && std::string_view(online) == "1";
  // Installed before a test can ask for a page, so documents loaded at its request see the chosen
  // state from their first script.
  InstallOnlineScript(webkit_web_view_get_user_content_manager(w.view()));
  g_signal_connect(w.view(), "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(w.view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     Send({{"event", "load"}, {"state", "finished"}, {"uri", uri ? uri : ""}});
                   }),
                   nullptr);
  // WebKit follows a failed load with the finished stage as well, so the test gets "failed" and
  // then "finished" for the same load. Returning FALSE leaves WebKit's own error handling in
  // place.
  g_signal_connect(w.view(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err,
                                  gpointer) -> gboolean {
                     Send({{"event", "load"},
                           {"state", "failed"},
                           {"uri", uri ? uri : ""},
                           {"error", err ? err->message : ""}});
                     return FALSE;
                   }),
                   nullptr);
}

void TestHooksOnChannel(const Channel& channel) { H().channel = channel; }

void TestHooksOnRun(App& app) {
  H().app = &app;
  const char* path = std::getenv("ZORVAN_DESKTOP_TEST_CONTROL");
  if (path == nullptr) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    g_printerr("test hooks: cannot reach the control socket %s\n", path);
    // A test that named a socket can't steer an app that didn't reach it, so the process ends at
    // once with status 3, skipping destructors and exit handlers.
    std::_Exit(3);
  }
  // Has to come before the "ready" event below, which Send would otherwise drop.
  H().fd = fd;
  GIOChannel* ch = g_io_channel_unix_new(fd);
  // Hang-up and error conditions also go to OnReadable, where a read of zero or less ends the app.
  // The watch keeps its own reference to the channel, so ours can be released; that doesn't close
  // the descriptor, which OnReadable does.
  g_io_add_watch(ch, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnReadable,
                 nullptr);
  g_io_channel_unref(ch);
  Send({{"event", "ready"}});
}

}  // namespace zorvan::desktop

#endif  // ZORVAN_TEST_HOOKS
