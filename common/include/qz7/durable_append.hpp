// The one durable append, for the chained ledgers: text added at the end of
// a file and synced before the call returns, so a tool may act on a record
// (delete an original) once it is written.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz7 {

enum class AppendStep { open, cut, write, sync, close };

struct AppendOptions {
  // Where a cut-off last line starts: the file is cut back there first.
  std::optional<uint64_t> cut_to;
  unsigned mode = 0666;  // of a file the append creates (umask applies)
};

// Opens path for appending (creating it), cuts it back to cut_to, writes
// text, syncs it, and syncs the directory when the file is new. A failing
// step calls fail with errno as the failing call left it; fail throws the
// caller's own error. Before it propagates, the file is cut back to where
// the append started, so no part of text stays behind.
void append_durable(const std::string& path, std::string_view text, const AppendOptions& options,
                    const std::function<void(AppendStep)>& fail);

}  // namespace qz7
