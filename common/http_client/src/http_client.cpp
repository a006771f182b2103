#include "qz7/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7::net {

namespace {

using Clock = std::chrono::steady_clock;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

struct HttpClient::Impl {
  HttpPolicy policy;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderSink header_sink;
  BodySink body_sink;
  std::string range, post;
  bool has_range = false, has_post = false;

  // Per transfer.
  uint64_t received = 0;
  bool too_large = false, stalled = false, stopped = false;
  Clock::time_point last_move;
  curl_off_t moved = 0;
  bool finished = false;
  CURLcode code = CURLE_OK;

  static size_t on_body(char* p, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    const size_t len = size * n;
    if (len > me->policy.max_body - me->received) {
      me->too_large = true;
      return 0;  // ends the transfer: never keep more than allowed
    }
    me->received += len;
    if (me->body_sink && !me->body_sink(std::string_view(p, len))) {
      me->stopped = true;
      return 0;
    }
    return len;
  }

  static size_t on_header(char* p, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    const size_t len = size * n;
    if (me->header_sink && !me->header_sink(std::string_view(p, len))) {
      me->stopped = true;
      return 0;
    }
    return len;
  }

  // Nothing moved either way for the stall time-out ends the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* me = static_cast<Impl*>(self);
    const Clock::time_point now = Clock::now();
    if (dlnow + ulnow != me->moved) {
      me->moved = dlnow + ulnow;
      me->last_move = now;
      return 0;
    }
    if (now - me->last_move > std::chrono::milliseconds(me->policy.stall_timeout_ms)) {
      me->stalled = true;
      return 1;
    }
    return 0;
  }

  void begin() {
    received = 0;
    too_large = stalled = stopped = finished = false;
    code = CURLE_OK;
    moved = 0;
    last_move = Clock::now();
    errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_RANGE, has_range ? range.c_str() : nullptr);
    if (has_post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
  }

  HttpResult outcome() const {
    HttpResult r;
    long status = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = status;
    if (too_large) {
      r.end = HttpEnd::too_large;
      r.error = "body longer than " + std::to_string(policy.max_body) + " bytes";
    } else if (stalled) {
      r.end = HttpEnd::stalled;
      r.error = "timed out after " + std::to_string(policy.stall_timeout_ms) + " ms without data";
    } else if (stopped) {
      r.end = HttpEnd::stopped;
      r.error = "stopped";
    } else if (code != CURLE_OK) {
      r.end = HttpEnd::failed;
      r.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    } else {
      r.end = HttpEnd::done;
    }
    return r;
  }

  void release_multi() noexcept {
    if (multi && easy && added) curl_multi_remove_handle(multi, easy);
    added = false;
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }
};

HttpClient::HttpClient(const std::string& url, HttpPolicy policy) : impl_(new Impl) {
  if (!global_init()) throw RuntimeError("libcurl could not be initialised");
  Impl& m = *impl_;
  m.policy = std::move(policy);
  m.easy = curl_easy_init();
  if (!m.easy) throw RuntimeError("libcurl could not be initialised");
  for (const std::string& h : m.policy.headers) {
    curl_slist* next = curl_slist_append(m.headers, h.c_str());
    if (!next) throw RuntimeError("libcurl could not be initialised");
    m.headers = next;
  }
  CURL* e = m.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, m.policy.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, m.policy.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (m.policy.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, m.policy.ca_file->c_str());
  if (!m.policy.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, m.policy.user_agent.c_str());
  if (m.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, m.headers);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, m.policy.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl_.get());
}

HttpClient::~HttpClient() {
  stop();
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->headers) curl_slist_free_all(impl_->headers);
}

void HttpClient::on_header(HeaderSink sink) { impl_->header_sink = std::move(sink); }
void HttpClient::on_body(BodySink sink) { impl_->body_sink = std::move(sink); }

void HttpClient::set_range(uint64_t first, uint64_t last) {
  impl_->range = std::to_string(first) + "-" + std::to_string(last);
  impl_->has_range = true;
}

void HttpClient::set_post(std::string body) {
  impl_->post = std::move(body);
  impl_->has_post = true;
}

void HttpClient::set_max_body(uint64_t n) { impl_->policy.max_body = n; }

HttpResult HttpClient::perform() {
  Impl& m = *impl_;
  m.begin();
  m.code = curl_easy_perform(m.easy);
  m.finished = true;
  return m.outcome();
}

void HttpClient::start() {
  Impl& m = *impl_;
  m.begin();
  m.multi = curl_multi_init();
  if (!m.multi || curl_multi_add_handle(m.multi, m.easy) != CURLM_OK) {
    m.release_multi();
    throw RuntimeError("libcurl could not start the transfer");
  }
  m.added = true;
}

void HttpClient::advance(const std::function<bool()>& done) {
  Impl& m = *impl_;
  // Time the caller spent away is not the server's stall.
  m.last_move = Clock::now();
  while (!done() && !m.finished) {
    if (!m.multi) throw OSError("download failed (the transfer was not started)");
    int running = 0;
    CURLMcode mc = curl_multi_perform(m.multi, &running);
    if (mc != CURLM_OK) throw OSError(std::string("download failed (") + curl_multi_strerror(mc) + ")");
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        m.finished = true;
        m.code = msg->data.result;
      }
    }
    if (done() || m.finished) break;
    mc = curl_multi_poll(m.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) throw OSError(std::string("download failed (") + curl_multi_strerror(mc) + ")");
  }
}

bool HttpClient::finished() const { return impl_->finished; }

HttpResult HttpClient::result() const { return impl_->outcome(); }

void HttpClient::stop() noexcept {
  Impl& m = *impl_;
  const bool running = m.multi != nullptr;
  m.release_multi();
  if (running && !m.finished) {
    m.finished = true;
    m.stopped = true;
  }
}

namespace {

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() {
    if (u) curl_url_cleanup(u);
  }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  global_init();
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url_part(h.u, CURLUPART_SCHEME).value_or(""));
  if (p.scheme.empty()) return std::nullopt;
  p.host = url_part(h.u, CURLUPART_HOST).value_or("");
  p.path = url_part(h.u, CURLUPART_PATH).value_or("");
  p.has_password = url_part(h.u, CURLUPART_PASSWORD).has_value();
  return p;
}

std::string url_without_password(const std::string& url) {
  global_init();
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  if (!url_part(h.u, CURLUPART_PASSWORD)) return url;
  curl_url_set(h.u, CURLUPART_PASSWORD, nullptr, 0);
  return url_part(h.u, CURLUPART_URL).value_or("");
}

}  // namespace qz7::net
