// Handlers of the subcommands that qz7 runs itself (private to qz7_cli).
#pragma once
#include <string>

#include "qz7/cli/cli.hpp"
#include "qz7/compression.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::cli {

// Values every non-delegated subcommand shares.
struct Prepared {
  std::string delimiter = ",";
  bool quoted = false;
  Backend backend = Backend::Xz;
};

void handle_compress(const Args& args, const Prepared& prep);
void handle_decompress(const Args& args);
void handle_verify(const Args& args, const Prepared& prep);
void handle_bench(const Args& args, const Prepared& prep);
void handle_query(const Args& args, const Prepared& prep);
void handle_sql(const Args& args, const Prepared& prep);
void handle_arrow(const Args& args);
void handle_page(const Args& args);
void handle_bundle(const Args& args);
int handle_migrate(const Args& args);

// Runs a word-passing component with argv[0] = prog; returns its status.
int call_plugin_main(PluginMainFn entry, const std::string& prog, const List& words);

// The select list of a query text: "*" when it has no "select".
std::string select_list(const std::string& query);
// The names of a select list, split at commas and white space.
std::vector<std::string> select_names(const std::string& select);
// Default page name: input without its final extension + ".verdant.html".
std::string default_page_name(const std::string& input);
// An output that is the input file itself (also through a link): "error: ..."
// and status 2, before any work.
void refuse_output_over_input(const std::string& input, const std::string& output);

// Kinds that mean "this file is not a valid container" to decompress and
// integrity (value, index, key, text-decoding and xz decoder failures).
bool is_decode_failure(const std::exception& e);

}  // namespace qz7::cli
