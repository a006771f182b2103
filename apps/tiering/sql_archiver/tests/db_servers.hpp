// Real PostgreSQL and MariaDB servers for the archiver's tests: each runs as
// an unprivileged user in a scratch data directory on a free loopback port,
// is started once per test program on first use and stopped when the
// program ends (the servers also die with the test program).
#pragma once
#include <string>

#include "qz7/process.hpp"

namespace qz7::sqlarch::testing {

struct ServerInfo {
  std::string url;       // connection URL with user, password and database
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user, password, database;
};

// The running server, started on first call; nothing when the server
// programs are not installed (reason in why).
const ServerInfo* postgres_server(std::string* why);
const ServerInfo* mariadb_server(std::string* why);

// Runs one SQL text through the server's own client (psql / mariadb) and
// returns its unaligned output; a failing statement fails the test.
std::string psql(const std::string& sql);
std::string mariadb_cli(const std::string& sql);
// The same without failing the test: the client's result.
ProcessResult psql_run(const std::string& sql);
ProcessResult mariadb_run(const std::string& sql);

}  // namespace qz7::sqlarch::testing
