/*
 * Compresses a source tree into a mirrored tree of containers, several files at a time.
 * migrate_main lists the files, makes one MigrateJob for each and takes one record per job from a
 * Pool, then prints a summary and can write a manifest. encode_one does the work for both kinds of
 * pool: ThreadPool runs it in this process, and ProcessPool sends jobs to child processes that run
 * migrate_worker. Each job yields exactly one record, whether it succeeds, fails, times out or
 * loses its worker. Both pools keep a reference to the job list, which must neither change nor go
 * away while tasks can still use it.
 */
#include "qz7/json.hpp"
#include "qz7/tools/migrate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "qz7/argparse.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/output_checks.hpp"
#include "qz7/plugin.hpp"
#include "qz7/tools/dirtools.hpp"

extern char** environ;

namespace qz7::tools {

namespace {

double now_s() { return wall_seconds(); }

bool ends_with_text(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A worker that was killed or given up may leave the core's partial output
// (".<name>.XXXXXX.part" beside the container); it is never a result.
void remove_partial_outputs(const std::string& dst) {
  // An empty directory part means the current directory, which opendir needs spelled as ".".
  const std::string dir = dirname_of(dst);
  const std::string prefix = partial_prefix(dst);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    // The length must match exactly: the prefix, six random characters and the five of ".part". A
    // longer name that merely starts the same way is left alone.
    if (n.size() == prefix.size() + 6 + 5 && n.compare(0, prefix.size(), prefix) == 0 && ends_with_text(n, ".part"))
      remove_quietly(join_path(dir, n));
  }
}

// The record for a job that encode_one could not report on itself. It has no "sec" or "dst", so
// readers of records must not count on those.
Json driver_failure(const std::string& src, const std::string& err) {
  Json r = Json::object();
  r["src"] = src;
  r["ok"] = false;
  r["err"] = err;
  return r;
}

// Paths go to a worker as hexadecimal bytes (to_hex): a name that is not
// UTF-8 would otherwise reach it with U+FFFD in place of its bytes, naming
// another file.
std::string path_from_hex(const std::string& h) {
  // Lower-case digits only, matching what the worker expects from to_hex. "2f" gives 2 * 16 + 15 =
  // 47, the slash.
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw ValueError("bad path in job: not hexadecimal");
  };
  if (h.size() % 2) throw ValueError("bad path in job: odd length");
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(nibble(h[i]) * 16 + nibble(h[i + 1]));
  return out;
}

// The keys must agree with those migrate_worker reads. Codec and optimize travel as plain text.
Json job_json(const MigrateJob& j) {
  return Json{{"src", to_hex(j.src)}, {"dst", to_hex(j.dst)}, {"codec", j.codec}, {"optimize", j.optimize},
              {"root", to_hex(j.root)}};
}

std::string dump_line(const Json& j) {
  // Without indentation the JSON holds no raw line feed, since those inside strings are escaped,
  // so one line is one message for both readers. The replace handler puts U+FFFD for bytes that
  // are not UTF-8, where the default would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// ---- pools ------------------------------------------------------------------

struct Finished {
  // The job's position in the job list; records arrive in completion order, not in this order.
  size_t index;
  Json record;
};

// Hands back one finished record at a time, in completion order.
class Pool {
 public:
  virtual ~Pool() = default;
  // Blocks until a record is ready. migrate_main calls it once per job and then calls leave().
  virtual Finished next() = 0;
  // Waits for the workers to end; false when a worker was given up and
  // may still be running.
  virtual bool leave() = 0;
};

// Each file is one whole task on the process's executor, so the files at
// once are its threads and a file's compress uses the pool beside them.
class ThreadPool : public Pool {
 public:
  ThreadPool(const std::vector<MigrateJob>& jobs, int workers, double timeout)
      : st_(std::make_shared<State>(jobs, timeout)) {
    std::lock_guard<std::mutex> lock(st_->mu);
    // start_one does nothing once each file has a task, so more workers than files is harmless.
    for (int i = 0; i < workers; ++i) start_one(st_);
  }
  ~ThreadPool() override {
    // Files still running use the jobs' list: those not given up are
    // waited for (leave() has waited for them already).
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [this] { return st_->live == st_->stuck; });
  }

  // Finished records are handed out before deadlines are looked at, so a file that ended in time
  // is not reported as timed out because the driver was slow to ask.
  Finished next() override {
    State& st = *st_;
    std::unique_lock<std::mutex> lock(st.mu);
    for (;;) {
      if (!st.done.empty()) {
        Finished f = std::move(st.done.front());
        st.done.pop_front();
        return f;
      }
      // The earliest deadline among running files.
      double earliest = -1;
      size_t which = 0;
      for (size_t i = 0; i < st.jobs.size(); ++i)
        if (st.state[i] == State::Running && (earliest < 0 || st.start[i] + st.timeout < earliest))
          earliest = st.start[i] + st.timeout, which = i;
      // The time-out record is returned at once. run_one later sees Abandoned and drops its own
      // record, which keeps one record per file.
      if (earliest >= 0 && now_s() >= earliest) {
        // The task cannot be stopped: it is given up, a new one takes its
        // place so the remaining files still run.
        st.state[which] = State::Abandoned;
        st.abandoned.push_back(which);
        ++st.stuck;
        start_one(st_);
        return {which, driver_failure(st.jobs[which].src, "timeout >" + general_format(st.timeout) + "s")};
      }
      if (earliest >= 0) {
        // The extra millisecond makes the wait end just after the deadline instead of just before
        // it. Any wake-up, early or late, goes round the loop and looks again.
        st.cv.wait_for(lock, std::chrono::duration<double>(earliest - now_s() + 0.001));
      } else {
        // Nothing is running yet, so there is no deadline to wait for. run_one notifies when it
        // starts a file, and the loop then works one out.
        st.cv.wait(lock);
      }
    }
  }

  // Waits until the tasks still alive are exactly the ones given up, then clears the partial
  // outputs of the abandoned files. A given-up task that has ended meanwhile no longer counts as
  // stuck, so the result can be true even after a time-out.
  bool leave() override {
    State& st = *st_;
    std::unique_lock<std::mutex> lock(st.mu);
    st.cv.wait(lock, [&] { return st.live == st.stuck; });
    for (size_t i : st.abandoned) remove_partial_outputs(st.jobs[i].dst);
    return st.stuck == 0;
  }

 private:
  // Shared with the tasks: one given up may outlive the pool.
  struct State {
    enum Step { Queued, Running, Done, Abandoned };
    State(const std::vector<MigrateJob>& j, double t) : jobs(j), timeout(t), start(j.size(), 0.0), state(j.size(), Queued) {}
    // A reference, not a copy: a task given up may still read its job. migrate_main therefore ends
    // the process without unwinding when leave() returns false.
    const std::vector<MigrateJob>& jobs;
    const double timeout;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> start;
    // A file goes from Queued to Running and then to Done or Abandoned. Changes are made under mu,
    // and next() and run_one rely on that to agree on who reports the file.
    std::vector<Step> state;
    std::deque<Finished> done;
    std::vector<size_t> abandoned;
    size_t next = 0;
    size_t queued = 0;  // tasks not yet started, each with a file to take
    size_t live = 0;    // tasks queued or running
    size_t stuck = 0;  // of those, given up and still running
  };

  // Called locked: queues a task that takes the next file when it starts
  // (its time runs from then), and one more after it.
  static void start_one(const std::shared_ptr<State>& st) {
    // Queued tasks have not picked a file yet but each will take one, so they count as used. With
    // 3 files and 5 workers the fourth call finds 0 + 3 >= 3 and stops.
    if (st->next + st->queued >= st->jobs.size()) return;
    ++st->queued;
    ++st->live;
    // The lambda holds its own shared_ptr, so the state outlives the pool for as long as a task
    // needs it.
    Executor::shared().post_outer([st] { run_one(st); });
  }

  static void run_one(const std::shared_ptr<State>& sp) {
    State& st = *sp;
    size_t i;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      --st.queued;
      // The file is chosen when the task starts, not when it is queued, so time spent waiting for
      // an executor thread does not count against its time-out.
      i = st.next++;
      st.state[i] = State::Running;
      st.start[i] = now_s();
    }
    // Wakes next(), which may be waiting without a deadline or with a later one.
    st.cv.notify_all();
    // Runs without the lock, so files are encoded side by side. encode_one turns exceptions into
    // failure records, so the counters below are still brought up to date after a failed file.
    Json rec = encode_one(st.jobs[i]);
    {
      std::lock_guard<std::mutex> lock(st.mu);
      --st.live;
      if (st.state[i] == State::Abandoned) {
        --st.stuck;  // its replacement carries on
      } else {
        st.state[i] = State::Done;
        st.done.push_back({i, std::move(rec)});
        start_one(sp);
      }
    }
    st.cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

// Descriptors of the driver are kept above the standard ones so that the
// worker's dup2 onto 0 and 3 always clears close-on-exec.
int high_fd(int fd) {
  // Takes over fd: the copy is numbered 10 or higher and the old descriptor is closed.
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (h < 0) throw OSError(std::string("fcntl: ") + std::strerror(errno));
  ::close(fd);
  return h;
}

// Runs each file in a child process, one job at a time per child. Unlike a thread, a child that
// overruns can be killed, so a time-out really ends its work. next() does everything on the
// calling thread: it hands out jobs, polls the outputs and replaces children that die or are
// killed.
class ProcessPool : public Pool {
 public:
  ProcessPool(const std::vector<MigrateJob>& jobs, int workers, double timeout)
      : jobs_(jobs), timeout_(timeout), exe_(join_path(install_dir(), "qz7_migrate")) {
    if (!is_regular_file(exe_)) throw FileNotFoundError("worker program not found: " + exe_);
    // Writing to a worker that has died would otherwise kill the driver by SIGPIPE; ignored, it
    // becomes a write error that feed() can handle. The destructor puts the old action back.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
    for (int i = 0; i < workers; ++i) workers_.push_back(spawn());
  }
  ~ProcessPool() override {
    // After leave() the list is empty. Workers are left here only when the run is given up, for
    // example by an exception, and are then killed.
    for (auto& w : workers_) stop(w, true);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }

  Finished next() override {
    for (;;) {
      if (!ready_.empty()) {
        Finished f = std::move(ready_.front());
        ready_.pop_front();
        return f;
      }
      feed();
      std::vector<pollfd> fds;
      std::vector<size_t> who;
      double earliest = -1;
      for (size_t k = 0; k < workers_.size(); ++k) {
        Worker& w = workers_[k];
        // Idle workers are not polled. One that dies while idle is noticed after its next job,
        // when its output reports the end.
        if (w.job < 0) continue;
        fds.push_back({w.out, POLLIN, 0});
        who.push_back(k);
        if (earliest < 0 || w.started + timeout_ < earliest) earliest = w.started + timeout_;
      }
      // Nothing is ready and nothing is running, so polling would wait forever. This happens when
      // next() is called more often than there are jobs.
      if (fds.empty()) throw RuntimeError("process pool has no running task");
      int wait_ms = -1;
      // The cast drops the fraction, so 1 ms is added to avoid waking just short of the deadline:
      // 0.5 ms left becomes a wait of 1. The cap of one hour keeps a huge time-out within an int;
      // the loop simply polls again.
      if (earliest >= 0) wait_ms = static_cast<int>(std::clamp((earliest - now_s()) * 1000.0 + 1, 0.0, 3.6e6));
      int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (n < 0 && errno != EINTR) throw OSError(std::string("poll: ") + std::strerror(errno));
      // On an interrupted poll the revents fields mean nothing, so they are read only when n is
      // positive. drain may replace a worker in place, which keeps the indices in who valid.
      for (size_t f = 0; n > 0 && f < fds.size(); ++f)
        if (fds[f].revents) drain(workers_[who[f]]);
      // Taken after draining: a worker whose record was just read has job -1 and escapes the
      // time-out.
      const double t = now_s();
      for (auto& w : workers_) {
        if (w.job >= 0 && t >= w.started + timeout_) {
          // Saved first, because stop() resets the job. stop() also waits for the process to end,
          // so nothing can write a partial output after the cleanup.
          const size_t i = static_cast<size_t>(w.job);
          stop(w, true);
          remove_partial_outputs(jobs_[i].dst);
          ready_.push_back({i, driver_failure(jobs_[i].src, "timeout >" + general_format(timeout_) + "s")});
          w = spawn();
        }
      }
    }
  }

  // Each worker sees the end of its input, leaves its loop and is waited for. None can remain, so
  // the answer is always true.
  bool leave() override {
    for (auto& w : workers_) stop(w, false);
    workers_.clear();
    return true;
  }

 private:
  struct Worker {
    pid_t pid = -1;
    int in = -1, out = -1;
    // Index of the job in hand, or -1 when idle. started has meaning only while a job is set.
    long job = -1;
    double started = 0;
    std::string buf;
  };

  // Starts a child that reads jobs on descriptor 0 and writes records on descriptor 3, so text
  // printed on standard output cannot mix with the records. The driver closes its copies of the
  // child's ends; with the write end still open here, the end of a dead child's output would never
  // show.
  Worker spawn() {
    int jp[2], rp[2];
    // Close-on-exec keeps later workers from inheriting the pipes of earlier ones. An inherited
    // write end would hold a worker's input open after stop() closed it, and the wait would not
    // end.
    if (::pipe2(jp, O_CLOEXEC) != 0 || ::pipe2(rp, O_CLOEXEC) != 0)
      throw OSError(std::string("pipe: ") + std::strerror(errno));
    for (int* fd : {&jp[0], &jp[1], &rp[0], &rp[1]}) *fd = high_fd(*fd);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, jp[0], 0);
    posix_spawn_file_actions_adddup2(&fa, rp[1], 3);
    std::string a0 = exe_, a1 = kWorkerWord;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    // Sends out the driver's buffered text before the child can write to the same standard output.
    std::cout.flush();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(jp[0]);
    ::close(rp[1]);
    if (rc != 0) {
      ::close(jp[1]);
      ::close(rp[0]);
      // posix_spawn returns the error number instead of setting errno, hence rc here.
      throw OSError("cannot start worker " + exe_ + ": " + std::strerror(rc));
    }
    Worker w;
    w.pid = pid;
    w.in = jp[1];
    w.out = rp[0];
    return w;
  }

  // Ends a worker: by closing its input (it leaves when its jobs run out),
  // or at once.
  void stop(Worker& w, bool kill_now) {
    // A worker already stopped or reaped has pid -1, so a second call does nothing.
    if (w.pid < 0) return;
    if (w.in >= 0) ::close(w.in), w.in = -1;
    if (kill_now) ::kill(w.pid, SIGKILL);
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (w.out >= 0) ::close(w.out), w.out = -1;
    w.pid = -1;
    w.job = -1;
  }

  void feed() {
    for (auto& w : workers_) {
      // A worker gets a new job only after its last record, so a pipe holds at most one unanswered
      // job.
      if (w.job >= 0 || next_ >= jobs_.size()) continue;
      const size_t i = next_++;
      w.job = static_cast<long>(i);
      // The time-out runs from the moment the job is handed over.
      w.started = now_s();
      const std::string line = dump_line(job_json(jobs_[i]));
      size_t off = 0;
      while (off < line.size()) {
        ssize_t k = ::write(w.in, line.data() + off, line.size() - off);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;  // the worker is gone; its end is seen on its output
        off += static_cast<size_t>(k);
      }
    }
  }

  void drain(Worker& w) {
    char buf[65536];
    // A single read per poll, which cannot block since poll reported the descriptor. A record may
    // come in pieces; buf collects them until a line feed arrives.
    ssize_t k = ::read(w.out, buf, sizeof buf);
    if (k < 0 && errno == EINTR) return;
    if (k > 0) {
      w.buf.append(buf, static_cast<size_t>(k));
      size_t nl;
      // The job check accepts one record per job: taking a line sets job to -1, and further text
      // stays in the buffer.
      while ((nl = w.buf.find('\n')) != std::string::npos && w.job >= 0) {
        std::string line = w.buf.substr(0, nl);
        w.buf.erase(0, nl + 1);
        const size_t i = static_cast<size_t>(w.job);
        Json rec;
        try {
          rec = Json::parse(line);
          if (!rec.is_object() || !rec.contains("ok")) throw ValueError("record without \"ok\"");
          // The worker's JSON may show U+FFFD where a path holds bytes that are not UTF-8, so the
          // driver puts its own exact paths back.
          rec["src"] = jobs_[i].src;
          if (rec.contains("dst")) rec["dst"] = jobs_[i].dst;
        } catch (const std::exception& e) {
          rec = driver_failure(jobs_[i].src, kind_of(e) + ": bad record from worker: " + e.what());
        }
        ready_.push_back({i, std::move(rec)});
        w.job = -1;
      }
      return;
    }
    // End of output: the worker ended abruptly.
    const long job = w.job;
    const pid_t pid = w.pid;
    if (w.in >= 0) ::close(w.in), w.in = -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(w.out);
    w.out = -1;
    w.pid = -1;
    w.job = -1;
    std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    if (job >= 0) {
      const size_t i = static_cast<size_t>(job);
      remove_partial_outputs(jobs_[i].dst);
      ready_.push_back({i, driver_failure(jobs_[i].src,
                                          "BrokenProcessPool: a worker process ended abruptly (" + how + ")")});
    }
    // The replacement takes the same slot with an empty buffer, so the remaining files still run
    // and half a record from the dead worker is dropped.
    w = spawn();
  }

  const std::vector<MigrateJob>& jobs_;
  double timeout_;
  std::string exe_;
  std::vector<Worker> workers_;
  std::deque<Finished> ready_;
  // The first job not yet handed out. A job is never sent twice, even when its worker dies.
  size_t next_ = 0;
  struct sigaction old_pipe_ {};
};

// ---- manifest -----------------------------------------------------------------

std::string manifest_value(const Json& v) {
  if (v.is_string()) return json_quote(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return repr_double(v.get<double>());
  // Must come before the signed test, because is_number_integer is also true for unsigned values
  // and those above the int64_t range would then print wrongly.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_null()) return "null";
  return v.dump();
}

// Lays out the JSON by hand with one space per level, so that numbers go through repr_double and
// strings through json_quote. There is no line feed after the closing brace.
std::string manifest_text(double wall, double agg, double ratio, size_t ok, size_t failed, const std::string& mode,
                          int64_t workers, const std::vector<Json>& results) {
  std::string s = "{\n";
  s += " \"wall\": " + repr_double(wall) + ",\n";
  s += " \"agg_mbps\": " + repr_double(agg) + ",\n";
  s += " \"ratio\": " + repr_double(ratio) + ",\n";
  s += " \"ok\": " + std::to_string(ok) + ",\n";
  s += " \"failed\": " + std::to_string(failed) + ",\n";
  s += " \"mode\": " + json_quote(mode) + ",\n";
  s += " \"workers\": " + std::to_string(workers) + ",\n";
  if (results.empty()) {
    s += " \"results\": []\n}";
    return s;
  }
  s += " \"results\": [\n";
  for (size_t r = 0; r < results.size(); ++r) {
    s += "  {\n";
    size_t k = 0;
    for (auto it = results[r].begin(); it != results[r].end(); ++it, ++k) {
      s += "   " + json_quote(it.key()) + ": " + manifest_value(it.value());
      // k counts members beside the iterator so that the last one gets no comma, which JSON does
      // not allow.
      s += k + 1 < results[r].size() ? ",\n" : "\n";
    }
    s += r + 1 < results.size() ? "  },\n" : "  }\n";
  }
  s += " ]\n}";
  return s;
}

bool parse_real(const std::string& w, double* out) {
  if (w.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // The whole word must be a number, though trailing spaces are allowed: "600 " passes and "600s"
  // does not. The output is written only on success.
  double v = std::strtod(w.c_str(), &end);
  while (end && *end == ' ') ++end;
  if (!end || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

namespace {
// QZ7_ENCODE_WORKERS was set here, not by the user.
bool g_workers_env_ours = false;
}  // namespace

// A value the user set is left alone. The flag records that "1" came from here, which lets
// migrate_main raise it in thread mode; child processes inherit the variable as it stands.
void ensure_encode_workers_env() {
  if (std::getenv("QZ7_ENCODE_WORKERS")) return;
  ::setenv("QZ7_ENCODE_WORKERS", "1", 1);
  g_workers_env_ours = true;
}

std::vector<std::string> migrate_walk(const std::string& src, const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  walk_tree(src, [&](const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      // Skips containers, so a run over a tree that already holds some does not compress them
      // again, even if ".qz7" is among the extensions.
      if (ends_with_text(n, ".qz7")) continue;
      // Only the file name is lowered: "DATA.CSV" matches ".csv", and the entries of exts are
      // expected in lower case.
      const std::string low = lower(n);
      bool match = false;
      for (const auto& e : exts)
        if (ends_with_text(low, e)) match = true;
      if (match) out.push_back(join_path(dir, n));
    }
    return true;
  });
  // The walk takes subdirectories in listing order, so sorting the full paths gives the same job
  // order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Compresses one file and reports the outcome as a record. Failures come back as records with "ok"
// false instead of exceptions, which the pools rely on. The source is checked first, then the
// codec chosen, the target directory made and the container written.
Json encode_one(const MigrateJob& job) {
  const double t0 = now_s();
  auto failure = [&](const std::string& err) {
    Json r = Json::object();
    r["src"] = job.src;
    r["ok"] = false;
    r["err"] = err;
    r["sec"] = now_s() - t0;
    return r;
  };
  try {
    // Regular files only: a FIFO or a device would block or never end, and
    // a link is followed only while it stays inside the source tree.
    struct stat lst {};
    if (::lstat(job.src.c_str(), &lst) != 0)
      throw FileNotFoundError(errno_message(errno, job.src));
    // A dangling link names a file that cannot be found, not one outside.
    if (S_ISLNK(lst.st_mode) && !path_exists(job.src))
      throw FileNotFoundError("[Errno 2] No such file or directory (a link to nothing): '" + job.src + "'");
    if (S_ISLNK(lst.st_mode) && link_leaves_root(job.src, job.root))
      return failure("refused: link leads outside the source tree");
    if (!is_regular_file(job.src)) return failure("refused: not a regular file");

    std::string domain = job.codec;
    std::optional<std::string> delimiter = ",";
    // With a codec named by the user the delimiter stays a comma; auto_select may choose another
    // or none, and none is passed on as empty text.
    if (job.codec == "auto") {
      Choice c = auto_select(job.src, job.optimize);
      domain = c.domain;
      delimiter = c.delimiter;
    }
    const std::string dir = dirname_of(job.dst);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec && !std::filesystem::is_directory(dir))
        throw OSError("cannot create directory " + dir + ": " + ec.message());
    }
    // A container name that leads back to the source (a link left in the
    // destination tree) would have the container replace the file itself.
    check_not_same_file(job.src, job.dst);
    CompressOptions o;
    o.delimiter = delimiter.value_or("");
    // In a tree other tools work on too (a watcher tiering in place), the
    // file may change or go, or another container take the name, while this
    // one is made: published then, it would replace one that a deletion
    // relied on with an older version.
    const std::optional<FileIdentity> read = identity_of(job.src), there = identity_of(job.dst);
    o.before_publish = [&] {
      if (identity_of(job.src) != read) throw OSError("changed while it was compressed: '" + job.src + "'");
      if (identity_of(job.dst) != there) throw OSError("another container took its name meanwhile: '" + job.dst + "'");
      // Asked a second time because a link may have been put in place while the file was being
      // compressed.
      check_not_same_file(job.src, job.dst);
    };
    const uint64_t written = compress(domain, job.src, job.dst, o).container_size;
    narrow_mode(job.dst, job.src);
    Json r = Json::object();
    r["src"] = job.src;
    r["dst"] = job.dst;
    r["codec"] = domain;
    r["orig"] = file_size(job.src);
    r["qz7"] = written;
    r["sec"] = now_s() - t0;
    r["ok"] = true;
    return r;
  } catch (const GateRefusal&) {
    // The gate's refusal is told apart from other errors by its exit status in the text.
    return failure("exit " + std::to_string(GateRefusal::exit_status));
  } catch (const std::exception& e) {
    return failure(kind_of(e) + ": " + e.what());
  } catch (...) {
    return failure("Error: unknown failure");
  }
}

std::string human_bytes(double n) {
  static const char* labels[] = {"B", "KB", "MB", "GB", "TB"};
  for (int i = 0; i < 5; ++i) {
    // Divides by 1024 until the number fits: 1536 gives "1.5 KB". The last label takes whatever is
    // left, so very large totals stay in TB.
    if (std::abs(n) < 1024 || i == 4) return fixed(n, 1) + " " + labels[i];
    n /= 1024.0;
  }
  return "";
}

std::string fmt_dur(double s) {
  // Each unit starts at one and a half or two of its own: 89 gives "89s", 120 gives "2.0 min",
  // 7200 gives "2.0 h" and 172800 gives "2.0 days".
  if (s < 90) return fixed(s, 0) + "s";
  if (s < 5400) return fixed(s / 60, 1) + " min";
  if (s < 172800) return fixed(s / 3600, 1) + " h";
  return fixed(s / 86400, 1) + " days";
}

// Runs a whole migration and returns its exit status: 0 when each file succeeded,
// kMigrateFilesFailed when some did not, 1 when nothing matched, 2 for a bad number, and the
// parser's own status for usage errors.
int migrate_main(const std::vector<std::string>& argv) {
  using namespace qz7::argparse;
  ensure_encode_workers_env();
  const std::string prog = argv.empty() ? "qz7_migrate" : basename_of(argv[0]);
  std::vector<std::string> words(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());

  Parser p(prog, "Bulk parallel migration of a data estate to QZ-7.");
  p.add(positional("src", "folder to compress"));
  p.add(positional("dst", "folder to write the containers into, mirroring SRC"));
  const unsigned hc = std::thread::hardware_concurrency();
  Argument workers = option("--workers", "workers", "files compressed at once (default: one per core)");
  workers.kind = Kind::Int;
  // hardware_concurrency returns 0 when the number of cores is unknown; two workers are used then.
  workers.default_value = int64_t{hc == 0 ? 2 : std::max<unsigned>(hc, 1)};
  p.add(workers);
  Argument mode = option("--mode", "mode", "workers as threads (default) or as processes");
  mode.choices = {"thread", "process"};
  mode.default_value = std::string("thread");
  p.add(mode);
  Argument codec = option("--codec", "codec", "'auto' (default) or a codec name");
  codec.default_value = std::string("auto");
  p.add(codec);
  Argument optimize =
      option("--optimize", "optimize", "auto policy: 'query' keeps files searchable (default), 'size' smallest");
  optimize.choices = {"query", "size"};
  optimize.default_value = std::string("query");
  p.add(optimize);
  // A projection only on request: figures for data nobody measured are not
  // part of a normal report.
  Argument tb = option("--project-tb", "project_tb",
                       "also estimate time and storage for this many TB at the measured rate and ratio");
  tb.default_value = std::string("");
  p.add(tb);
  Argument ext = option("--ext", "ext", "comma list of extensions (default: common data types)");
  ext.default_value = std::string("");
  p.add(ext);
  Argument timeout = option("--timeout", "timeout", "per-file timeout (s)");
  timeout.default_value = std::string("600");
  p.add(timeout);
  Argument manifest = option("--manifest", "manifest", "write a JSON record of every file to this path");
  manifest.default_value = std::string("");
  p.add(manifest);

  Args args;
  try {
    args = p.parse(words, std::cout, std::cerr);
  } catch (const UsageExit& e) {
    return e.status;
  }
  double project_tb = 0, timeout_s = 0;
  for (auto [dest, flag, out] : {std::tuple{"project_tb", "--project-tb", &project_tb},
                                 std::tuple{"timeout", "--timeout", &timeout_s}}) {
    const std::string w = *args.text(dest);
    // An empty --project-tb means no projection, while an empty --timeout falls through and is
    // refused as an invalid number.
    if (w.empty() && std::string(dest) == "project_tb") continue;
    if (!parse_real(w, out)) {
      std::cerr << p.format_usage() << prog << ": error: argument " << flag << ": invalid float value: '" << w
                << "'\n";
      return 2;
    }
  }
  const std::string src = *args.text("src"), dst = *args.text("dst");
  const int64_t nworkers = *args.integer("workers");
  const std::string mode_s = *args.text("mode"), codec_s = *args.text("codec"), opt_s = *args.text("optimize");
  const std::string manifest_s = *args.text("manifest");

  std::vector<std::string> exts;
  if (const std::string e = *args.text("ext"); !e.empty()) {
    // The leading dot is optional: "csv,.log" becomes ".csv" and ".log".
    for (auto piece : split(e, ',')) exts.push_back(!piece.empty() && piece[0] == '.' ? piece : "." + piece);
  } else {
    exts = kDefaultExts;
  }
  const auto files = migrate_walk(src, exts);
  if (files.empty()) {
    std::cout << "no matching files under " << src << " (extensions: " << join(exts, ", ") << ")" << std::endl;
    return 1;
  }
  std::vector<MigrateJob> jobs;
  for (const auto& f : files) {
    std::string rel = relative_to(f, src);
    // The old extension is kept and ".qz7" added, so a.csv and a.json get separate containers.
    // With src "data" and dst "out", "data/x/a.csv" goes to "out/x/a.csv.qz7".
    jobs.push_back({f, join_path(dst, rel) + ".qz7", codec_s, opt_s, src});
  }
  const size_t N = jobs.size();
  std::cout << "migrating " << N << " files  src=" << src << " -> dst=" << dst << "  mode=" << mode_s
            << " workers=" << nworkers << " codec=" << codec_s << " optimize=" << opt_s << std::endl;

  std::vector<Json> results;
  uint64_t done_bytes = 0;
  const double t0 = now_s();
  // Without a worker next() would never have a record to return, so this is refused before a pool
  // exists.
  if (nworkers < 1) throw ValueError("max_workers must be greater than 0");
  // A time-out that is not a positive number never gives a file up.
  const double limit = timeout_s > 0 ? timeout_s : 1e18;
  // Thread mode: the files at once are the process's thread budget (one
  // process holds them all), unless the user set that budget.
  if (mode_s == "thread" && g_workers_env_ours)
    ::setenv("QZ7_ENCODE_WORKERS", std::to_string(nworkers).c_str(), 1);
  std::unique_ptr<Pool> pool;
  if (mode_s == "thread") pool = std::make_unique<ThreadPool>(jobs, static_cast<int>(nworkers), limit);
  else pool = std::make_unique<ProcessPool>(jobs, static_cast<int>(nworkers), limit);
  // One record per job, so exactly N calls; another would find nothing to wait for.
  for (size_t n = 1; n <= N; ++n) {
    Finished f = pool->next();
    Json& rec = f.record;
    results.push_back(rec);
    const bool ok = rec.value("ok", false);
    // Only successful files count towards the rate; failure records have no "orig".
    if (ok) done_bytes += rec["orig"].get<uint64_t>();
    const double el = now_s() - t0;
    const std::string rate = el > 0 ? fixed(double(done_bytes) / 1e6 / el, 1) : "0.0";
    const std::string status = ok ? "ok" : "FAIL: " + rec.value("err", std::string());
    std::cout << "  [" << n << "/" << N << "] " << utf8_cut(last_component(rec["src"].get<std::string>()), 40, true) << " "
              << status << "  | " << rate << " MB/s agg" << std::endl;
  }
  // Called before the clock is read, so the wall time includes waiting for the workers to end.
  const bool clean = pool->leave();
  const double wall = now_s() - t0;

  // Pointers into results, which must not grow from here on.
  std::vector<const Json*> ok_list, failed_list;
  uint64_t orig_total = 0, qz7_total = 0;
  for (const auto& r : results) {
    if (r.value("ok", false)) {
      ok_list.push_back(&r);
      orig_total += r["orig"].get<uint64_t>();
      qz7_total += r["qz7"].get<uint64_t>();
    } else {
      failed_list.push_back(&r);
    }
  }
  const double agg = wall > 0 ? double(orig_total) / 1e6 / wall : 0.0;
  const double ratio = qz7_total ? double(orig_total) / double(qz7_total) : 0.0;
  std::cout << "\n=== migration summary ===\n";
  std::cout << "  files ok           : " << ok_list.size() << " / " << N;
  if (!failed_list.empty()) std::cout << "   FAILED: " << failed_list.size();
  std::cout << "\n";
  std::cout << "  original           : " << human_bytes(double(orig_total)) << "\n";
  std::cout << "  QZ-7               : " << human_bytes(double(qz7_total)) << "   (" << fixed(ratio, 1)
            << "x smaller)\n";
  std::cout << "  wall-clock         : " << fmt_dur(wall) << "\n";
  std::cout << "  aggregate encode   : " << fixed(agg, 1) << " MB/s  ("
            << fixed(agg / double(std::max<int64_t>(nworkers, 1)), 1) << " MB/s/core x " << nworkers << ", "
            << mode_s << ")\n";
  if (agg != 0 && project_tb > 0) {
    // A terabyte is 1e6 MB here: 1 TB at 200 MB/s takes 5000 s, shown as "83.3 min".
    const double P = project_tb * 1e6 / agg;
    std::cout << "  >> project " << general_format(project_tb) << " TB on THIS machine : " << fmt_dur(P) << "\n";
    for (int m : {5, 10, 20}) {
      std::string ms = std::to_string(m);
      if (ms.size() < 2) ms = " " + ms;
      std::cout << "     ...across " << ms << " machines like this   : " << fmt_dur(P / m) << "\n";
    }
    if (orig_total != 0) {
      const double q = double(qz7_total) / double(orig_total);
      std::cout << "  >> at " << fixed(ratio, 1) << "x, " << general_format(project_tb) << " TB -> "
                << fixed(project_tb * q, 0) << " TB stored (" << fixed(project_tb * (1 - q), 0)
                << " TB saved), and still searchable\n";
    }
  }
  for (const Json* r : failed_list)
    std::cout << "  !! FAILED " << (*r)["src"].get<std::string>() << ": " << r->value("err", std::string()) << "\n";
  std::cout.flush();
  if (!manifest_s.empty()) {
    AtomicOutput out(manifest_s);
    out.write(manifest_text(wall, agg, ratio, ok_list.size(), failed_list.size(), mode_s, nworkers, results));
    out.commit();
    std::cout << "  manifest -> " << manifest_s << std::endl;
  }
  const int status = failed_list.empty() ? 0 : kMigrateFilesFailed;
  if (!clean) {
    // A thread given up for time may still be inside the core; the process
    // ends here rather than run its exit handlers under it.
    std::cout.flush();
    // _Exit neither flushes streams nor runs destructors, so the output is flushed by hand, and
    // the manifest has to be committed before this point.
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

// The child's side of ProcessPool: one job line in on standard input, one record line out on
// descriptor 3, until the input ends. A line that cannot be decoded is answered with a failure
// record, because the driver waits for a reply to each job.
int migrate_worker() {
  ensure_encode_workers_env();
  std::string line;
  while (std::getline(std::cin, line)) {
    Json rec;
    std::string src;
    try {
      Json j = Json::parse(line);
      MigrateJob job{path_from_hex(j.at("src")), path_from_hex(j.at("dst")), j.at("codec"), j.at("optimize"),
                     path_from_hex(j.at("root"))};
      src = job.src;
      rec = encode_one(job);
    } catch (const std::exception& e) {
      rec = driver_failure(src, kind_of(e) + ": " + e.what());
    }
    std::cout.flush();
    const std::string out = dump_line(rec);
    size_t off = 0;
    while (off < out.size()) {
      ssize_t k = ::write(3, out.data() + off, out.size() - off);
      if (k < 0 && errno == EINTR) continue;
      // The driver is gone and nobody will read further records. Ignored signals stay ignored
      // across the spawn, so the write fails here instead of SIGPIPE ending the process.
      if (k <= 0) return 1;
      off += static_cast<size_t>(k);
    }
  }
  return 0;
}

}  // namespace qz7::tools
