// What a killed archive run leaves behind, settled by the next run.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <regex>

#include "archive_internal.hpp"
#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch::detail {

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string trailer_digest(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  Bytes tail(INTEG_LEN, '\0');
  bool ok = std::fseek(f, -static_cast<long>(INTEG_LEN), SEEK_END) == 0 &&
            std::fread(tail.data(), 1, tail.size(), f) == tail.size();
  std::fclose(f);
  if (!ok) return "";
  auto [body, digest] = split_integrity(tail);
  (void)body;
  return digest ? to_hex(*digest) : "";
}

bool restores(const std::string& path, const std::string& sha) {
  if (sha.empty() || trailer_digest(path) != sha) return false;
  try {
    TempFile check(".chk", "qz7_archive_");
    decompress(path, check.path());
    return to_hex(sha256_file(check.path())) == sha;
  } catch (const std::exception&) {
    return false;
  }
}

void publish_no_replace(const std::string& tmp, const std::string& target) {
  PublishOptions o;
  o.replace = false;
  o.failure = "cannot publish archive " + target;
  publish_durable(tmp, target, o);
}

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Archive stems are <table>__<12 hex>, with "-<k>" when a second archive of
// the same range needed a free name.
const char* const STEM = ".+__[0-9a-f]{12}(-[0-9]+)?";

}  // namespace

void settle_interrupted_runs(const std::string& out_dir) {
  const std::vector<std::string> names = names_in(out_dir);
  // Temporary containers: ".<stem>.qz7.XXXXXX.part"; every temporary file
  // of a run (containers, sidecars, check files and the core's own
  // temporaries beside them) begins with a dot and ends with ".part".
  static const std::regex partial(std::string("^\\.") + STEM + "\\.qz7\\.[A-Za-z0-9]{6}\\.part$");
  static const std::regex temporary(std::string("^\\.+") + STEM + "\\.(qz7|chk)\\..*\\.part$");
  static const std::regex scratch(std::string("^") + STEM + "\\.(csv|chk)$");

  // The ledger line of an archive is written before its container gets its
  // name: a run killed in between left a verified container under its
  // temporary name, which takes its place now.
  for (const Json& rec : ledger::read_records(ledger_path(out_dir))) {
    if (!rec.is_object() || rec.value("action", Json()) != "archived") continue;
    const Json qz7 = rec.value("qz7", Json()), sha = rec.value("sha256", Json());
    if (!qz7.is_string() || !sha.is_string()) continue;
    const std::string name = qz7.get<std::string>();
    const std::string target = join_path(out_dir, name);
    if (name.find('/') != std::string::npos || path_exists(target)) continue;
    for (const std::string& n : names) {
      if (n.rfind("." + name + ".", 0) != 0 || !std::regex_match(n, partial)) continue;
      const std::string tmp = join_path(out_dir, n);
      if (!restores(tmp, sha.get<std::string>())) continue;
      publish_no_replace(tmp, target);
      std::cerr << "note: archive " << name << " of an interrupted run is now in place" << std::endl;
      break;
    }
  }
  for (const std::string& n : names)
    if (std::regex_match(n, temporary) || std::regex_match(n, scratch)) remove_quietly(join_path(out_dir, n));
}

}  // namespace qz7::sqlarch::detail
