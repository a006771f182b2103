#include "qz7/json.hpp"
#include "qz7/tools/watch.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "qz7/argparse.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/durable_append.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json_text.hpp"
#include "qz7/text.hpp"
#include "qz7/tools/dirtools.hpp"
#include "qz7/error_line.hpp"

namespace qz7::tools {

namespace {

const std::set<std::string> kSkipExt = {".qz7", ".gz", ".zst", ".xz", ".zip", ".bz2",
                                        ".7z",  ".png", ".jpg", ".jpeg", ".mp4", ".pdf"};

// From the last dot, when something other than dots stands before it.
std::string extension_of(const std::string& name) {
  auto pos = name.rfind('.');
  if (pos == std::string::npos) return "";
  if (name.find_first_not_of('.') >= pos) return "";
  return name.substr(pos);
}

// The core writes a container through ".<name>.qz7.XXXXXX.part" and renames
// it; an original being deleted is first moved to ".qz7-deleting.<pid>.<n>".
// One left by a crash is never a file of the user's.
bool is_partial_output(const std::string& name) {
  if (name.rfind(".qz7-deleting.", 0) == 0) return true;
  return name.size() > 6 && name[0] == '.' && ends_with(name, ".part") && name.find(".qz7.") != std::string::npos;
}

double read_number(const std::string& text, const std::string& whole) {
  static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  std::string s = strip(text);
  if (!std::regex_match(s, number)) throw ValueError("could not convert string to float: '" + whole + "'");
  return std::strtod(s.c_str(), nullptr);
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Lines split at LF, CR or CRLF; a final line end makes no empty line.
std::vector<std::string> split_lines(const std::string& data) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

const Json& member(const Json& e, const char* key) {
  if (!e.is_object()) throw ValueError("ledger line is not a JSON object");
  auto it = e.find(key);
  if (it == e.end()) throw KeyError(std::string("'") + key + "'");
  if (!it->is_string()) throw ValueError(std::string("ledger member ") + key + " is not text");
  return *it;
}

Json parse_line(const std::string& line) {
  try {
    return Json::parse(line);
  } catch (const Json::exception& e) {
    throw ValueError(std::string("ledger line is not JSON: ") + e.what());
  }
}

std::string hex_of_file(const std::string& path) { return to_hex(sha256_file(path)); }

// One folder by two names (its root already locked by this run: a second
// lock on it would wait for ever).
bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string pair_key(const struct stat& f, const struct stat& c) {
  std::string k;
  for (auto v : {uint64_t(f.st_dev), uint64_t(f.st_ino), uint64_t(f.st_size), uint64_t(f.st_mtim.tv_sec),
                 uint64_t(f.st_mtim.tv_nsec), uint64_t(c.st_ino), uint64_t(c.st_size), uint64_t(c.st_mtim.tv_sec),
                 uint64_t(c.st_mtim.tv_nsec)})
    k += std::to_string(v) + ":";
  return k;
}

}  // namespace

double parse_age(const std::string& s) {
  if (s.empty()) throw ValueError("could not convert string to float: ''");
  const char unit = s.back();
  double mult = 0;
  switch (unit) {
    case 'm': mult = 60; break;
    case 'h': mult = 3600; break;
    case 'd': mult = 86400; break;
    case 'w': mult = 604800; break;
    default: return read_number(s, s);
  }
  return read_number(s.substr(0, s.size() - 1), s.substr(0, s.size() - 1)) * mult;
}

std::string tier_detail(const TierRecord& r) {
  Json j = Json::object();
  j["file"] = r.file;
  j["codec"] = r.codec;
  j["in_bytes"] = r.in_bytes;
  j["out_bytes"] = r.out_bytes;
  j["sha256"] = r.sha256;
  JsonTextOptions o;
  o.sort_keys = true;
  return json_text(j, o);
}

std::string watch_chain(const std::string& prev, const std::string& op, const std::string& detail,
                        const std::string& at) {
  return sha256_hex(prev + "|" + op + "|" + detail + "|" + at);
}

std::string watch_ledger_line(const std::string& op, const std::string& detail, const std::string& prev,
                              const std::string& chain, const std::string& at) {
  Json j = Json::object();
  j["op"] = op;
  j["detail"] = detail;
  j["prev"] = prev;
  j["chain"] = chain;
  j["at"] = at;
  return json_text(j) + "\n";
}

Watcher::Watcher(const std::string& root_in, double older_than, const std::optional<std::string>& include_in,
                 bool delete_original, bool dry_run)
    : root(absolute_normal(root_in)), older(older_than), del(delete_original), dry(dry_run) {
  if (include_in)
    for (const auto& piece : split(*include_in, ','))
      if (auto p = strip(piece); !p.empty()) include.push_back(p);
  lpath = join_path(root, kWatchLedger);
}

namespace {

// A failure to write the ledger: it ends the run, whatever file it was for.
class LedgerWriteError : public OSError {
 public:
  explicit LedgerWriteError(const std::string& m) : OSError(m) {}
};

// The file's text without a last line cut short by an interrupted write
// (one without a line end that is not JSON): no record, passed over by the
// verifier and removed by the next append.
std::string whole_lines(const std::string& data) {
  const size_t last_break = data.find_last_of("\r\n");
  const size_t start = last_break == std::string::npos ? 0 : last_break + 1;
  if (start >= data.size()) return data;
  return Json::accept(data.substr(start)) ? data : data.substr(0, start);
}

[[noreturn]] void ledger_fail(const std::string& what, const std::string& path) {
  throw LedgerWriteError("cannot " + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void Watcher::log(const std::string& op_in, const std::string& detail_in) {
  // The line must read back to the hashed text, so text that is not UTF-8
  // (a file name of raw bytes) is hashed in its replaced form.
  const std::string op = is_valid_utf8(op_in) ? op_in : utf8_replace_invalid(op_in);
  const std::string detail = is_valid_utf8(detail_in) ? detail_in : utf8_replace_invalid(detail_in);
  std::string prev = "genesis";
  size_t keep = std::string::npos;
  const bool existed = path_exists(lpath);
  bool needs_break = false;
  if (existed) {
    const std::string data = read_file(lpath);
    const std::string whole = whole_lines(data);
    if (whole.size() != data.size()) keep = whole.size();
    needs_break = !whole.empty() && whole.back() != '\n' && whole.back() != '\r';
    auto lines = split_lines(whole);
    if (!lines.empty()) prev = member(parse_line(lines.back()), "chain").get<std::string>();
  }
  const std::string at = utc_now();
  const std::string line = std::string(needs_break ? "\n" : "") +
                           watch_ledger_line(op, detail, prev, watch_chain(prev, op, detail, at), at);
  // One write of the whole line, synced before the caller goes on (an
  // original is deleted only after its "tier" line is on disk); a write that
  // fails is cut back, so no part of a line stays behind.
  AppendOptions o;
  if (keep != std::string::npos) o.cut_to = keep;
  append_durable(lpath, line, o,
                 [&](AppendStep step) { ledger_fail(step == AppendStep::open ? "open" : "write", lpath); });
}

bool Watcher::verify_ledger() const {
  if (!path_exists(lpath)) return true;
  // A scan appending meanwhile finishes its line first.
  FileLock lock(root, FileLock::Mode::shared);
  const std::string data = read_file(lpath);
  if (!is_valid_utf8(data)) throw UnicodeDecodeError("ledger is not valid UTF-8: " + lpath);
  std::string expected = "genesis";
  for (const auto& line : split_lines(whole_lines(data))) {
    Json e = parse_line(line);
    const std::string prev = member(e, "prev").get<std::string>();
    const std::string chain = member(e, "chain").get<std::string>();
    const std::string op = member(e, "op").get<std::string>();
    const std::string detail = member(e, "detail").get<std::string>();
    const std::string at = member(e, "at").get<std::string>();
    if (prev != expected) return false;
    if (chain != watch_chain(expected, op, detail, at)) return false;
    expected = chain;
  }
  return true;
}

std::vector<std::string> Watcher::candidates() {
  const double now = wall_seconds();
  std::vector<std::string> out;
  walk_tree(root, [&](const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      const std::string p = join_path(dir, n);
      if (n == kWatchLedger) continue;
      if (kSkipExt.count(lower(extension_of(n)))) continue;
      if (is_partial_output(n)) continue;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A link is followed only while it stays inside the watched tree.
      if (link_leaves_root(p, root)) continue;
      // A container beside the file: tiered already, unless a run was
      // stopped before it deleted the original (resumed in tier()).
      struct stat cst {};
      if (::stat((p + ".qz7").c_str(), &cst) == 0) {
        if (!del || dry) continue;
        if (unmatched.count(pair_key(st, cst))) continue;
      }
      if (st.st_size == 0) continue;
      if (!include.empty()) {
        bool any = false;
        for (const auto& pat : include)
          if (::fnmatch(pat.c_str(), n.c_str(), FNM_NOESCAPE) == 0) any = true;
        if (!any) continue;
      }
      const double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
      if (now - mtime < older) continue;
      struct stat again {};
      if (::stat(p.c_str(), &again) != 0) throw OSError("cannot stat " + p + ": " + std::strerror(errno));
      const auto size = static_cast<uint64_t>(again.st_size);
      auto it = sizes.find(p);
      if (it == sizes.end() || it->second != size) {
        sizes[p] = size;
        continue;
      }
      out.push_back(p);
    }
    return true;
  });
  return out;
}

std::optional<TierRecord> Watcher::tier(const std::string& path) {
  if (path_exists(path) && link_leaves_root(path, root)) {
    std::cout << "  !! " << path << " leads out of the watched root (left untouched)" << std::endl;
    return std::nullopt;
  }
  // Taken before the digest: a file changed from here until it is encoded
  // is not the one the digest stands for.
  const std::optional<FileIdentity> before = identity_of(path);
  const std::string digest = hex_of_file(path);
  const std::string cpath = path + ".qz7";
  if (dry) {
    std::cout << "  would tier " << path << " (" << with_commas(file_size(path)) << " B)" << std::endl;
    return std::nullopt;
  }
  if (path_exists(cpath)) return resume(path, cpath, digest);
  std::string domain = "log";
  std::string delimiter = ",";
  try {
    Choice c = auto_select(path, "query");
    domain = c.domain;
    delimiter = c.delimiter && !c.delimiter->empty() ? *c.delimiter : ",";
  } catch (const std::exception&) {
    domain = "log";
    delimiter = ",";
  }
  CompressOptions o;
  o.delimiter = delimiter;
  const DomainInfo* info = find_domain(domain);
  o.keep_queryable = info && info->queryable;
  if (before_compress) before_compress(path);
  try {
    compress(domain, path, cpath, o);
  } catch (const GateRefusal&) {
    log("refused", path + ":gate");
    std::cout << "  !! gate refused " << path << " (left untouched)" << std::endl;
    return std::nullopt;
  }
  // The container may then hold a later version than the digest: it is not
  // recorded under that digest; a later scan tiers the file once it is still.
  if (!before || identity_of(path) != before) {
    if (path_exists(path)) remove_quietly(cpath);
    std::cout << "  !! " << path << " changed while it was being tiered (left for a later scan)" << std::endl;
    return std::nullopt;
  }
  // Readable by whoever can read the file it stands for, and on stable
  // storage (data and directory entry) before anything is recorded.
  TierRecord rec;
  try {
    struct stat src {};
    if (::stat(path.c_str(), &src) != 0) throw OSError("cannot stat " + path + ": " + std::strerror(errno));
    ::chmod(cpath.c_str(), src.st_mode & 0777);
    make_durable(cpath);
    if (after_compress) after_compress(path);
    rec.file = relative_to(path, root);
    rec.codec = domain;
    rec.in_bytes = file_size(path);
    rec.out_bytes = file_size(cpath);
    rec.sha256 = digest;
    log("tier", tier_detail(rec));
  } catch (...) {
    // Not recorded: no container either, so a later scan tiers the file.
    // Unless the file is gone: then the container may be all that is left
    // of it (another run verified it and deleted the file), and it stays.
    if (path_exists(path)) remove_quietly(cpath);
    throw;
  }

  const bool deleted = del && delete_verified(path, cpath, rec, digest);
  std::cout << "  tiered " << rec.file << ": " << with_commas(rec.in_bytes) << " -> " << with_commas(rec.out_bytes)
            << " B (" << fixed(double(rec.in_bytes) / double(rec.out_bytes), 1) << "x, " << domain
            << (deleted ? ", original deleted" : "") << ")" << std::endl;
  return rec;
}

std::optional<TierRecord> Watcher::resume(const std::string& path, const std::string& cpath,
                                          const std::string& digest) {
  TierRecord rec;
  rec.file = relative_to(path, root);
  rec.sha256 = digest;
  // Whoever wrote the container, it stands for the file only when it
  // restores it exactly; otherwise both stay, and are not read again while
  // neither changes.
  std::string domain;
  {
    PrivateDir dir("qz7_watch_");
    TempFile tmp = TempFile::in_dir(dir.path(), "restored_");
    domain = decompress(cpath, tmp.path()).domain;
    if (hex_of_file(tmp.path()) != digest) {
      struct stat st {}, cst {};
      if (::stat(path.c_str(), &st) == 0 && ::stat(cpath.c_str(), &cst) == 0) unmatched.insert(pair_key(st, cst));
      return std::nullopt;
    }
  }
  struct stat src {};
  if (::stat(path.c_str(), &src) != 0) throw OSError("cannot stat " + path + ": " + std::strerror(errno));
  ::chmod(cpath.c_str(), src.st_mode & 0777);
  make_durable(cpath);
  rec.codec = domain;
  rec.in_bytes = file_size(path);
  rec.out_bytes = file_size(cpath);
  if (!recorded(rec)) log("tier", tier_detail(rec));
  const bool deleted = delete_verified(path, cpath, rec, digest);
  std::cout << "  resumed " << rec.file << ": " << with_commas(rec.in_bytes) << " -> " << with_commas(rec.out_bytes)
            << " B (" << domain << (deleted ? ", original deleted" : "") << ")" << std::endl;
  return rec;
}

bool Watcher::recorded(const TierRecord& rec) const {
  if (!path_exists(lpath)) return false;
  const std::string want = tier_detail(rec);
  for (const auto& line : split_lines(whole_lines(read_file(lpath)))) {
    Json e = parse_line(line);
    if (member(e, "op").get<std::string>() == "tier" && member(e, "detail").get<std::string>() == want) return true;
  }
  return false;
}

bool Watcher::delete_verified(const std::string& path, const std::string& cpath, const TierRecord& rec,
                              const std::string& digest) {
  bool deleted = false;
  bool same = false;
  std::optional<FileIdentity> before;
  {
    // The restored copy lies where only this user can read it.
    PrivateDir dir("qz7_watch_");
    TempFile tmp = TempFile::in_dir(dir.path(), "restored_");
    decompress(cpath, tmp.path());
    const std::string decoded = hex_of_file(tmp.path());
    // The container must hold the file as it is now, not only as it was
    // when its digest was taken: a file appended to meanwhile is kept.
    before = identity_of(path);
    if (!before) throw OSError("cannot stat " + path + ": no such regular file");
    const std::string current = hex_of_file(path);
    same = decoded == digest && current == decoded;
  }
  if (same) same = remove_if_unchanged(path, *before);
  if (same) {
    deleted = true;
    log("delete-original", rec.file + ":" + digest);
  } else {
    log("delete-refused", rec.file + ":verify-mismatch");
    std::cout << "  !! re-verify failed for " << path << "; original KEPT" << std::endl;
  }
  return deleted;
}

std::vector<TierRecord> Watcher::scan_once() {
  // One scan at a time per watched directory: the ledger's chain is shared.
  // A dry run writes nothing and takes no turn; a missing root is an empty
  // scan.
  std::optional<FileLock> lock;
  struct stat st {};
  if (!dry && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    lock.emplace(root, FileLock::Mode::exclusive, [&] {
      std::cerr << "waiting for another watcher's scan of " << root << " to finish" << std::endl;
    });
  std::vector<TierRecord> out;
  for (const auto& p : candidates()) {
    try {
      // A watcher of a folder above or below this root shares the files of
      // that folder: each file is handled under its folder's lock, which is
      // that watcher's own turn when the folder is its root.
      std::optional<FileLock> folder;
      if (lock && !same_folder(dirname_of(p), root))
        folder.emplace(dirname_of(p), FileLock::Mode::exclusive, [&] {
          std::cerr << "waiting for another watcher of " << dirname_of(p) << std::endl;
        });
      if (auto r = tier(p)) out.push_back(*r);
    } catch (const LedgerWriteError&) {
      throw;
    } catch (const std::exception& e) {
      // A file that cannot be read or encoded stays as it is; the others
      // are tiered. The run reports it and ends non-zero (--once).
      ++failures;
      std::cout.flush();
      std::cerr << "  !! cannot tier " << p << ": " << kind_of(e) << ": " << e.what() << std::endl;
    }
  }
  return out;
}

void Watcher::run(int64_t interval) {
  const char* mode = dry ? "DRY RUN" : del ? "delete-original" : "keep originals";
  std::cout << "qz7_watch: " << root << " (older than " << fixed(older, 0) << "s, every " << interval << "s, "
            << mode << ")" << std::endl;
  for (;;) {
    auto recs = scan_once();
    if (!recs.empty()) {
      uint64_t in = 0, outb = 0;
      for (const auto& r : recs) in += r.in_bytes, outb += r.out_bytes;
      std::cout << "  scan: tiered " << recs.size() << " file(s), " << with_commas(in) << " -> " << with_commas(outb)
                << " B" << std::endl;
    }
    if (interval > 0) std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
}

int watch_main(const std::vector<std::string>& words) {
  using namespace qz7::argparse;
  Parser p("qz7_watch");
  p.add(positional("dir"));
  Argument older = option("--older-than", "older_than", "age threshold: 30m, 12h, 7d, 2w");
  older.default_value = std::string("7d");
  p.add(older);
  Argument interval = option("--interval", "interval");
  interval.kind = Kind::Int;
  interval.default_value = int64_t{60};
  p.add(interval);
  p.add(option("--include", "include", "comma-separated glob patterns (default: all)"));
  for (const char* f : {"--delete-original", "--dry-run", "--once", "--verify-ledger"}) {
    std::string dest = std::string(f).substr(2);
    for (char& c : dest)
      if (c == '-') c = '_';
    Argument a = option(f, dest, dest == "once" ? std::optional<std::string>("single scan, then exit") : std::nullopt);
    a.kind = Kind::Flag;
    a.default_value = false;
    p.add(a);
  }
  Args args;
  try {
    args = p.parse(words, std::cout, std::cerr);
  } catch (const UsageExit& e) {
    return e.status;
  }
  // A file-size limit then fails a write (cut back) instead of killing.
  install_cleanup_on_signals();
  try {
    Watcher w(*args.text("dir"), parse_age(*args.text("older_than")), args.text("include"),
              args.flag("delete_original"), args.flag("dry_run"));
    if (args.flag("verify_ledger")) {
      bool ok = w.verify_ledger();
      std::cout << "ledger: " << (ok ? "VERIFIED (chain intact)" : "TAMPERED (chain broken)") << std::endl;
      return ok ? 0 : 1;
    }
    if (args.flag("once")) {
      w.scan_once();
      w.scan_once();
      return w.failures ? 1 : 0;
    }
    w.run(*args.integer("interval"));
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << error_line(e) << std::endl;
    return 1;
  }
}

}  // namespace qz7::tools
