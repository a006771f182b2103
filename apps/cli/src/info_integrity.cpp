// The info and integrity commands.
#include <iostream>

#include "handlers.hpp"
#include "reader_glue.hpp"
#include "qz7/cli/cli.hpp"
#include "qz7/cli/commands.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7::cli {

namespace {

// Pads the name to 12 columns so that the values line up: "codec" gets 7 spaces before its colon.
// The name must not exceed 12 characters, because the subtraction is unsigned and would wrap to a
// huge count.
std::string label(const std::string& name) { return name + std::string(12 - name.size(), ' ') + ": "; }

// Gives a schema value the form Python's str() would: strings without the quotes dump() adds, None
// for null, True and False for booleans. Arrays and objects fall through to render_map.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Must come before the is_number test, which is true for floats as well and would send them to
  // dump().
  if (v.is_number_float()) return repr_double(v.get<double>());
  if (v.is_number()) return v.dump();
  return render_map(v);
}

std::string int_with_commas(const Json& v) {
  // Tested first because is_number_integer also holds for unsigned values, and one above the
  // int64_t range would not survive the signed read.
  if (v.is_number_unsigned()) return with_commas(v.get<uint64_t>());
  if (v.is_number_integer()) return with_commas(v.get<int64_t>());
  throw ValueError("Cannot specify ',' with a non-integer value");
}

// A schema that is no object or lacks the key ends in a KeyError naming it, for example 'rows'.
// The reference points into schema, so it must not outlive it.
const Json& need(const Json& schema, const std::string& key) {
  if (!schema.is_object() || !schema.contains(key)) throw KeyError("'" + key + "'");
  return schema.at(key);
}

}  // namespace

void cli_info(const std::string& path) {
  const Bytes data = read_file(path);
  auto [body, digest] = split_integrity(data);
  const BytesView magic = body.substr(0, 4);
  if (body.size() < 4 || (magic != MAGIC && magic != MAGIC_STREAM)) {
    std::cerr << path << ": not an QZ-7 file" << std::endl;
    throw ExitRequest{2};
  }
  // The codec id is the fifth byte. Without the cast, ids from 128 up could turn negative where
  // char is signed; -1 stands for a body that ends right after the magic.
  const int id = body.size() > 4 ? static_cast<unsigned char>(body[4]) : -1;
  const DomainInfo* domain = find_domain_id(id);
  const std::string name = domain ? std::string(domain->name) : "id" + std::to_string(id);
  std::cout << label("file") << path << "  (" << with_commas(uint64_t(data.size())) << " bytes)\n"
            << label("format") << (magic == MAGIC_STREAM ? "framed/streaming" : "container") << "\n"
            << label("codec") << name << " (" << id << ")\n"
            << label("integrity") << (digest ? "SHA-256 trailer present" : "none") << "\n";
  if (!domain || !domain->read_in_place) {
    std::cout << label("queryable") << "no (decompress to reconstruct the original)" << std::endl;
    return;
  }
  // A schema that cannot be read does not fail the command: what was printed stays, the reason
  // follows on its own line, and the function returns normally.
  try {
    const Json schema = read_queryable_schema(path);
    std::cout << label("queryable") << "yes (" << text_form(need(schema, "kind")) << ")\n";
    const Json& rows = need(schema, "rows");
    // A schema without "structured" reports the full row count in its place.
    const Json& structured = schema.contains("structured") ? schema.at("structured") : rows;
    std::cout << label("rows") << int_with_commas(rows) << "  (structured " << int_with_commas(structured) << ")\n";
    std::cout << label("columns") << text_form(need(schema, "columns"))
              << "   row-groups: " << text_form(need(schema, "row_groups")) << " (size "
              << text_form(need(schema, "row_group")) << ")\n";
    const Json& types = need(schema, "coltypes");
    if (!types.is_array()) throw ValueError("coltypes is not a sequence");
    std::string line;
    for (size_t i = 0; i < types.size(); ++i) {
      if (i) line += ", ";
      line += "c" + std::to_string(i) + ":" + text_form(types[i]);
    }
    std::cout << label("coltypes") << line << std::endl;
  } catch (const std::exception& e) {
    std::cout << label("queryable") << "yes, but schema read failed (" << kind_of(e) << ": " << e.what() << ")"
              << std::endl;
  }
}

// Returning means success; status 1 means there is nothing to compare with, and status 2 that
// decoding failed or the digests differ. The recorded digest is compared with the hash of the
// restored bytes, not of the container.
void cli_integrity(const std::string& path) {
  const Bytes data = read_file(path);
  auto [body, digest] = split_integrity(data);
  if (!digest) {
    std::cout << path << ": no integrity trailer (cannot verify)" << std::endl;
    throw ExitRequest{1};
  }
  TempFile restored;  // removed on every path below
  Bytes actual;
  try {
    // The restore goes to a temporary file whose name would mean nothing
    // to the user: the verdict below is the report.
    decompress(path, restored.path());
    actual = sha256_file(restored.path());
  } catch (const std::exception& e) {
    // Other exceptions pass on unchanged, so a failure of another kind is not reported as a
    // corrupt file.
    if (!is_decode_failure(e) && !dynamic_cast<const OSError*>(&e)) throw;
    std::cout.flush();
    std::cerr << path << ": INTEGRITY FAIL \xE2\x80\x94 file is corrupt or not decodable (" << kind_of(e) << ")"
              << std::endl;
    throw ExitRequest{2};
  }
  if (actual != *digest) {
    std::cout.flush();
    std::cerr << path << ": INTEGRITY MISMATCH \xE2\x80\x94 reconstructed bytes do not match the recorded digest"
              << std::endl;
    throw ExitRequest{2};
  }
  std::cout << path << ": integrity OK  (sha256 " << to_hex(actual).substr(0, 16) << "\xE2\x80\xA6, byte-for-byte)"
            << std::endl;
}

}  // namespace qz7::cli
