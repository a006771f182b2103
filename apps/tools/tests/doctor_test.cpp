// The savings scanner: which files, which bytes, the measurement with its
// temporary files, the console table, and the HTML page in a real browser.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"
#include "qz7/tools/doctor.hpp"

namespace fs = std::filesystem;

namespace {

using qz7::testkit::log_text;
using qz7::testkit::with_timeout;

// Checks the scan from its parts up to the finished program. Candidate listing, sampling and
// measuring are called directly, while the exit status, the console table and the HTML page are
// judged by running qz7_doctor as a child process. Tests build their inputs in Scratch directories
// of their own, and the measuring test also moves TMPDIR to a private directory so that leftovers
// can be counted. The report test writes its page and screenshot to a directory beside the
// binaries and reads the page back both as text and through Chromium.
const std::string kBin = QZ7_BIN_DIR;

// Runs with TMPDIR pointing at a private directory.
class PrivateTmp {
 public:
  PrivateTmp() : dir_("doctor_tmp") {
    // The value is copied before setenv runs, because the pointer from getenv need not stay valid
    // once the variable changes.
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.dir.c_str(), 1);
  }
  // The body runs before the members are destroyed, so TMPDIR stops naming the directory before
  // dir_ goes away.
  ~PrivateTmp() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // Counts the top level only: a leftover subdirectory is one entry, whatever it holds.
  size_t entries() const { return std::distance(fs::directory_iterator(dir_.dir), fs::directory_iterator()); }
  const fs::path& dir() const { return dir_.dir; }

 private:
  qz7::testkit::Scratch dir_;
  // Empty when TMPDIR was unset, which the destructor must tell apart from a variable set to an
  // empty string.
  std::optional<std::string> old_;
};

}  // namespace

TEST(DoctorCandidates, SkipsLimitsAndOrders) {
  qz7::testkit::Scratch d("doctor");
  fs::create_directories(d.dir / "sub");
  // The name .gz has a leading dot and no extension, so it stays a candidate, while archive.tar.gz
  // is dropped for its last extension.
  for (const char* n : {"archive.tar.gz", "photo.JPG", "old.qz7", "font.woff2", ".gz", "noext", "z.log", "sub/a.log",
                        "trail."})
    qz7::write_file(d(n), "data\n");
  // z.log shows that .log itself is accepted, so the empty file and the pipe below can only be
  // left out for their size and their type.
  qz7::write_file(d("empty.log"), "");
  ::mkfifo(d("pipe.log").c_str(), 0600);
  const std::string r = d.dir.string();
  // A directory's own files come before those of its subdirectories: in a plain sort of the paths
  // sub/a.log would stand before trail. and z.log.
  EXPECT_EQ(qz7::tools::doctor_candidates(r, 200),
            (std::vector<std::string>{r + "/.gz", r + "/noext", r + "/trail.", r + "/z.log", r + "/sub/a.log"}));
  EXPECT_EQ(qz7::tools::doctor_candidates(r, 1), (std::vector<std::string>{r + "/.gz"}));
  // A limit below one still lets one file through, so 0 and -3 give the same count as 1.
  EXPECT_EQ(qz7::tools::doctor_candidates(r, 0).size(), 1u);
  EXPECT_EQ(qz7::tools::doctor_candidates(r, -3).size(), 1u);
  EXPECT_TRUE(qz7::tools::doctor_candidates(d("missing"), 5).empty());
}

TEST(DoctorSample, CutsAfterTheLastLineFeedOnlyWhenTheFileIsLonger) {
  qz7::testkit::Scratch d("doctor");
  // All three files are 8 bytes long, which is why one size check serves every case below.
  qz7::write_file(d("lines"), "ab\ncd\nef");
  qz7::write_file(d("flat"), "abcdefgh");
  qz7::write_file(d("first"), "\nabcdefg");
  struct Case {
    const char* file;
    int64_t n;
    std::string data;
  };
  // With 7 bytes of "lines" the read ends in "ab\ncd\ne"; the last line feed is at offset 5, so 6
  // bytes stay. Limits of 100 and -1 take the whole file, unfinished last line included. "flat"
  // has no line feed to cut at, and in "first" the only one is at offset 0, so both keep the full
  // read instead of shrinking to next to nothing.
  for (const Case& c : {Case{"lines", 7, "ab\ncd\n"}, Case{"lines", 100, "ab\ncd\nef"}, Case{"lines", -1, "ab\ncd\nef"},
                        Case{"lines", 0, ""}, Case{"flat", 5, "abcde"}, Case{"first", 4, "\nabc"}}) {
    auto [data, size] = qz7::tools::take_sample(d(c.file), c.n);
    EXPECT_EQ(data, c.data) << c.file << " " << c.n;
    // The second value is the size of the whole file, not of the sample.
    EXPECT_EQ(size, 8u);
  }
}

TEST(DoctorMeasure, RatiosAgreeWithFullCompressionAndNoTemporaryFileSurvives) {
  qz7::testkit::Scratch d("doctor"), o("doctor_full");
  PrivateTmp tmp;
  const std::string small = log_text(3000, 1), big = log_text(25000, 2);
  qz7::write_file(d("small.log"), small);
  qz7::write_file(d("big.log"), big);

  // A file shorter than the sample is measured whole: its ratio is the full
  // compression's own.
  auto m = qz7::tools::measure(d("small.log"), 1);
  // Checked while m is still in use, so the clean-up has to belong to the call and not to the
  // lifetime of its result.
  EXPECT_EQ(tmp.entries(), 0u);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so an object that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "size", "sample", "out", "ratio", "codec", "raw_fallback"}));
  EXPECT_EQ(m["sample"], small.size());
  // The reference ratio uses the domain and delimiter that auto_select picks for the same file;
  // the comma only fills in when no delimiter was chosen.
  auto choice = qz7::auto_select(d("small.log"));
  qz7::CompressOptions co;
  co.delimiter = choice.delimiter.value_or(",");
  const double full_small =
      double(small.size()) / double(qz7::compress(choice.domain, d("small.log"), o("s"), co).container_size);
  EXPECT_DOUBLE_EQ(m["ratio"].get<double>(), full_small);

  // A longer file: a 1 MiB leading sample of a uniform log predicts the
  // whole file's ratio closely.
  m = qz7::tools::measure(d("big.log"), 1);
  EXPECT_EQ(tmp.entries(), 0u);
  ASSERT_GT(big.size(), 1048576u);
  EXPECT_LE(m["sample"].get<uint64_t>(), 1048576u);
  // The sample is a prefix of the file, so its length less one is the offset of its last byte,
  // which must end a line.
  EXPECT_EQ(big[m["sample"].get<size_t>() - 1], '\n');
  choice = qz7::auto_select(d("big.log"));
  co.delimiter = choice.delimiter.value_or(",");
  const double full_big =
      double(big.size()) / double(qz7::compress(choice.domain, d("big.log"), o("b"), co).container_size);
  // The quotient may be off by 0.15: with a full ratio of 10, sampled ratios from 8.5 to 11.5
  // pass.
  EXPECT_NEAR(m["ratio"].get<double>() / full_big, 1.0, 0.15) << m.dump() << " full " << full_big;

  // While a measurement runs, nothing it makes in the temporary directory
  // is open to anyone but its owner.
  int fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The watch is in place before the measurement starts, so the kernel queues early creations even
  // if the thread has not begun to read.
  ASSERT_GE(inotify_add_watch(fd, tmp.dir().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  // Filled by the watcher thread alone and read here only after join, so it needs no lock.
  std::vector<unsigned> modes;
  bool stop = false;
  std::thread watcher([&] {
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[8192];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      // One read can return several records of different lengths; each is a fixed header followed
      // by ev->len bytes of padded name, and the step at the end of the loop must add both.
      for (char* at = buf; n > 0 && at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        struct stat st {};
        // A file that is already gone when stat runs leaves no mode, so modes holds only what was
        // caught in time.
        if (ev->len && ::stat((tmp.dir() / ev->name).c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
        at += sizeof(inotify_event) + ev->len;
      }
    }
  });
  qz7::tools::measure(d("big.log"), 1);
  stop = true;
  watcher.join();
  close(fd);
  // Without this the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(modes.empty());
  // The mask 077 keeps the bits of group and others: 0600 gives 0 and passes, 0644 gives 044 and
  // fails.
  for (unsigned m : modes) EXPECT_EQ(m & 077, 0u) << std::oct << m;
  EXPECT_EQ(tmp.entries(), 0u);

  // A vanished file fails the call, and still leaves nothing behind.
  EXPECT_THROW(qz7::tools::measure(d("gone.log"), 1), std::exception);
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST(DoctorProgram, EmptyTreeTableAndCommandLine) {
  qz7::testkit::Scratch d("doctor");
  // A missing directory counts as an empty tree: the scan ends with 0 and prints its totals
  // without rows.
  auto r = qz7::run_process(kBin + "/qz7_doctor", {"scan", d("missing"), "--rate-storage", "1", "--report", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string header =
      "file                                                     size     codec sample ratio  note\n";
  EXPECT_EQ(header.size(), 91u);
  EXPECT_EQ(r.out, header +
                       "\nscanned 0 file(s), 0.000 GB in 0s (sample=8 MB/file -- ratios measured, totals "
                       "extrapolated)\nprojected after QZ-7: 0.000 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption)\n");

  // The name has 64 characters, more than the 50 the table shows, so the row must hold exactly 50
  // of them and then a blank.
  const std::string long_name = std::string(60, 'n') + ".log";
  qz7::write_file(d(long_name), log_text(500, 5));
  r = qz7::run_process(kBin + "/qz7_doctor", {"scan", d.dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::regex row("\n" + std::string(50, 'n') + " +[0-9,]+ +log +[0-9]+\\.[0-9]{2}x  measured\n");
  EXPECT_TRUE(std::regex_search(r.out, row)) << r.out;
  // The header, with its line feed, is the first line of the output, so its length is the offset
  // where the first row begins.
  const auto line = r.out.substr(header.size(), r.out.find('\n', header.size()) - header.size());
  EXPECT_EQ(line.size(), 94u) << line;  // "measured" in columns 87 to 94
  // Offsets 50 to 60 are a separating blank and a size right-aligned in ten columns: 34,022 takes
  // 6, which leaves 4 blanks. The figure depends on the exact length of log_text(500, 5).
  EXPECT_EQ(line.substr(50, 11), " " + std::string(10 - 6, ' ') + "34,022") << line;  // size ends in column 61

  // Mistakes in the command line end with 2, apart from the 1 of a scan with failed rows. The
  // fraction in --sample-mb is refused too.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"audit", "x"}, {"scan"}, {"scan", "x", "--sample-mb", "1.5"},
        {"scan", "x", "--rate-storage", "cheap"}, {"scan", "x", "--bogus"}})
    EXPECT_EQ(qz7::run_process(kBin + "/qz7_doctor", words).status, 2);
  EXPECT_EQ(qz7::run_process(kBin + "/qz7_doctor", {"scan", "--help"}).status, 0);
}

// A file that cannot be read is a failed row, told on standard error; the
// other files are measured, the table and totals printed, and the program
// ends with 1. (As root, the scan runs as an account without privileges,
// for which mode 000 really means unreadable.)
TEST(DoctorProgram, AnUnreadableFileIsAFailedRowAndTheScanGoesOn) {
  qz7::testkit::Scratch d("doctor");
  qz7::write_file(d("a.log"), log_text(300, 1));
  qz7::write_file(d("b.log"), log_text(300, 2));
  qz7::write_file(d("c.log"), log_text(300, 3));
  ::chmod(d("b.log").c_str(), 0);
  std::vector<std::string> words{kBin + "/qz7_doctor", "scan", d.dir.string()};
  if (::geteuid() == 0) {
    // As owner, the account can use the owner permissions of the directory, a.log and c.log, while
    // mode 000 shuts even the owner out of b.log.
    for (const auto& e : fs::recursive_directory_iterator(d.dir)) ::lchown(e.path().c_str(), 65534, 65534);
    ::lchown(d.dir.c_str(), 65534, 65534);
    // setpriv goes in front, so it becomes the program that is run and the scanner with its words
    // becomes its arguments.
    words.insert(words.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto r = qz7::run_process(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("error: cannot read " + d("b.log") + ": "), std::string::npos) << r.err;
  // The size is still shown because it can be had without opening the file; codec and ratio are
  // dashes.
  std::regex failed("\nb\\.log +[0-9,]+ +- +-  OSError\n");
  EXPECT_TRUE(std::regex_search(r.out, failed)) << r.out;
  // Seven line feeds: the header, three rows, the blank line, and the two lines of totals.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 3 + 1 + 2) << r.out;
  EXPECT_NE(r.out.find("\nscanned 3 file(s), "), std::string::npos);
}

TEST(DoctorReport, HostileNamesAreTextInTheBrowser) {
  qz7::testkit::Scratch d("doctor");
  // The name also holds a ready-made &amp;, which has to become &amp;amp; in the page; left alone,
  // it would show as a bare ampersand.
  const std::string hostile = "<img src=x onerror=document.title='owned'>&amp;<b>bold.log";
  qz7::write_file(d(hostile), log_text(400, 6));
  qz7::write_file(d("plain.log"), log_text(400, 7));
  const std::string artefacts = std::string(QZ7_BIN_DIR) + "/../test-artefacts";
  fs::create_directories(artefacts);
  const std::string page = artefacts + "/doctor_report.html";
  auto r = qz7::run_process(kBin + "/qz7_doctor", {"scan", d.dir.string(), "--report", page});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("report written: " + page + "\n"), std::string::npos);

  const std::string html = qz7::read_file(page);
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 11);
  EXPECT_NE(html.find("<tr><td>&lt;img src=x onerror=document.title=&#39;owned&#39;&gt;&amp;amp;&lt;b&gt;bold.log</td>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>bold"), std::string::npos);

  const char* chromium = nullptr;
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(c)) chromium = c;
  // The checks of the page's text have already run by now; only the browser part is left out.
  if (!chromium) GTEST_SKIP() << "no chromium to render the page";
  qz7::testkit::Scratch profile("doctor_chromium");
  // The virtual time budget gives the page 2000 ms of its own clock before the dump, time in which
  // an onerror handler could still change the title.
  const std::vector<std::string> common = {"--headless",  "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--user-data-dir=" + profile.dir.string(), "--virtual-time-budget=2000"};
  auto dom_words = common;
  dom_words.push_back("--dump-dom");
  dom_words.push_back("file://" + fs::absolute(page).string());
  auto dom = qz7::run_process(chromium, dom_words, with_timeout(60));
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The browser shows the name as text: no element came from it, the title
  // was not changed by a handler, and the text nodes hold the name itself.
  EXPECT_EQ(dom.out.find("<img"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<title>QZ-7 savings scan</title>"), std::string::npos);
  // The browser writes text nodes with &, < and > escaped but quotes plain, so the page's &#39;
  // comes back as an apostrophe.
  EXPECT_NE(dom.out.find("&lt;img src=x onerror=document.title='owned'&gt;&amp;amp;&lt;b&gt;bold.log"),
            std::string::npos)
      << dom.out;

  const std::string shot = artefacts + "/doctor_report.png";
  // The directory outlives a run, so an old picture would satisfy the existence check below.
  fs::remove(shot);
  auto shot_words = common;
  shot_words.push_back("--screenshot=" + shot);
  shot_words.push_back("--window-size=1100,700");
  shot_words.push_back("file://" + fs::absolute(page).string());
  auto s = qz7::run_process(chromium, shot_words, with_timeout(60));
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_TRUE(fs::exists(shot));
  // These eight bytes are the PNG signature.
  EXPECT_EQ(qz7::read_head(shot, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(fs::file_size(shot), 5000u);
}
