#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qz7/durable_append.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"

using namespace qz7;

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.digest(), sha256("abc"));
  EXPECT_EQ(to_hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(equal_consttime("abc", "abc"));
  EXPECT_FALSE(equal_consttime("abc", "abd"));
  EXPECT_FALSE(equal_consttime("abc", "abcd"));
}

// Updates that straddle block boundaries, and an HMAC key longer than a
// block (hashed first).
TEST(Hash, LongInputsAndKeys) {
  Sha256 h;
  const std::string a(999, 'a');
  for (int i = 0; i < 1000; ++i) h.update(a);
  h.update(std::string(1000, 'a'));
  EXPECT_EQ(to_hex(h.digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Files, TempFileIsPrivateAndRemoved) {
  std::string p;
  {
    TempFile t(".x");
    p = t.path();
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(p.substr(p.size() - 2), ".x");
  }
  EXPECT_FALSE(path_exists(p));
}

TEST(Files, AtomicOutputLeavesOldFileUntilCommit) {
  TempFile target;
  write_file(target.path(), "old");
  std::string tmp;
  {
    AtomicOutput out(target.path());
    out.write("new");
    tmp = out.temp_path();
    EXPECT_TRUE(path_exists(tmp));
  }
  EXPECT_FALSE(path_exists(tmp));
  EXPECT_EQ(read_file(target.path()), "old");
  {
    AtomicOutput out(target.path());
    out.write("new");
    out.commit();
  }
  EXPECT_EQ(read_file(target.path()), "new");
  EXPECT_EQ(read_head(target.path(), 2), "ne");
  EXPECT_THROW(read_file("/nonexistent/x"), FileNotFoundError);
  EXPECT_THROW(read_file("/tmp"), OSError);
}

// A durable commit publishes like a plain one; syncing something that is not
// there fails instead of passing for done.
TEST(Files, DurablePublishSyncsOrFails) {
  TempFile target;
  {
    AtomicOutput out(target.path());
    out.write("kept");
    out.commit(AtomicOutput::Sync::durable);
  }
  EXPECT_EQ(read_file(target.path()), "kept");
  EXPECT_NO_THROW(make_durable(target.path()));
  EXPECT_THROW(sync_file("/nonexistent/x"), FileNotFoundError);
  EXPECT_THROW(sync_dir("/nonexistent"), FileNotFoundError);
}

TEST(Files, PublishDurableRenamesIntoPlaceOrLeavesBothAlone) {
  struct Case {
    bool target_exists;
    bool replace;
    bool published;
  } cases[] = {
      {false, true, true},
      {true, true, true},
      {false, false, true},
      {true, false, false},  // never replaces, the new file stays where it was
  };
  for (const Case& c : cases) {
    TempFile target("", "qz7_pub_");
    if (c.target_exists) write_file(target.path(), "old");
    else remove_quietly(target.path());
    TempFile temp = TempFile::in_dir(dirname_of(target.path()), ".qz7_pub_", ".part");
    write_file(temp.path(), "new");
    PublishOptions o;
    o.replace = c.replace;
    o.failure = "cannot publish the test file";
    if (c.published) {
      publish_durable(temp.path(), target.path(), o);
      EXPECT_EQ(read_file(target.path()), "new");
      EXPECT_FALSE(path_exists(temp.path()));
    } else {
      try {
        publish_durable(temp.path(), target.path(), o);
        ADD_FAILURE() << "replaced an existing file";
      } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot publish the test file: ", 0), 0u) << e.what();
      }
      EXPECT_EQ(read_file(target.path()), "old");
      EXPECT_EQ(read_file(temp.path()), "new");
    }
  }
  // A temporary file that is not there: nothing is renamed.
  TempFile target("", "qz7_pub_");
  write_file(target.path(), "old");
  EXPECT_THROW(publish_durable(target.path() + ".missing", target.path()), FileNotFoundError);
  EXPECT_EQ(read_file(target.path()), "old");
}

TEST(Files, DurableAppendCutsBackATornTailAndNeverLeavesPartOfAFailedAppend) {
  struct StepFailed {
    AppendStep step;
    int err;
  };
  auto fail = [](AppendStep step) { throw StepFailed{step, errno}; };
  TempFile file("", "qz7_append_");
  remove_quietly(file.path());
  append_durable(file.path(), "a\n", {}, fail);  // created
  EXPECT_EQ(read_file(file.path()), "a\n");
  write_file(file.path(), "a\nhalf a li");
  AppendOptions cut;
  cut.cut_to = 2;
  append_durable(file.path(), "b\n", cut, fail);
  EXPECT_EQ(read_file(file.path()), "a\nb\n");

  struct Case {
    std::string path;
    AppendStep step;
    int err;
  } cases[] = {
      {"/nonexistent/ledger", AppendStep::open, ENOENT},
      {"/dev/full", AppendStep::write, ENOSPC},
  };
  for (const Case& c : cases) {
    try {
      append_durable(c.path, "line\n", {}, fail);
      ADD_FAILURE() << c.path;
    } catch (const StepFailed& f) {
      EXPECT_EQ(f.step, c.step) << c.path;
      EXPECT_EQ(f.err, c.err) << c.path;
    }
  }
}
