// The fetch command: the body of an http(s) URL straight into a container,
// streamed through the line-chunk pipeline for line-streamable codecs, or
// spilled to a private temporary file beside the output and compressed whole.
// Built as its own library (qz7_fetch) so that only fetch loads libcurl.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/text.hpp"

namespace qz7::cli {

namespace {

// Opens one HTTP GET, settles on a codec and turns the body into a container by one of two routes.
// fetch() first lets Download run until the final headers are in, because the content type may
// decide the codec. It then either hands Download to compress_stream() as a source of bytes, or
// drains it into a temporary file and calls compress() on that. The body can be read once, so the
// route is chosen before the first read. A request that cannot be opened gives a message and
// status 1, while other failures travel as exceptions to the exported entry point.
constexpr long kTimeoutSeconds = 60;
constexpr size_t kSpillBlock = 1048576;
// Most bytes a buffered fetch keeps on disk before compressing them
// (QZ7_FETCH_SPILL_MAX overrides it; docs/limits.md).
constexpr uint64_t kDefaultSpillMax = uint64_t(4) << 30;

// Unset and empty both mean the default of 4 GiB.
uint64_t spill_max() {
  const char* v = std::getenv("QZ7_FETCH_SPILL_MAX");
  if (!v || !*v) return kDefaultSpillMax;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  // *end is not zero when text follows the digits, so "4G" is refused instead of being read as 4
  // bytes.
  if (errno || *end || n == 0) throw ValueError(std::string("QZ7_FETCH_SPILL_MAX must be a positive byte count, not '") + v + "'");
  return n;
}

// A letter, then letters, digits, "+", "-" or ".", then ":".
bool has_scheme(const std::string& url) {
  // The cast matters because isalpha is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Offset just past "scheme://" and the end of the authority, when present.
bool authority_span(const std::string& url, size_t& begin, size_t& end) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || !has_scheme(url) || url.find(':') != sep) return false;
  begin = sep + 3;
  end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) end = url.size();
  return true;
}

// The URL as it may be shown: any user name and password dropped.
std::string redact_url(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!authority_span(url, begin, end)) return url;
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < begin) return url;
  return url.substr(0, begin) + url.substr(at + 1);
}

// The path component: no scheme, authority, query, fragment, nor the
// ";" parameters of the last segment.
std::string url_path(const std::string& url) {
  std::string rest;
  size_t begin = 0, end = 0;
  if (authority_span(url, begin, end)) {
    rest = url.substr(end);
  } else {
    const size_t colon = has_scheme(url) ? url.find(':') : std::string::npos;
    rest = colon == std::string::npos ? url : url.substr(colon + 1);
  }
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  // The search starts at the last slash so that parameters of earlier segments are kept:
  // "/d;v=1/f.csv;x=2" becomes "/d;v=1/f.csv".
  const size_t semi = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semi != std::string::npos) path.resize(semi);
  return path;
}

// The file name takes precedence over the content type. An empty result means undecided, and
// fetch() then buffers the body and lets auto_select() look at the data.
std::optional<std::string> infer_fetch_domain(const std::string& url, const std::string& content_type) {
  std::string path = lower(url_path(url));
  // Removes one ".gz" so that the suffix under it decides: "a.vcf.gz" gives "vcf".
  if (ends_with(path, ".gz")) path.resize(path.size() - 3);
  static const std::pair<const char*, const char*> kTable[] = {
      {".vcf", "vcf"}, {".ndjson", "json"}, {".jsonl", "json"}, {".log", "log"}, {".tsv", "columnar"}, {".csv", "columnar"},
  };
  for (const auto& [suffix, domain] : kTable)
    if (ends_with(path, suffix)) return std::string(domain);
  // A substring search is used because the header may carry more than the type, as in "text/csv;
  // charset=utf-8".
  const std::string ct = lower(content_type);
  if (ct.find("csv") != std::string::npos) return std::string("columnar");
  if (ct.find("ndjson") != std::string::npos) return std::string("json");
  return std::nullopt;
}

std::string trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// One GET driven by libcurl's multi interface on the caller's thread: the
// transfer advances only when the reader asks for bytes, so memory holds at
// most what one round of the transfer delivers.
class Download : public StreamSource {
 public:
  // Sets up the handles without any network traffic; that starts with the first pump(). A
  // constructor that throws does not get its destructor run, so the failure paths call release()
  // themselves.
  explicit Download(const std::string& url) {
    // The static makes the global set-up run once per process, however many downloads are created.
    static const bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!global) throw RuntimeError("libcurl could not be initialised");
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
      release();
      throw RuntimeError("libcurl could not be initialised");
    }
    errbuf_[0] = '\0';
    // Asks the server for the body without content coding, since no decoding is switched on here
    // and coded bytes would end up in the container as they are.
    headers_ = curl_slist_append(headers_, "Accept-Encoding: identity");
    headers_ = curl_slist_append(headers_, "Accept:");  // no header of curl's own
    // libcurl copies the URL, but it keeps only a pointer to the header list, the error buffer and
    // this object. Those must stay in place until release().
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    // http and https only, also for every redirect.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "qz7-fetch/1.0");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // The time-out bounds connecting and every wait for data; a transfer
    // that keeps delivering is not cut off.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    // Together with the next line this aborts a transfer that stays below 1 byte per second for 60
    // seconds.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    // Keeps libcurl from using signals for its time-outs, which is not thread-safe.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Without this a proxy's "200" answer to CONNECT would reach on_header() and be taken for the
    // final response.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Download::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Download::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      release();
      throw RuntimeError("libcurl could not start the transfer");
    }
    added_ = true;
  }

  ~Download() override { release(); }
  // Copying is ruled out because libcurl holds this object's address and a copy would release the
  // same handles a second time.
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Runs the request until the final response's headers have arrived.
  // false with the failure's kind and text when it cannot be opened.
  bool open(std::string& kind, std::string& text) {
    // Body bytes that arrive in the same round as the headers stay in buf_ for the first read().
    pump([&] { return headers_done_; });
    // Tested before the transfer result, because on_header() stops the transfer on a bad status
    // and libcurl then reports only a generic write error.
    if (http_error_) {
      kind = "HTTPError";
      text = "HTTP Error " + std::to_string(http_error_) + (http_reason_.empty() ? "" : ": " + http_reason_);
      return false;
    }
    if (headers_done_) return true;
    kind = "URLError";
    text = failure_text();
    if (finished_ && result_ == CURLE_OK) text = "no response";
    return false;
  }

  const std::string& content_type() const { return content_type_; }

  // Gives at most n bytes and often fewer. Zero for a nonzero n means that the body ended
  // properly; a broken transfer throws instead, so a truncated download is not mistaken for a
  // complete one.
  size_t read(char* buf, size_t n) override {
    if (n == 0) return 0;
    // Refills only once everything buffered has been handed out, which keeps the buffer from
    // growing across reads.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      pump([&] { return !buf_.empty(); });
    }
    if (pos_ < buf_.size()) {
      const size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Reached only with an empty buffer, so bytes that arrived before the failure are delivered
    // first.
    if (result_ != CURLE_OK)
      throw OSError("download failed after " + with_commas(received_) + " bytes (" + failure_text() + ")");
    return 0;
  }

  void close() noexcept { release(); }

 private:
  // Can be called repeatedly, as happens when close() is followed by the destructor, because the
  // pointers are cleared. The easy handle has to leave the multi handle before either is
  // destroyed, and the header list goes last since the easy handle refers to it.
  void release() noexcept {
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    headers_ = nullptr;
    // A transfer cut short here is marked as aborted, so a later read() with nothing buffered
    // throws instead of reporting a normal end or using the freed handles.
    if (!finished_) {
      finished_ = true;
      if (result_ == CURLE_OK) result_ = CURLE_ABORTED_BY_CALLBACK;
    }
  }

  std::string failure_text() const {
    // The buffer holds the more detailed text, but libcurl does not fill it for every error.
    if (errbuf_[0]) return errbuf_;
    return curl_easy_strerror(result_);
  }

  // Advances the transfer until done() holds or it has finished.
  void pump(const std::function<bool()>& done) {
    while (!done() && !finished_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) throw OSError(std::string("download failed (") + curl_multi_strerror(mc) + ")");
      int left = 0;
      // The outcome of a transfer is delivered as a message, not as the return value of
      // curl_multi_perform().
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      // Checked again before waiting, so that data delivered by this round is used at once.
      if (done() || finished_) break;
      // Waits up to a second for socket activity; the next round then also lets libcurl apply its
      // own time-outs.
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) throw OSError(std::string("download failed (") + curl_multi_strerror(mc) + ")");
    }
  }

  static size_t on_body(char* p, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Download*>(self_ptr);
    const size_t n = size * count;
    self->buf_.append(p, n);
    self->received_ += n;
    // Any other number would make libcurl abort the transfer.
    return n;
  }

  // Follows the responses of one request (interim, redirects, the final
  // one); the final one must be a success to count as opened.
  static size_t on_header(char* p, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Download*>(self_ptr);
    const size_t n = size * count;
    std::string_view line(p, n);
    // A status line starts a new response, so everything noted from the previous one is cleared.
    // Otherwise the content type of a redirect page could be taken for that of the final answer.
    if (starts_with(line, "HTTP/")) {
      self->status_ = 0;
      self->reason_.clear();
      self->has_location_ = false;
      self->ct_current_.clear();
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t i = 0;
        // In "HTTP/1.1 404 Not Found" the rest begins after the first space; three digits give 404
        // and the trimmed remainder gives "Not Found".
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3) {
          self->status_ = self->status_ * 10 + (rest[i] - '0');
          ++i;
        }
        self->reason_ = trim_line_end(rest.substr(i));
      }
      return n;
    }
    // An empty line closes the header block, and the status decides what the block meant.
    if (line == "\r\n" || line == "\n") {
      const int s = self->status_;
      if (s >= 100 && s < 200) return n;
      if (s >= 200 && s < 300) {
        self->headers_done_ = true;
        self->content_type_ = self->ct_current_;
        return n;
      }
      // libcurl follows these itself and the next response arrives here in turn. The same status
      // without a Location leads nowhere and is treated as an error.
      if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && self->has_location_) return n;
      self->http_error_ = s;
      self->http_reason_ = self->reason_;
      return 0;  // stops the transfer
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Header names are case-insensitive, so they are compared in lower case.
      const std::string name = lower(std::string(line.substr(0, colon)));
      if (name == "location") self->has_location_ = true;
      else if (name == "content-type") self->ct_current_ = trim_line_end(line.substr(colon + 1));
    }
    return n;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE];
  Bytes buf_;
  // Bytes of buf_ before this position have already been handed out.
  size_t pos_ = 0;
  uint64_t received_ = 0;
  bool headers_done_ = false;
  bool finished_ = false;
  // Describes the outcome only once finished_ is set; until then it just holds its initial value.
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string reason_;
  bool has_location_ = false;
  // The first belongs to the response being read; it is copied to the second when a success status
  // closes the block.
  std::string ct_current_, content_type_;
  int http_error_ = 0;
  std::string http_reason_;
};

// write() may accept only part of the data or be interrupted by a signal, so it is repeated until
// nothing is left. The path argument is used only in the message and may be a description.
void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("cannot write ") + path + ": " + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int fetch(const std::string& url, const std::string& output, const std::string& domain_arg, int64_t preset,
          int64_t chunk_lines, const std::string& delim, Backend backend, bool force_buffer) {
  // Messages use this form so that a user name and password do not reach the terminal; the request
  // itself uses the full URL.
  const std::string shown = redact_url(url);
  if (!has_scheme(url)) throw ValueError("unknown url type: '" + shown + "'");

  Download resp(url);
  std::string kind, text;
  if (!resp.open(kind, text)) {
    std::cout.flush();
    std::cerr << "error: could not open " << shown << " (" << kind << ": " << text << ")" << std::endl;
    return 1;
  }

  std::string label = url_path(url);
  label = label.substr(label.rfind('/') == std::string::npos ? 0 : label.rfind('/') + 1);
  if (label.empty()) label = shown;

  std::optional<std::string> domain = domain_arg;
  if (domain_arg == "auto") domain = infer_fetch_domain(url, resp.content_type());

  if (domain && is_streamable(*domain) && !force_buffer) {
    std::cout << "[fetch] streaming " << shown << "\n        -> " << output << "   (codec=" << *domain
              << "; raw plaintext never stored)" << std::endl;
    StreamOptions o;
    o.preset = static_cast<int>(preset);
    o.chunk_lines = chunk_lines;
    o.delimiter = delim;
    o.quote_aware = false;
    o.backend = backend;
    o.label = label;
    // The body is pulled through resp.read() inside this call, so a download that breaks off
    // surfaces here as an exception.
    std::cout << compress_stream(*domain, resp, output, o).text() << std::flush;
    resp.close();
    return 0;
  }

  std::cout << "[fetch] codec '" << domain.value_or("auto")
            << "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is "
               "on disk only transiently)."
            << std::endl;
  // A fresh file of our own beside the output, never one planted there; the
  // guard removes it on every path.
  check_output_path(output);
  // Read before the temporary file is created, so a malformed setting fails without leaving work
  // to undo.
  const uint64_t limit = spill_max();
  const std::string what = "the download buffer for '" + output + "'";
  std::string prefix(1, '.');
  prefix.append(basename_of(output)).push_back('.');
  // Beside the output (the file it replaces, links resolved); for a device
  // or FIFO output, in the temporary directory.
  const bool plain_target = !path_exists(output) || is_regular_file(output);
  TempFile spill = TempFile::in_dir(plain_target ? output_dir_for(output) : temp_dir(), prefix, ".rawtmp");
  uint64_t bytes = 0;
  {
    // There is no O_CREAT because TempFile has already made the file. O_NOFOLLOW refuses a
    // symbolic link that has taken its place, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(spill.path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw OSError("cannot open " + what + ": " + std::strerror(errno));
    struct FdGuard {
      int fd;
      ~FdGuard() {
        if (fd >= 0) ::close(fd);
      }
    } guard{fd};
    std::vector<char> block(kSpillBlock);
    for (;;) {
      const size_t got = resp.read(block.data(), block.size());
      if (got == 0) break;
      // bytes never exceeds limit, so the subtraction cannot wrap, whereas adding got to bytes
      // could overflow. With a limit of 100 and 90 bytes stored, 10 more are accepted and 11 are
      // refused before being written.
      if (got > limit - bytes)
        throw QZ7Error("download larger than the buffered-fetch limit of " + with_commas(limit) +
                       " bytes (QZ7_FETCH_SPILL_MAX); use a line-streamable codec to stream it instead");
      write_all(fd, block.data(), got, what);
      bytes += got;
    }
    // The guard is disarmed first so that the descriptor is not closed twice. The explicit close
    // is checked because some write errors are reported only at that point.
    guard.fd = -1;
    if (::close(fd) != 0) throw OSError("cannot write " + what + ": " + std::strerror(errno));
  }
  // Frees the connection before compression, which needs nothing more from the server.
  resp.close();
  std::cout << "[fetch] downloaded " << with_commas(bytes) << " bytes; compressing\u2026" << std::endl;

  std::string delimiter = delim;
  if (!domain) {
    Choice choice = auto_select(spill.path(), "size");
    domain = choice.domain;
    // The delimiter found in the data replaces the caller's, but only when the codec was chosen
    // from the data as well.
    if (choice.delimiter && !choice.delimiter->empty()) delimiter = *choice.delimiter;
    std::cout << "[auto] selected codec: " << *domain << std::endl;
  }
  CompressOptions o;
  o.preset = static_cast<int>(preset);
  o.delimiter = delimiter;
  o.quote_aware = false;
  o.backend = backend;
  // Keeps the name from the URL as the label, since the input path is that of the temporary file.
  o.label = label;
  std::cout << compress(*domain, spill.path(), output, o).text() << std::flush;
  return 0;
}

}  // namespace
}  // namespace qz7::cli

extern "C" __attribute__((visibility("default"))) int qz7_fetch_run(const qz7::FetchRequest& r,
                                                                    qz7::PluginFault* fault) {
  // fetch() runs inside the guard because C++ exceptions must not cross this C boundary; the
  // caller gets a return code and the fault record.
  return qz7::plugin_guard(fault, [&] {
    return qz7::cli::fetch(r.url, r.output, r.domain, r.preset, r.chunk_lines, r.delimiter, r.backend,
                           r.force_buffer);
  });
}
QZ7_PLUGIN_EXPORT(qz7_fetch_run, qz7::FetchRunFn);
