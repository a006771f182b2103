// The qz7_desktop program: banner, modes, the key from the environment
// never shown, bind failures, and its command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "qz7/testkit_http.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;
using qz7::testkit::HttpClient;
using qz7::testkit::Scratch;

// Runs the built desktop binary as a child process and judges it by its output, exit status and
// HTTP replies. Programs meant to keep serving run in the background with stdout and stderr in
// scratch files: the banner is polled from there, its port parsed, and requests sent to that port.
// Command lines expected to end on their own go through run_process instead. Destroying the
// background wrapper stops and reaps a child that is still running.
extern char** environ;

namespace {

const std::string kProgram = std::string(QZ7_BIN_DIR) + "/qz7_desktop";

// The program running in the background with its output in files.
class Desktop {
 public:
  Desktop(const Scratch& s, std::vector<std::string> words, std::vector<std::string> env = {})
      : out_(s("stdout")), err_(s("stderr")) {
    words.insert(words.begin(), kProgram);
    pid_ = testkit::spawn_into_files(std::move(words), out_, err_, env);
  }
  ~Desktop() {
    // Once ended() has reaped the child, its number may belong to another process, and kill with
    // -1 would signal far more than one, so both are ruled out first.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The banner line, once printed ("" if the program ended or never printed).
  std::string banner() {
    for (int i = 0; i < 200; ++i) {
      std::string text = read_file(out_);
      // A newline marks a complete banner; a half-written line is polled again, for about 5
      // seconds (200 x 25 ms).
      if (text.find('\n') != std::string::npos) return text;
      // The second read picks up output written between the first read and the exit.
      if (ended()) return read_file(out_);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }
  bool ended() {
    if (exited_) return true;
    int st = 0;
    // A child can be reaped only once, so its status is kept for later calls; death by SIGTERM
    // (15) is stored as 143.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }
  int wait_status() {
    // Gives up after about 10 seconds; -1 then means the child is still running.
    for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return exited_ ? status_ : -1;
  }
  std::string all_output() const { return std::string(read_file(out_)) + std::string(read_file(err_)); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The whole text must match, so further output on stdout gives -1 too. auth goes into the pattern
// unescaped and must hold no regex operators.
int banner_port(const std::string& banner, const std::string& auth) {
  std::smatch m;
  std::regex re("QZ-7 Desktop at http://127\\.0\\.0\\.1:([0-9]+)  \\(auth=" + auth + "\\)\n");
  if (!std::regex_match(banner, m, re)) return -1;
  return std::stoi(m[1]);
}

testkit::HttpReply get(int port, const std::string& target, const std::string& headers) {
  HttpClient c(static_cast<uint16_t>(port));
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  return c.read_reply();
}

}  // namespace

TEST(DesktopProgram, BannerAndModesWithTheKeyFromTheEnvironmentNeverShown) {
  // Both blocks use the same output file names, so the first program has to end with its block
  // before the second starts.
  Scratch s("desktop_prog");
  {
    Desktop d(s, {"--port", "0", "--no-browser", "--outdir", s("out")}, {"QZ7_DESKTOP_KEY=env-secret-42"});
    std::string banner = d.banner();
    int port = banner_port(banner, "key");
    ASSERT_GT(port, 0) << banner << d.all_output();
    EXPECT_EQ(get(port, "/api/mode", "").body, "{\"mode\": \"key\"}");
    EXPECT_EQ(get(port, "/api/schema?path=/none", "X-QZ7-Key: \r\n").status, 401);
    // 404 rather than 401 shows that the request got past the key check.
    EXPECT_EQ(get(port, "/api/schema?path=/none", "X-QZ7-Key: env-secret-42\r\n").status, 404);
    EXPECT_EQ(d.all_output().find("env-secret-42"), std::string::npos);
  }
  {
    // --key wins over the environment; an empty --key is dev mode.
    Desktop d(s, {"--port", "0", "--no-browser", "--key", ""}, {"QZ7_DESKTOP_KEY=env-secret-42"});
    int port = banner_port(d.banner(), "dev/none");
    ASSERT_GT(port, 0) << d.all_output();
    EXPECT_EQ(get(port, "/api/mode", "").body, "{\"mode\": \"dev (no auth, loopback only)\"}");
  }
}

TEST(DesktopProgram, PortTakenEndsWithoutBanner) {
  Scratch s("desktop_prog");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system pick a free one, which getsockname reads back for the program
  // to collide with.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  Desktop d(s, {"--port", std::to_string(port), "--no-browser"});
  // The socket stays open until the wait is over, since closing it sooner could free the port for
  // the program.
  int status = d.wait_status();
  ::close(fd);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_EQ(std::string(read_file(s("stdout"))), "");
  EXPECT_NE(std::string(read_file(s("stderr"))).find("error: "), std::string::npos);
}

TEST(DesktopProgram, CommandLine) {
  // Status 2 is a refused command line or key; port 70000 is a number but exceeds 65535 and ends
  // with 1.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out_has, err_has;
    std::string env = "";
  } cases[] = {
      {{"--help"}, 0, "usage: qz7_desktop", ""},
      {{"--port", "abc"}, 2, "", "usage: qz7_desktop"},
      {{"--port"}, 2, "", "usage: qz7_desktop"},
      {{"--bogus"}, 2, "", "usage: qz7_desktop"},
      {{"stray"}, 2, "", "usage: qz7_desktop"},
      {{"--port", "70000", "--no-browser"}, 1, "", "error: "},
      // Keys a browser cannot send are refused before serving.
      {{"--port", "0", "--no-browser", "--key", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"}, 2, "",
       "error: unusable access key (--key): it must be printable ASCII"},
      {{"--port", "0", "--no-browser", "--key", "tab\tkey"}, 2, "", "error: unusable access key (--key)"},
      {{"--port", "0", "--no-browser", "--key", "key "}, 2, "", "error: unusable access key (--key): it must not begin"},
      {{"--port", "0", "--no-browser"}, 2, "", "error: unusable access key (QZ7_DESKTOP_KEY)", "QZ7_DESKTOP_KEY=cl\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.words, " "));
    ProcessOptions o;
    // A command line accepted by mistake would keep serving, so the run needs a time limit.
    o.timeout_seconds = 20;
    if (!c.env.empty()) o.env.push_back(c.env);
    ProcessResult r = run_process(kProgram, c.words, o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    if (c.status == 2 && c.out_has.empty()) {
      EXPECT_EQ(r.out, "");  // no banner: nothing was served
    }
  }
  ProcessResult help = run_process(kProgram, {"--help"});
  EXPECT_NE(help.out.find("require this key on every API call (SME mode)"), std::string::npos);
  EXPECT_NE(help.out.find("where .qz7 files are written (default ~/QZ7)"), std::string::npos);
}
