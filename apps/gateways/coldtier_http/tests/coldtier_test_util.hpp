// Fixtures of the cold-tier tests: Parquet tables written with Arrow, their
// containers, and file helpers.
#pragma once
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

namespace qz7::coldtier::testing {

// n rows of (id int64 with a null every 7th row, name text, score double).
inline std::shared_ptr<arrow::Table> sample_table(int64_t n, int64_t seed = 0) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder scores;
  for (int64_t i = 0; i < n; i++) {
    // Rows 3, 10, 17 and so on get a null id, so a table needs at least four rows to contain one.
    if (i % 7 == 3) (void)ids.AppendNull();
    else (void)ids.Append(i * 3 + seed);
    (void)names.Append("name-" + std::to_string((i * 2654435761u + static_cast<uint64_t>(seed)) % 100003));
    (void)scores.Append(static_cast<double>(i) / 8.0 + static_cast<double>(seed));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("score", arrow::float64())});
  // The arrays must follow the order of the schema's fields. ValueOrDie aborts the process if a
  // builder fails, rather than failing one test.
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(),
                                     scores.Finish().ValueOrDie()});
}

// Replaces whatever the file held. The fatal assertion returns from this helper only, so the
// calling test carries on after a failed write.
inline void write_text(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened reads as an empty string, so callers can't tell a missing file from
// an empty one.
inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_parquet(const std::string& path, const arrow::Table& t) {
  write_text(path, bridges::table_to_parquet(t));
}

// dir/<name>.qz7 with its sidecar, made from the table; no Parquet file left.
inline void make_container(const std::string& dir, const std::string& name, const arrow::Table& t) {
  // The plain file is only a stepping stone at this path: one already there is overwritten and
  // then removed. A test that wants both forms must write the plain file after this call.
  const std::string pq = dir + "/" + name;
  write_parquet(pq, t);
  bridges::to_qz7(pq, pq + QZ7_SUFFIX);
  std::filesystem::remove(pq);
}

// Bytes that are not valid Parquet abort the test process through ValueOrDie instead of failing an
// assertion.
inline std::shared_ptr<arrow::Table> parse_parquet(const std::string& bytes) {
  auto buf = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes));
  auto reader = parquet::arrow::OpenFile(buf, arrow::default_memory_pool()).ValueOrDie();
  return reader->ReadTable().ValueOrDie();
}

// Equal values and types (NaN equal to NaN); both printed when not.
inline ::testing::AssertionResult same_table(const arrow::Table& got, const arrow::Table& want) {
  if (bridges::tables_equal(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got\n" << got.ToString() << "\nwant\n" << want.ToString();
}

// Names in a directory that end with suffix.
inline std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The size check comes first because the unsigned subtraction would wrap for names shorter
    // than the suffix. An empty suffix matches every entry, which lets tests check a directory's
    // whole content.
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(n);
  }
  // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

inline struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

inline void set_mtime(const std::string& path, time_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

inline std::string bin(const std::string& name) { return std::string(QZ7_BIN_DIR) + "/" + name; }

// `coldtier_http serve ...` in the background, its outputs in files; the
// base URL is read from the first start-up line.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::string& out_dir, const std::string& cwd = "",
               const std::string& tmpdir = "")
      : out_(out_dir + "/serve" + std::to_string(++runs_) + ".out"),
        err_(out_dir + "/serve" + std::to_string(runs_) + ".err") {
    // Emptied before the fork, so the polling below can't take its address from an older file of
    // the same name.
    write_text(out_, "");
    write_text(err_, "");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves through _exit so that it doesn't run the test process's exit handlers or
      // flush its inherited buffers.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
      // Opened after the chdir, so out_dir has to be absolute whenever cwd is given.
      FILE* o = std::freopen(out_.c_str(), "w", stdout);
      FILE* e = std::freopen(err_.c_str(), "w", stderr);
      if (!o || !e) ::_exit(127);
      std::vector<std::string> words{bin("coldtier_http"), "serve"};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Waits up to 200 * 50 ms = 10 s for a complete first line. The URL stays empty on a timeout
    // or an early exit, so callers check it before use.
    for (int i = 0; i < 200 && url_.empty(); i++) {
      std::string text = read_text(out_);
      size_t nl = text.find('\n');
      if (nl != std::string::npos) {
        size_t at = text.rfind(" at ", nl);
        url_ = text.substr(at + 4, nl - at - 4);
        break;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its pid may be reused, so -1 keeps interrupt and the
        // destructor from signalling it.
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  // Ctrl-C; the exit status.
  int interrupt() {
    // Nothing is left to signal, so the status stored when the child was reaped is returned, also
    // on a repeated call.
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGINT);
    int status = 0;
    for (int i = 0; i < 200; i++) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running 10 s after the signal; pid_ is kept so that the destructor kills and reaps it.
    return -1;
  }
  int exit_status() const { return exit_status_; }

 private:
  static inline int runs_ = 0;  // each run its own output files
  // out_ must stay declared before err_: its initialiser increments runs_ and err_ reads the
  // result, so the first run gets serve1.out and serve1.err.
  std::string out_, err_;
  pid_t pid_ = -1;
  std::string url_;
  int exit_status_ = -1;
};

// curl's reply: the head with the Date value replaced by <date>, and the body.
struct Reply {
  std::string head;
  std::string body;
  int status = -1;
};

inline Reply curl(const std::vector<std::string>& args) {
  // The reply head is included in the output for the split below, and --path-as-is sends dot
  // segments such as "/../" unresolved.
  std::vector<std::string> words{"-s", "-i", "--path-as-is", "--max-time", "60"};
  words.insert(words.end(), args.begin(), args.end());
  ProcessResult r = run_process("/usr/bin/curl", words);
  Reply reply;
  reply.status = r.status;
  size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.head = r.out;
    return reply;
  }
  // Cutting at end + 2 keeps the last header's line ending, so the pattern also matches when Date
  // comes last.
  reply.head = std::regex_replace(r.out.substr(0, end + 2), std::regex("\r\nDate: [^\r]*\r\n"),
                                  "\r\nDate: <date>\r\n");
  reply.body = r.out.substr(end + 4);
  return reply;
}

}  // namespace qz7::coldtier::testing
