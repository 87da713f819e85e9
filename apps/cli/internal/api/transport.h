// The HTTP exchange under Client: one libcurl handle and its connection pool,
// our own redirect rules, cancellation by the request's Context. Internal to
// package api.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "zorvan/endpoints.h"

namespace zorvan::api {


inline constexpr int kMaxRedirects = 10;

inline bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

inline std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The HTTP layer's own text for a failure: libcurl's detailed message, with
// its first letter lowered when it starts a sentence.
inline std::string CurlText(CURLcode code, const char* errbuf) {
  std::string s = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct URLParts {
  std::string scheme;
  std::string host;
};

// Checks that `url` is an absolute http or https URL; the failure is the
// request's preparation error.
inline base::Result<URLParts> ParseURL(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return base::Fail("out of memory");
  URLParts parts;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return base::Fail("parse " + std::string("\"") + url + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) parts.scheme = Lower(scheme);
  if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = Lower(host);
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(h);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Fail("unsupported protocol scheme \"" + parts.scheme + "\"");
  }
  return parts;
}

// The Authorization header may follow a redirect to the first request's host
// or one of its subdomains, and never from https to http.
inline bool KeepAuthorization(const URLParts& from, const URLParts& to) {
  if (from.scheme == "https" && to.scheme != "https") return false;
  if (to.host == from.host) return true;
  return to.host.size() > from.host.size() &&
         to.host.compare(to.host.size() - from.host.size(), from.host.size(), from.host) == 0 &&
         to.host[to.host.size() - from.host.size() - 1] == '.';
}

inline void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// One libcurl handle and its connection pool, shared by the copies of a
// Client; requests on it run one at a time.
class Transport {

 public:
  Transport() {
    GlobalInit();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~Transport() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Receives the final answer's body; returns false to stop reading (the
  // transfer then ends without a transport error of its own).
  using Sink = std::function<bool(long status, std::string_view data)>;

  struct Outcome {
    long status = 0;        // the final answer's status
    bool answered = false;  // the final answer's head arrived
    std::optional<base::Error> err;  // the HTTP layer's failure
    std::string redirectBody;  // body of a redirect answer that is not followed
    bool refusedRedirect = false;  // 301/302/303 to a request that is not a GET
  };

  // Sends `req`, following redirects by our rules, within `timeout`.
  Outcome Exchange(const Request& req, std::chrono::milliseconds timeout, bool fresh,
                   const Sink& sink) {
    std::lock_guard<std::mutex> lock(mu_);
    Outcome out;
    if (!easy_ || !multi_) {
      out.err = base::Error("cannot initialise the HTTP client");
      return out;
    }
    auto first = ParseURL(req.url);
    if (!first) {
      out.err = first.error();
      return out;
    }
    URLParts origin = *first;
    URLParts current = origin;
    std::string url = req.url;
    std::string method = req.method;
    const std::optional<std::string>* body = &req.body;
    static const std::optional<std::string> kNoBody;
    bool auth = true;
    auto deadline = base::Clock::now() + timeout;

    for (int redirects = 0;; ++redirects) {
      Hop hop;
      hop.sink = &sink;
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - base::Clock::now());
      if (remaining.count() <= 0) {
        out.err = base::Error("timeout awaiting the answer after " +
                              std::to_string(timeout.count()) + " milliseconds");
        return out;
      }
      CURLcode rc = Perform(req.ctx, url, method, *body, req.headers, auth, fresh, remaining, hop);
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      if (hop.canceled) {
        out.err = req.ctx.Err().value_or(base::CanceledError());
        out.answered = status != 0 && !hop.redirect;
        out.status = status;
        return out;
      }
      if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stopped)) {
        out.err = base::Error(CurlText(rc, hop.errbuf));
        out.answered = status != 0 && !hop.redirect;
        out.status = status;
        return out;
      }
      char* location = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
      if (!IsRedirect(status) || location == nullptr) {
        // A Location that led nowhere: the body held back is the answer's.
        if (hop.redirect && !hop.scratch.empty()) sink(status, hop.scratch);
        out.status = status;
        out.answered = true;
        return out;
      }
      if ((status == 301 || status == 302 || status == 303) && method != "GET") {
        out.status = status;
        out.answered = true;
        out.refusedRedirect = true;
        out.redirectBody = std::move(hop.scratch);
        return out;
      }
      if (redirects == kMaxRedirects) {
        out.err = base::Error("stopped after 10 redirects");
        return out;
      }
      std::string next = location;
      auto parts = ParseURL(next);
      if (!parts) {
        out.err = base::Error("redirect to " + next + " refused: " + parts.error().message());
        return out;
      }
      if (!KeepAuthorization(origin, *parts) || !KeepAuthorization(current, *parts)) auth = false;
      current = *parts;
      url = std::move(next);
      if (status == 301 || status == 302 || status == 303) body = &kNoBody;
    }
  }

 private:
  struct Hop {
    const Sink* sink = nullptr;
    bool decided = false;
    bool redirect = false;  // this answer is a redirect that we follow
    bool stopped = false;   // the sink stopped the transfer
    bool canceled = false;
    std::string scratch;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* easy = nullptr;
  };

  static size_t OnData(char* data, size_t size, size_t n, void* p) {
    Hop* hop = static_cast<Hop*>(p);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!hop->decided) {
      // The redirect's target is resolved only once the answer is complete;
      // here its Location header tells.
      curl_header* location = nullptr;
      hop->redirect = IsRedirect(status) &&
                      curl_easy_header(hop->easy, "Location", 0, CURLH_HEADER, -1, &location) ==
                          CURLHE_OK;
      hop->decided = true;
    }
    if (hop->redirect) {
      // A redirect's own body is kept only as far as an error might need it.
      if (hop->scratch.size() < kAnswerLimit) {
        hop->scratch.append(data, std::min(len, kAnswerLimit - hop->scratch.size()));
      }
      return len;
    }
    if (!(*hop->sink)(status, std::string_view(data, len))) {
      hop->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  CURLcode Perform(const base::Context& ctx, const std::string& url, const std::string& method,
                   const std::optional<std::string>& body,
                   const std::vector<std::pair<std::string, std::string>>& headers, bool auth,
                   bool fresh, std::chrono::milliseconds timeout, Hop& hop) {
    CURL* e = easy_;
    hop.easy = e;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transport::OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("zorvan/") + endpoints::kVersion).c_str());
    if (fresh) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    if (method == "GET" && !body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      static const std::string kEmpty;
      const std::string& b = body ? *body : kEmpty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      if (!auth && Lower(name) == "authorization") continue;
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // Only the headers we set: none of libcurl's own Accept or Expect.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    CURLcode result = CURLE_OK;
    curl_multi_add_handle(multi_, e);
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(hop.errbuf, sizeof hop.errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        hop.canceled = true;
        break;
      }
      curl_waitfd extra{};
      extra.fd = ctx.Fd();
      extra.events = CURL_WAIT_POLLIN;
      curl_multi_poll(multi_, &extra, 1, 1000, nullptr);
      if (ctx.Done()) {
        hop.canceled = true;
        break;
      }
    }
    curl_multi_remove_handle(multi_, e);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    return result;
  }

  std::mutex mu_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

}  // namespace zorvan::api
