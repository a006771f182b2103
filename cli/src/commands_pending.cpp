// The query, bench and fetch commands are not part of this build yet: each
// reports its component as not installed.
#include <iostream>

#include "qz7/cli/commands.hpp"

namespace qz7::cli {

namespace {

[[noreturn]] void not_installed(const char* what) {
  std::cout.flush();
  std::cerr << "error: the " << what << " command is not installed in this build (not built yet)" << std::endl;
  throw ExitRequest{1};
}

}  // namespace

int cli_fetch(const std::string&, const std::string&, const std::string&, int64_t, int64_t, const std::string&, int,
              bool) {
  not_installed("fetch");
}

void cli_bench(const std::string&, const std::string&, const std::optional<std::string>&, int64_t,
               std::optional<int64_t>, const std::string&, bool) {
  not_installed("bench");
}

void cli_query(const std::string&, const std::optional<std::vector<std::string>>&,
               const std::optional<std::vector<std::string>>&, const std::optional<std::string>&, int64_t,
               const std::optional<std::string>&, int) {
  not_installed("query");
}

uint64_t extract_vcf_region(const std::string&, const std::string&, const std::string&, int, int) {
  not_installed("query");
}

}  // namespace qz7::cli
