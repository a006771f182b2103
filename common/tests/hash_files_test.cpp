/*
 * Checks SHA-256, MD5, SHA-1 and HMAC against known digests, then the file helpers built for safe
 * writing, publishing, deleting and appending. The file tests work on real paths and read the disk
 * back afterwards, so they judge what a later reader would find. Failures are checked from two
 * sides: the error that comes out and, where a target already existed, that its old content
 * survived. One test races a rename against a deletion on a second thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "qz7/durable_append.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"

using namespace qz7;

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same three bytes fed in two uneven pieces must give the one-shot digest, so partial input
  // has to be buffered between updates.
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
  // The first three bytes agree, so a comparison that stopped at the shorter length would wrongly
  // call these equal.
  EXPECT_FALSE(equal_consttime("abc", "abcd"));
}

// Updates that straddle block boundaries, and an HMAC key longer than a
// block (hashed first).
TEST(Hash, LongInputsAndKeys) {
  Sha256 h;
  // 999 × 1000 + 1000 gives the standard vector of one million 'a'. Since 999 = 15 × 64 + 39, each
  // update shifts the fill of the 64-byte block by 39 bytes, and the split falls at a different
  // place from call to call.
  const std::string a(999, 'a');
  for (int i = 0; i < 1000; ++i) h.update(a);
  h.update(std::string(1000, 'a'));
  EXPECT_EQ(to_hex(h.digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Files, TempFileIsPrivateAndRemoved) {
  // Declared outside the block so that the path can still be checked once the TempFile is
  // destroyed.
  std::string p;
  {
    TempFile t(".x");
    p = t.path();
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions: owner read and
    // write, nothing for group or others.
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
  // Leaving the scope without commit() removes the temporary and never touches the target.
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
  // A directory exists but cannot be read as a file, so this takes another path than the missing
  // name above.
  EXPECT_THROW(read_file("/tmp"), OSError);
}

// Names that fit the file system but not with the temporary name's 13 added
// bytes: each is still written, and nothing else is left beside it.
TEST(Files, AtomicOutputTakesNamesUpToTheLimit) {
  // With 13 added bytes, 242 is the last length that still fits a 255-byte name (242 + 13 = 255),
  // and 243 is the first that does not.
  for (size_t len : {200u, 242u, 243u, 250u, 255u}) {
    TempFile dir_marker;
    const std::string dir = dir_marker.path() + ".d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The suffix takes 4 of the len bytes: for 200, 196 times 'n' plus ".qz7".
    const std::string target = dir + "/" + std::string(len - 4, 'n') + ".qz7";
    {
      AtomicOutput out(target);
      out.write("body");
      out.commit();
    }
    EXPECT_EQ(read_file(target), "body") << len;
    EXPECT_NE(partial_prefix(target).find(".qz7."), std::string::npos) << len;
    size_t entries = 0;
    // Adds one per regular file; a temporary left beside the target would make it 2.
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << len;
    std::filesystem::remove_all(dir);
  }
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
    // TempFile creates its file, so the case without a target has to remove it first.
    if (c.target_exists) write_file(target.path(), "old");
    else remove_quietly(target.path());
    // Placed in the target's own directory because a rename cannot cross file systems.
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
        // rfind with position 0 is a starts-with test; the rest of the message is left open.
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

// A source is deleted only while it is the file verified; a replacement
// renamed over it at any moment is never what goes, and nothing is left
// behind under the hidden name.
TEST(Files, RemoveIfUnchangedNeverDeletesAReplacement) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::string dir = temp_dir() + "/qz7_rm_" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/source", fresh = dir + "/fresh";
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().rfind(".qz7-deleting.", 0) == 0;
    return n;
  };
  // Unchanged, replaced before the call, written to, gone.
  enum Change { none, replaced, written, gone };
  for (Change c : {none, replaced, written, gone}) {
    write_file(path, "verified");
    // Taken after the write and before the change, as the identity that the deletion must find
    // again.
    const FileIdentity verified = *identity_of(path);
    if (c == replaced) {
      // The rename puts a different file under the same name, so a check by path alone would miss
      // it.
      write_file(fresh, "replacement");
      std::filesystem::rename(fresh, path);
    } else if (c == written) {
      // Appending keeps the same file and grows it from 8 to 17 bytes, so the identity must cover
      // more than which file it is.
      FILE* f = std::fopen(path.c_str(), "ab");
      std::fputs(" and more", f);
      std::fclose(f);
    } else if (c == gone) {
      remove_quietly(path);
    }
    // A file already gone gives false, not an exception.
    EXPECT_EQ(remove_if_unchanged(path, verified), c == none) << int(c);
    EXPECT_EQ(path_exists(path), c == replaced || c == written) << int(c);
    if (c == replaced) {
      EXPECT_EQ(read_file(path), "replacement");
    } else if (c == written) {
      EXPECT_EQ(read_file(path), "verified and more");
    }
    remove_quietly(path);
  }
  // Replacements racing the deletion: whichever wins, the replacement is
  // what the path holds afterwards.
  int deleted = 0;
  for (int trial = 0; trial < 300; ++trial) {
    write_file(path, "verified");
    const FileIdentity verified = *identity_of(path);
    write_file(fresh, "replacement");
    // Either side starts up to 25 us after the other.
    const auto lag = std::chrono::nanoseconds((trial / 2) * 170);
    // Spins on the clock because a sleep could overshoot delays this short by far.
    auto wait = [](std::chrono::nanoseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    // The two flags line both threads up first, so the cost of starting a thread does not swamp
    // the lag.
    std::atomic<bool> ready{false}, go{false};
    std::thread other([&] {
      ready = true;
      while (!go) {
      }
      if (trial % 2) wait(lag);
      std::filesystem::rename(fresh, path);
    });
    while (!ready) {
    }
    go = true;
    if (trial % 2 == 0) wait(lag);
    deleted += remove_if_unchanged(path, verified);
    // Must come before the checks: after the join the rename has happened, whether the deletion
    // came before or after it.
    other.join();
    ASSERT_TRUE(path_exists(path)) << "trial " << trial << ": the replacement was deleted";
    ASSERT_EQ(read_file(path), "replacement") << trial;
  }
  // Printed and not asserted, since the count depends on scheduling.
  std::printf("%d of 300 verified sources deleted before their replacement landed\n", deleted);
  EXPECT_EQ(leftovers(), 0);
  std::filesystem::remove_all(dir);
}

TEST(Files, DurableAppendCutsBackATornTailAndNeverLeavesPartOfAFailedAppend) {
  struct StepFailed {
    AppendStep step;
    int err;
  };
  // The callback receives just the step, so errno must still hold the failing call's error when it
  // runs.
  auto fail = [](AppendStep step) { throw StepFailed{step, errno}; };
  TempFile file("", "qz7_append_");
  remove_quietly(file.path());
  append_durable(file.path(), "a\n", {}, fail);  // created
  EXPECT_EQ(read_file(file.path()), "a\n");
  write_file(file.path(), "a\nhalf a li");
  AppendOptions cut;
  // "a\n" is 2 bytes long, so the cut keeps that line and drops "half a li" before "b\n" is added.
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
  // The first path fails at open because its directory is missing; /dev/full opens normally and
  // then refuses the write with ENOSPC.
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
