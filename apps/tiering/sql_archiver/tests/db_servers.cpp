/*
 * Starts throwaway PostgreSQL and MariaDB servers for tests and runs SQL against them through
 * their command-line clients. The first request for a server constructs a global object that makes
 * a scratch directory, initializes a data directory, spawns the daemon and polls until it answers.
 * Constructors record failures they detect in an error string, which the accessor turns into a
 * null result. The object is kept either way, so a failed start is not retried by later requests.
 * A test environment destroys both objects at the end, stopping each process before its directory
 * is removed.
 */
#include "db_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "qz7/process.hpp"
#include "qz7/testkit_http.hpp"

namespace fs = std::filesystem;

namespace qz7::sqlarch::testing {
namespace {

// The unprivileged account servers run as when the tests run as root.
struct Account {
  // While this is false, uid and gid hold placeholder zeros and must not be applied.
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Leaves switch_user false when the tests don't run as root, or when the system has no "nobody"
// entry; servers then run as the calling user.
Account account() {
  Account a;
  if (::geteuid() != 0) return a;
  if (passwd* pw = ::getpwnam("nobody")) {
    a.switch_user = true;
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
  }
  return a;
}

// Starts argv as the server account with output into log; the child gets
// SIGKILL when this process dies, so no server outlives a crashed test.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The account lookup and the parent's pid are both taken before the fork: the child needs the
  // original pid for its later comparison.
  Account acc = account();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  if (acc.switch_user) {
    // Groups and gid go first, because after setuid the process may no longer change them. The
    // death signal is requested only after this, since Linux clears that setting when credentials
    // change.
    if (::setgroups(0, nullptr) != 0 || ::setgid(acc.gid) != 0 || ::setuid(acc.uid) != 0) ::_exit(126);
    ::setenv("HOME", "/tmp", 1);
    ::setenv("USER", "nobody", 1);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
  // reveals that case.
  if (::getppid() != parent) ::_exit(125);
  // execv wants a null-terminated pointer array and does no PATH search, so argv[0] must be a full
  // path.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Folds both endings into one number as a shell does: exit 1 gives 1, death by SIGKILL (9) gives
  // 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Asks politely for about 5 seconds (100 polls of 50 ms), then kills. The child made itself a
// group leader in spawn, so -pid reaches helpers still in its group. A pid of -1, meaning nothing
// was started, is ignored.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory the server account owns.
std::string scratch(const std::string& prefix) {
  // mkdtemp replaces the X characters in place, so tmpl becomes the real path.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  Account acc = account();
  if (acc.switch_user && ::chown(tmpl.c_str(), acc.uid, acc.gid) != 0) throw std::runtime_error("chown failed");
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

std::string write_owned(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the owner changes or a server program reads it.
  std::ofstream(path) << text;
  Account acc = account();
  if (acc.switch_user && ::chown(path.c_str(), acc.uid, acc.gid) != 0) throw std::runtime_error("chown failed");
  return path;
}

class Server {
 public:
  // Also runs after a constructor gave up early, when pid_ may be -1 and dir_ empty. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  virtual ~Server() {
    stop(pid_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ServerInfo info;
  std::string error;

 protected:
  pid_t pid_ = -1;
  std::string dir_;
};

std::string pg_bin() {
  std::string best;
  std::error_code ec;
  // Paths compare as text, so version directory 16 wins over 15. A missing parent directory just
  // yields no entries, and the result is empty.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
    if (fs::exists(e.path() / "bin" / "postgres") && e.path().string() > best) best = e.path().string();
  return best.empty() ? "" : best + "/bin/";
}

class Postgres : public Server {
 public:
  Postgres() {
    std::string bin = pg_bin();
    if (bin.empty()) {
      error = "PostgreSQL server programs not installed";
      return;
    }
    dir_ = scratch("qz7_pg_");
    info.user = "qz7";
    info.password = "s3cret-pw";
    info.database = "postgres";
    info.port = testkit::free_port();
    // initdb runs as the server account, so that account must be able to read the password file.
    std::string pw = write_owned(dir_ + "/pw", info.password + "\n");
    std::string log = dir_ + "/log";
    int rc = wait_for(spawn({bin + "initdb", "-D", dir_ + "/data", "-U", info.user, "--pwfile=" + pw,
                             "--auth=scram-sha-256", "--no-sync", "-E", "UTF8", "--locale=C"},
                            log));
    if (rc != 0) {
      error = "initdb failed: " + slurp(log);
      return;
    }
    // The data is discarded after the tests, so durability is traded for speed. The socket goes
    // into the scratch directory, and UTC keeps timestamp output independent of the host.
    pid_ = spawn({bin + "postgres", "-D", dir_ + "/data", "-p", std::to_string(info.port), "-k", dir_, "-h",
                  "127.0.0.1", "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off",
                  "-c", "TimeZone=UTC"},
                 log);
    info.url = "postgresql://" + info.user + ":" + info.password + "@127.0.0.1:" + std::to_string(info.port) + "/" +
               info.database;
    // Waits about 10 seconds at 50 ms a try. On timeout pid_ stays set, so the destructor still
    // stops the process.
    for (int i = 0; i < 200; ++i) {
      if (PQping(info.url.c_str()) == PQPING_OK) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "PostgreSQL did not start: " + slurp(log);
  }
};

class Mariadb : public Server {
 public:
  Mariadb() {
    if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db")) {
      error = "MariaDB server programs not installed";
      return;
    }
    dir_ = scratch("qz7_maria_");
    info.user = "qz7";
    info.password = "s3cret-pw";
    info.database = "archtest";
    info.port = testkit::free_port();
    std::string log = dir_ + "/log";
    std::string data = dir_ + "/data";
    // Normal authentication leaves root with an empty password, which the set-up connection below
    // relies on.
    int rc = wait_for(spawn({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data,
                             "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
                             "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=16M"},
                            log));
    if (rc != 0) {
      error = "mariadb-install-db failed: " + slurp(log);
      return;
    }
    std::string sock = dir_ + "/sock";
    pid_ = spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data, "--port=" + std::to_string(info.port),
                  "--bind-address=127.0.0.1", "--socket=" + sock, "--pid-file=" + dir_ + "/pid",
                  "--skip-log-bin", "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
                  "--innodb-log-file-size=8M", "--innodb-flush-log-at-trx-commit=0", "--log-error=" + log},
                 log);
    for (int i = 0; i < 300; ++i) {
      // Each attempt gets a fresh handle, closed on success and failure alike.
      MYSQL* m = mysql_init(nullptr);
      if (mysql_real_connect(m, "localhost", "root", "", nullptr, 0, sock.c_str(), 0)) {
        // These literals repeat info.database, info.user and info.password; change them together
        // or the URL stops working.
        const char* setup[] = {"CREATE DATABASE archtest CHARACTER SET utf8mb4",
                               "CREATE USER 'qz7'@'%' IDENTIFIED BY 's3cret-pw'",
                               "GRANT ALL ON archtest.* TO 'qz7'@'%'"};
        // A failing statement doesn't end the loop; error keeps the last failure, and the accessor
        // then reports the server as unavailable.
        for (const char* s : setup)
          if (mysql_query(m, s)) error = std::string("MariaDB set-up failed: ") + mysql_error(m);
        mysql_close(m);
        info.url = "mysql://" + info.user + ":" + info.password + "@127.0.0.1:" + std::to_string(info.port) + "/" +
                   info.database;
        return;
      }
      mysql_close(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "MariaDB did not start: " + slurp(log);
  }
};

std::unique_ptr<Postgres> g_pg;
std::unique_ptr<Mariadb> g_maria;

// Stops the servers when the test program ends, also after failed tests.
class StopServers : public ::testing::Environment {
 public:
  void TearDown() override {
    g_pg.reset();
    g_maria.reset();
  }
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new StopServers);

}  // namespace

// The returned pointer refers into g_pg and is valid until TearDown. why may be null.
const ServerInfo* postgres_server(std::string* why) {
  (void)g_env;
  if (!g_pg) g_pg = std::make_unique<Postgres>();
  if (!g_pg->error.empty()) {
    if (why) *why = g_pg->error;
    return nullptr;
  }
  return &g_pg->info;
}

const ServerInfo* mariadb_server(std::string* why) {
  if (!g_maria) g_maria = std::make_unique<Mariadb>();
  if (!g_maria->error.empty()) {
    if (why) *why = g_maria->error;
    return nullptr;
  }
  return &g_maria->info;
}

std::string psql(const std::string& sql) {
  ProcessResult r = psql_run(sql);
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  return r.out;
}

ProcessResult psql_run(const std::string& sql) {
  const ServerInfo* s = postgres_server(nullptr);
  if (!s) return {};
  ProcessOptions o;
  // Passing the password through the environment avoids a prompt and keeps it off the command
  // line.
  o.env = {"PGPASSWORD=" + s->password};
  // -X ignores the user's psqlrc; -A and -t leave bare rows with columns split by a vertical bar.
  ProcessResult r = run_process("/usr/bin/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", s->host, "-p",
                                                  std::to_string(s->port), "-U", s->user, "-d", s->database, "-c", sql},
                                o);
  return r;
}

std::string mariadb_cli(const std::string& sql) {
  ProcessResult r = mariadb_run(sql);
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  return r.out;
}

ProcessResult mariadb_run(const std::string& sql) {
  const ServerInfo* s = mariadb_server(nullptr);
  if (!s) return {};
  ProcessOptions o;
  o.env = {"MYSQL_PWD=" + s->password};
  // --no-defaults has to be the first option. -N and -B give tab-separated rows without a header.
  ProcessResult r = run_process("/usr/bin/mariadb", {"--no-defaults", "-N", "-B", "-h", s->host, "-P",
                                                     std::to_string(s->port), "-u", s->user, s->database, "-e", sql},
                                o);
  return r;
}

}  // namespace qz7::sqlarch::testing
