// The four tools and the child run behind them.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "qz7/domains.hpp"
#include "qz7/files.hpp"
#include "qz7/mcp/mcp.hpp"
#include "qz7/process.hpp"

namespace fs = std::filesystem;

namespace qz7::mcp {

namespace {

ToolText refused(std::string text) { return {std::move(text), true}; }

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\n\r\f\v");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(a, b - a + 1);
}

std::string trim_line_ends(const std::string& s) {
  size_t b = s.find_last_not_of("\r\n");
  return b == std::string::npos ? "" : s.substr(0, b + 1);
}

// A path with a NUL byte names no file: the system would stop reading at it.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool regular_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && !has_nul(p) && fs::is_regular_file(p, ec);
}

// Paths are resolved against this server's working directory, and the child
// is given the absolute form, so both sides mean the same file and no path
// can be read as an option. Not normalised: "link/../x" is resolved by the
// system through the link, and dropping "link/.." would name another file.
std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.string();
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(b, ec) && fs::equivalent(a, b, ec)) return true;
  fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

}  // namespace

const std::vector<std::string>& known_domains() {
  static const std::vector<std::string> d = [] {
    std::vector<std::string> names = {"auto"};
    for (const auto& info : domain_table()) names.emplace_back(info.name);
    return names;
  }();
  return d;
}

Installation locate_installation() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot locate the running program: " + ec.message());
  Installation inst;
  inst.here = exe.parent_path().string();
  inst.qz7 = (exe.parent_path() / "qz7").string();
  return inst;
}

std::string combine_output(const std::string& out, const std::string& err, int status, int signal) {
  std::string combined = out;
  if (!is_blank(err)) combined += "\n" + err;
  combined = utf8_replace_invalid(combined);
  // Query rows may begin or end with blanks or be empty cells: only line ends
  // are trimmed once the child printed anything on standard output.
  combined = out.empty() ? trim(combined) : trim_line_ends(combined);
  if (!combined.empty()) return combined;
  return "(exit " + std::to_string(signal ? -signal : status) + ", no output)";
}

ToolText run_qz7(const Installation& inst, const std::vector<std::string>& args, int timeout_seconds) {
  if (::access(inst.qz7.c_str(), X_OK) != 0) throw ToolFailure("cannot run " + inst.qz7);
  // The child would see each word cut at its first NUL: another query or path.
  for (const auto& a : args)
    if (has_nul(a)) throw ToolFailure("an argument holds a NUL byte");
  ProcessOptions o;
  o.cwd = inst.here;
  o.timeout_seconds = timeout_seconds;
  ProcessResult r;
  try {
    r = run_process(inst.qz7, args, o);
  } catch (const std::exception& e) {
    throw ToolFailure(e.what());
  }
  if (r.timed_out)
    throw ToolFailure("qz7 did not finish within " + std::to_string(timeout_seconds) + " seconds and was stopped");
  return {combine_output(r.out, r.err, r.status, r.signal), r.status != 0 || r.signal != 0};
}

std::string default_output_path(const std::string& input) {
  size_t slash = input.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = input.rfind('.');
  if (dot != std::string::npos && dot > start) {
    // Some character other than "." must come before the dot.
    if (input.find_first_not_of('.', start) < dot) return input.substr(0, dot) + ".qz7";
  }
  return input + ".qz7";
}

ToolText qz7_compress(const Installation& inst, const std::string& input_path, const std::string& output_path,
                      const std::string& domain_in, bool queryable) {
  if (!regular_file(input_path)) return refused("error: input not found: " + input_path);
  std::string out = output_path.empty() ? default_output_path(input_path) : output_path;
  std::string domain = queryable ? "qcolumnar" : domain_in;
  bool known = false;
  for (const auto& d : known_domains()) known = known || d == domain;
  if (!known) return refused("error: unknown domain: " + domain + " (choose from " + join(known_domains(), ", ") + ")");
  std::string in_abs = absolute(input_path), out_abs = absolute(out);
  if (same_file(in_abs, out_abs)) return refused("error: the output path is the input file itself: " + out);

  ToolText result = run_qz7(inst, {"compress", "--", domain, in_abs, out_abs});
  std::error_code ec;
  // qz7 leaves no output behind a failure: a file there then is an older one.
  if (!result.is_error && fs::exists(out_abs, ec)) {
    uintmax_t size = fs::file_size(out_abs, ec);
    result.text += "\noutput: " + out + " (" + with_commas(static_cast<uint64_t>(ec ? 0 : size)) + " bytes)";
  }
  return result;
}

ToolText qz7_info(const Installation& inst, const std::string& qz7_path) {
  if (!regular_file(qz7_path)) return refused("error: file not found: " + qz7_path);
  return run_qz7(inst, {"info", "--", absolute(qz7_path)});
}

ToolText qz7_query(const Installation& inst, const std::string& qz7_path, const std::string& sql) {
  if (!regular_file(qz7_path)) return refused("error: file not found: " + qz7_path);
  return run_qz7(inst, {"sql", "--", absolute(qz7_path), sql});
}

ToolText qz7_verify_integrity(const Installation& inst, const std::string& qz7_path) {
  if (!regular_file(qz7_path)) return refused("error: file not found: " + qz7_path);
  return run_qz7(inst, {"integrity", "--", absolute(qz7_path)});
}

}  // namespace qz7::mcp
