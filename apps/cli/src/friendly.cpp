// The not-queryable explanation and the extraction of rows into a new
// queryable container.
#include <fstream>
#include <iostream>

#include "qz7/cli/commands.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7::cli {

std::string friendly_not_queryable(const std::string& path) {
  std::string name = path;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (qz7_codec_id(path).value_or(-1) == BUNDLE_ID)
    return name +
           " is a bundle of files. To search the PDFs/Word docs inside it, export a verdant-database (.html) from it "
           "(Verdant DB tab / 'qz7 page'). To get the original files back, use 'decompress'.";
  return name +
         " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
         "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
         "originals, or export a verdant-database to full-text search documents.";
}

namespace {

// Standard CSV: quote only fields that need it, records end with CRLF.
std::string csv_field(const std::string& f) {
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string q = "\"";
  for (char c : f) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string csv_record(const std::vector<std::optional<std::string>>& fields) {
  if (fields.size() == 1 && fields[0].value_or("").empty()) return "\"\"\r\n";
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ",";
    line += csv_field(fields[i].value_or(""));
  }
  return line + "\r\n";
}

}  // namespace

void extract_rows(const std::string& out_path, const std::vector<std::string>& header, const std::vector<Row>& rows,
                  Backend backend, int preset) {
  TempFile csv(".csv");
  {
    std::ofstream f(csv.path(), std::ios::binary | std::ios::trunc);
    if (!f) throw OSError("cannot write " + csv.path());
    Row h(header.begin(), header.end());
    f << csv_record(h);
    for (const auto& r : rows) f << csv_record(r);
    f.flush();
    if (!f) throw OSError("cannot write " + csv.path());
  }
  CompressOptions o;
  o.preset = preset;
  o.delimiter = ",";
  // The fields are quoted where needed, so the table must be read quote-aware
  // or a value holding a comma, quote or line break lands in the wrong column.
  o.quote_aware = true;
  o.backend = backend;
  o.keep_queryable = true;
  // Its names head the rows, whatever the cells would suggest (two columns
  // of one name, names that look like numbers).
  o.header_row = !header.empty();
  std::cout << compress("qcolumnar", csv.path(), out_path, o).text() << std::flush;
}

}  // namespace qz7::cli
