// The archive ledger (shared hash-chained ledger, one file per archive
// directory) and the watermark cursor read back from it.

#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch {

// Finds the ledger inside an archive directory, appends records to it and reads back where the
// last archive of a table and watermark column ended. Nothing is cached: last_watermark goes
// through the ledger file afresh on each call. Database values cross into JSON through value_json
// and come back through json_value.
std::string ledger_path(const std::string& out_dir) {
  if (out_dir.empty()) return LEDGER;
  if (out_dir.back() == '/') return out_dir + LEDGER;
  return out_dir + "/" + LEDGER;
}

// Each matching record overwrites the one before, so the last in file order wins. With no match
// the result is nullopt, which is distinct from a recorded wm_high of JSON null.
std::optional<Json> last_watermark(const std::string& out_dir, const std::string& table,
                                   const std::string& watermark) {
  const std::string p = ledger_path(out_dir);
  std::optional<Json> cursor;
  const std::vector<std::string> lines = ledger::file_lines(p);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Blank lines are passed over but still counted, so the i + 1 in an error is the real line in
    // the file.
    if (line.find_first_not_of(" \t\f\v") == std::string::npos) continue;
    Json rec;
    try {
      rec = ledger::parse_line(line);
    } catch (const ValueError&) {
      throw ValueError("ledger " + p + " line " + std::to_string(i + 1) + " is not valid JSON");
    }
    if (!rec.is_object()) throw ValueError("ledger " + p + " line " + std::to_string(i + 1) + " is not an object");
    auto is = [&](const char* key, const std::string& want) {
      auto it = rec.find(key);
      return it != rec.end() && it->is_string() && it->get<std::string>() == want;
    };
    if (!is("table", table) || !is("watermark", watermark) || !is("action", "archived")) continue;
    auto it = rec.find("wm_high");
    if (it == rec.end()) throw KeyError("'wm_high'");
    // Each run exports only rows above the cursor, in the database's order,
    // so the latest range holds the highest value as the database compares.
    cursor = *it;
  }
  return cursor;
}

void append_ledger(const std::string& out_dir, const Json& rec) {
  ledger::append_records(ledger_path(out_dir), {rec});
}

Json value_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Real: return v.d;
    case Value::Kind::Bool: return v.b;
    default: return v.s;
  }
}

Value json_value(const Json& j) {
  if (j.is_boolean()) return Value::boolean(j.get<bool>());
  // Must come before the signed test, which unsigned numbers also pass: 9223372036854775808 does
  // not fit int64_t, so it is kept as decimal text.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Value::text(std::to_string(j.get<uint64_t>()));
  if (j.is_number_integer()) return Value::integer(j.get<int64_t>());
  if (j.is_number_float()) return Value::real(j.get<double>());
  if (j.is_string()) return Value::text(j.get<std::string>());
  // Arrays and objects end up as null too, not only JSON null.
  return Value::null();
}

}  // namespace qz7::sqlarch
