// The client adapters behind connect(); each executes "?" placeholders.
#pragma once
#include <optional>
#include <string>

#include "qz7/sql_archiver/db.hpp"

namespace qz7::sqlarch::detail {

ConnectionPtr connect_postgres(const std::string& dsn, const std::optional<std::string>& env_password);
ConnectionPtr connect_mariadb(const MysqlSettings& settings, const std::string& dsn);
ConnectionPtr connect_sqlite(const std::string& path);

// Replaces every occurrence of secret in text (a password echoed by a
// library message must not leave the program).
std::string scrub(std::string text, const std::optional<std::string>& secret);

// "\x" followed by the lower-case hexadecimal bytes: the text of a byte string.
std::string bytes_text(const void* data, size_t n);

}  // namespace qz7::sqlarch::detail
