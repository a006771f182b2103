/*
 * Serves a container's bytes from an HTTP server and runs queries over them. Opening a source asks
 * for the first byte alone, which yields the total size and shows whether ranges are honoured;
 * each later read is one request whose status, range, total and length are checked before its
 * bytes are handed on. The reader takes its bytes from that source, so a query turns into such
 * reads. The source's mutex guards the client, the body and the last Content-Range, which every
 * request overwrites.
 */
#include "qz7/json.hpp"
#include "qz7/remote.hpp"

#include <cctype>
#include <charconv>
#include <mutex>

#include "qz7/files.hpp"
#include "qz7/http_client.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/text.hpp"

namespace qz7 {

namespace {

// nullopt for anything but an absolute http(s) URL with a host.
std::optional<net::UrlParts> parse_http_url(const std::string& url) {
  // The transfer would stop at a NUL and fetch another resource.
  if (url.find('\0') != std::string::npos) return std::nullopt;
  std::optional<net::UrlParts> p = net::parse_url(url);
  if (!p || p->host.empty() || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return p;
}

// Takes digits only: an empty text, a sign, a space, trailing characters such as 12x and a value
// past 64 bits all give false.
bool parse_u64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "bytes a-b/total" or "bytes */total" (a and b absent then).
struct ContentRange {
  bool whole_unknown = false;  // "*" in place of a-b
  uint64_t first = 0, last = 0, total = 0;
};

// Turns "bytes 0-0/500" into first 0, last 0, total 500. A total of "*" is refused, because
// without the size a read could not be checked.
std::optional<ContentRange> parse_content_range(std::string v) {
  v = strip(v);
  if (lower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  std::string rest = strip(v.substr(6));
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  ContentRange cr;
  if (!parse_u64(rest.substr(slash + 1), cr.total)) return std::nullopt;
  std::string range = rest.substr(0, slash);
  if (range == "*") {
    cr.whole_unknown = true;
    return cr;
  }
  size_t dash = range.find('-');
  // last is inclusive, so it must lie below total: 0-499/500 is accepted and 0-500/500 is not.
  if (dash == std::string::npos || !parse_u64(range.substr(0, dash), cr.first) ||
      !parse_u64(range.substr(dash + 1), cr.last) || cr.last < cr.first || cr.last >= cr.total)
    return std::nullopt;
  return cr;
}

}  // namespace

bool is_http_url(const std::string& text) { return parse_http_url(text).has_value(); }

struct HttpRangeSource::Impl {
  std::mutex mu;
  std::unique_ptr<net::HttpClient> client;
  std::string host;
  RemoteOptions options;

  // Per request.
  std::string body;
  // Empty when the reply had no such header. It is reset before each request, or a reply without
  // one would be judged by the header of the reply before.
  std::optional<std::string> content_range;

  // GET bytes=first-last. Returns the status; the body holds at most accept bytes.
  long get_range(uint64_t first, uint64_t last, uint64_t accept) {
    // The caller must hold mu until it has finished with body and content_range, as the next
    // request clears both.
    body.clear();
    content_range.reset();
    client->set_range(first, last);
    // The cap ends the transfer when a server ignores the range and starts to send the whole file.
    client->set_max_body(accept);
    const net::HttpResult r = client->perform();
    if (r.end == net::HttpEnd::too_large)
      throw HttpError("remote server " + host + " sent more than the range asked for (no range support?)");
    if (!r.ok()) throw HttpError("cannot fetch from " + host + ": " + r.error);
    return r.status;
  }
};

// The reader's policy: no redirects (a range must come from where it was
// asked), its own time-outs, and the body of a read capped at its range.
HttpRangeSource::HttpRangeSource(const std::string& url, const RemoteOptions& options) : impl_(new Impl) {
  auto parts = parse_http_url(url);
  if (!parts) throw ValueError("remote URL must be an http:// or https:// URL");
  name_ = basename_of(parts->path);
  // A URL whose path ends without a file name falls back to the host, so messages have something
  // to show.
  if (name_.empty()) name_ = parts->host;
  impl_->host = parts->host;
  impl_->options = options;
  net::HttpPolicy policy;
  policy.user_agent = "qz7-remote/1.0";
  policy.connect_timeout_ms = options.connect_timeout_s * 1000;
  policy.stall_timeout_ms = options.stall_timeout_s * 1000;
  policy.ca_file = options.ca_file;
  try {
    impl_->client = std::make_unique<net::HttpClient>(url, policy);
  } catch (const RuntimeError&) {
    throw HttpError("cannot start an HTTP client");
  }
  // The callbacks keep a pointer to the Impl, not to the source. The Impl owns the client, so it
  // is there for as long as a callback can run.
  Impl* me = impl_.get();
  // Ranges must arrive as stored: no Accept-Encoding is sent, so nothing
  // decodes them on the way.
  me->client->on_body([me](std::string_view piece) {
    me->body.append(piece.data(), piece.size());
    return true;
  });
  me->client->on_header([me](std::string_view raw) {
    std::string line(raw);
    size_t colon = line.find(':');
    // Header names are compared in lower case, since HTTP leaves their case open. Lines without a
    // colon, such as the status line, are passed over.
    if (colon != std::string::npos && lower(strip(line.substr(0, colon))) == "content-range")
      me->content_range = strip(line.substr(colon + 1));
    return true;
  });

  // One byte tells the size and that ranges are served.
  std::lock_guard<std::mutex> g(impl_->mu);
  long status = impl_->get_range(0, 0, 1);
  std::optional<ContentRange> cr;
  if (impl_->content_range) cr = parse_content_range(*impl_->content_range);
  if (status == 416 && cr && cr->whole_unknown) {
    size_ = cr->total;  // an empty file
  } else if (status == 206 && cr && !cr->whole_unknown && cr->first == 0 && cr->last == 0 &&
             impl_->body.size() == 1) {
    size_ = cr->total;
    count(1);
  } else if (status == 206 || status == 200) {
    throw HttpError("remote server " + impl_->host + " does not serve byte ranges");
  } else {
    throw HttpError("HTTP " + std::to_string(status) + " from " + impl_->host + " for " + name_);
  }
}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
HttpRangeSource::~HttpRangeSource() = default;

// Waits for a read in progress, then drops the connection. Later reads of one byte or more throw
// ValueError, while size and name still answer.
void HttpRangeSource::close() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->client.reset();
}

Bytes HttpRangeSource::read(uint64_t offset, uint64_t n) const {
  // Written as a subtraction because offset + n could wrap. With a size of 10 and an offset of 4,
  // n may be at most 6.
  if (offset > size_ || n > size_ - offset) throw QZ7Error("read past the end of " + name_);
  // An empty read has to return early: its last byte would be offset - 1, which is no range at
  // all.
  if (n == 0) return Bytes();
  if (n > impl_->options.max_read) throw QZ7Error("range of " + std::to_string(n) + " bytes exceeds the read limit");
  std::lock_guard<std::mutex> g(impl_->mu);
  if (!impl_->client) throw ValueError("remote source is closed");
  long status = impl_->get_range(offset, offset + n - 1, n);
  std::optional<ContentRange> cr;
  if (impl_->content_range) cr = parse_content_range(*impl_->content_range);
  if (status != 206) throw HttpError("HTTP " + std::to_string(status) + " from " + impl_->host + " for " + name_);
  if (!cr || cr->whole_unknown || cr->first != offset || cr->last != offset + n - 1)
    throw HttpError("remote server " + impl_->host + " answered another range than asked for");
  // A new total means the file was replaced after opening, and its blocks would no longer fit the
  // index already read.
  if (cr->total != size_) throw HttpError(name_ + " changed size on " + impl_->host + " while being read");
  if (impl_->body.size() != n) throw HttpError("short range from " + impl_->host);
  count(n);
  // Moves the body out without a copy; the next request clears the string before using it again.
  return Bytes(std::move(impl_->body));
}

// ---- RemoteQZ7 ---------------------------------------------------------------

RemoteQZ7::RemoteQZ7(const std::string& url, const RemoteOptions& options)
    : source_(std::make_shared<HttpRangeSource>(url, options)),
      reader_(std::make_unique<QZ7Reader>(source_, source_->name())) {}

RemoteQZ7::~RemoteQZ7() = default;

const Json& RemoteQZ7::schema() const { return reader_->schema(); }
std::vector<std::string> RemoteQZ7::column_names() const { return reader_->column_names(); }
uint64_t RemoteQZ7::http_bytes() const { return source_->bytes_served(); }
uint64_t RemoteQZ7::http_requests() const { return source_->requests_served(); }

QueryResult RemoteQZ7::query(const PredicateMap& where, const std::optional<Projection>& select) const {
  QueryResult r = reader_->scan(where, select);
  const Json& s = r.stats;
  // A statistic the scan did not report is given as 0, so the result has the same keys each time.
  auto get = [&](const char* k) -> Json { return s.contains(k) ? s.at(k) : Json(0); };
  // The HTTP figures are taken after the scan and run since opening, so a second query reports the
  // bytes of the first one too.
  r.stats = Json{{"matched", get("matched")},
                 {"groups_scanned", get("groups_scanned")},
                 {"groups_skipped", get("groups_skipped")},
                 {"total_groups", get("total_groups")},
                 {"http_bytes_fetched", http_bytes()},
                 {"file_bytes", source_->size()},
                 {"http_requests", http_requests()}};
  return r;
}

}  // namespace qz7
