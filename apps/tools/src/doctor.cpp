/*
 * Estimates what compressing a directory tree would save by compressing a sample of each candidate
 * file and extrapolating from the ratio. doctor_main parses the words and calls scan, which
 * gathers paths with doctor_candidates and gets one JSON row per file from measure. The rows are
 * the contract between the steps: each has "file" and "size", and then either "error" or the
 * measured fields "sample", "out", "ratio", "codec" and "raw_fallback". scan and write_html must
 * therefore ask is_failure before they read a measured field.
 */
#include "qz7/json.hpp"
#include "qz7/tools/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <tuple>

#include "qz7/argparse.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/tools/dirtools.hpp"
#include "qz7/error_line.hpp"

namespace qz7::tools {

namespace {

// Files with these extensions are left out of the scan. Entries need the leading dot and lower
// case, because the lookup uses the lowered result of extension_of.
const std::set<std::string> kSkipExt = {".gz",  ".zst", ".xz",  ".zip", ".bz2", ".7z",  ".qz7",  ".png",
                                        ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

// From the last dot; dots that open the name never begin an extension.
std::string extension_of(const std::string& name) {
  // ".bashrc" has its first other character at 1 and its last dot at 0, so it has no extension;
  // "a.tar.gz" gives ".gz".
  const size_t lead = name.find_first_not_of('.');
  if (lead == std::string::npos) return "";
  const size_t pos = name.rfind('.');
  if (pos == std::string::npos || pos < lead) return "";
  return name.substr(pos);
}

// Integer part grouped by commas: "1234567.8" -> "1,234,567.8".
std::string group_commas(const std::string& num) {
  size_t start = num[0] == '-' ? 1 : 0;
  size_t end = num.find('.');
  if (end == std::string::npos) end = num.size();
  std::string out = num.substr(0, start);
  for (size_t i = start; i < end; ++i) {
    out += num[i];
    // left is the number of integer digits still to come. In "1234567.8" the integer part ends at
    // 7, so commas follow index 0 (left 6) and index 3 (left 3), and none follows the last digit.
    const size_t left = end - i - 1;
    if (left && left % 3 == 0) out += ',';
  }
  return out + num.substr(end);
}

// An absent, non-string or empty "error" counts as success, so a failed row must carry a non-empty
// text.
bool is_failure(const Json& row) {
  auto it = row.find("error");
  return it != row.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

std::vector<std::string> doctor_candidates(const std::string& root, int64_t max_files) {
  std::vector<std::string> out;
  // The visitor returns false once max_files paths are held, which ends the whole walk and not
  // just this directory. Which files make the cut depends on walk order, and subdirectories come
  // in listing order.
  walk_tree(root, [&](const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (kSkipExt.count(lower(extension_of(n)))) continue;
      const std::string p = join_path(dir, n);
      struct stat st {};
      // stat follows links, so a link to a regular file is a candidate, while FIFOs, devices and
      // dangling links are dropped.
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // An empty file has nothing to measure.
      if (st.st_size == 0) continue;
      out.push_back(p);
      if (static_cast<int64_t>(out.size()) >= max_files) return false;
    }
    return true;
  });
  return out;
}

// Returns the bytes to measure and the full size of the file. A negative sample_bytes reads the
// whole file.
std::pair<Bytes, uint64_t> take_sample(const std::string& path, int64_t sample_bytes) {
  const uint64_t size = file_size(path);
  Bytes data = sample_bytes < 0 ? read_file(path) : read_head(path, static_cast<size_t>(sample_bytes));
  // A sample shorter than its file is cut after its last line feed, so it does not end in half a
  // record. With 10 bytes read and the last line feed at index 7, 8 bytes stay. Without a line
  // feed past index 0 the sample is kept as it is.
  if (size > data.size()) {
    const size_t nl = data.rfind('\n');
    if (nl != Bytes::npos && nl > 0) data.resize(nl + 1);
  }
  return {std::move(data), size};
}

// Compresses the sample the way a real run would and reports the outcome as a row. A file that
// cannot be read raises UnreadableFile, which scan turns into a failed row; a compression that
// fails returns a row with "error" and no measured fields.
Json measure(const std::string& path, int64_t sample_mb) {
  Bytes data;
  uint64_t size = 0;
  try {
    // The option counts units of 1048576 bytes, so the default of 8 reads at most 8388608 bytes.
    std::tie(data, size) = take_sample(path, sample_mb * 1048576);
  } catch (const OSError& e) {
    throw UnreadableFile(e.kind(), e.what());
  }
  // Both files lie in a directory of this call's own (0700) in the system
  // temporary directory: the core gives the trial container a new file's
  // usual permissions, and it holds the sample in compressed form. All of it
  // is removed when the call ends, on every path.
  PrivateDir dir("qz7_doctor_");
  TempFile sample = TempFile::in_dir(dir.path(), "sample_");
  TempFile trial = TempFile::in_dir(dir.path(), "trial_", ".qz7");
  write_file(sample.path(), data);
  // These values also serve when auto_select fails: the file is then still measured, as "log" with
  // a comma.
  std::string domain = "log", delimiter = ",";
  try {
    Choice c = auto_select(sample.path());
    domain = c.domain;
    delimiter = c.delimiter && !c.delimiter->empty() ? *c.delimiter : ",";
  } catch (const std::exception&) {
    domain = "log";
    delimiter = ",";
  }
  Json r = Json::object();
  r["file"] = path;
  r["size"] = size;
  try {
    CompressOptions o;
    o.delimiter = delimiter;
    compress(domain, sample.path(), trial.path(), o);
  } catch (const GateRefusal&) {
    r["error"] = "did not verify (gate refused)";
    return r;
  } catch (const std::exception& e) {
    r["error"] = kind_of(e);
    return r;
  }
  const uint64_t out = file_size(trial.path());
  const Bytes head = read_head(trial.path(), 5);
  // The fifth byte of the container tells whether the core stored it under RAW_ID; the reports
  // show such a file as a tie with xz. The length check keeps a shorter container from being read
  // past its end.
  const bool raw = head.size() >= 5 && static_cast<unsigned char>(head[4]) == RAW_ID;
  r["sample"] = static_cast<uint64_t>(data.size());
  r["out"] = out;
  // An empty container would divide by zero. The 0.0 used instead makes scan count the file as
  // unchanged.
  r["ratio"] = out ? double(data.size()) / double(out) : 0.0;
  r["codec"] = domain;
  r["raw_fallback"] = raw;
  return r;
}


void write_html(const std::string& path, const std::string& root, const std::vector<Json>& rows, uint64_t total,
                double est_after, double yearly, double rate, int64_t sample_mb) {
  // Names, codecs and error texts come from the scanned tree and the core:
  // all of them are escaped so the page shows them as text.
  const std::string name = html_escape(last_component(absolute_normal(root)));
  // Rows are built first and put into the page further down. r is const, so reading an absent key
  // would be undefined behaviour; the failure branch must come before the measured fields are
  // touched.
  std::string rows_html;
  for (const auto& r : rows) {
    const std::string file = r["file"].get<std::string>();
    rows_html += "<tr><td>" + html_escape(relative_to(file, root)) + "</td><td>" +
                 with_commas(r["size"].get<uint64_t>()) + "</td>";
    if (is_failure(r)) {
      rows_html += "<td>-</td><td>-</td><td>" + html_escape(r["error"].get<std::string>()) + "</td>";
    } else {
      std::string prov;
      if (r["raw_fallback"].get<bool>()) {
        prov = "ties xz \u2014 no structural win";
      } else {
        // The size is taken before the data is read, so a file that grows in between could yield a
        // sample larger than its reported size. The smaller figure is shown.
        prov = "measured on first " +
               std::to_string(std::min(r["sample"].get<uint64_t>(), r["size"].get<uint64_t>())) + " bytes";
      }
      rows_html += "<td>" + html_escape(r["codec"].get<std::string>()) + "</td><td>" +
                   fixed(r["ratio"].get<double>(), 2) + "x</td><td>" + prov + "</td>";
    }
    rows_html += "</tr>";
  }
  std::string page;
  page += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QZ-7 savings scan</title>\n";
  page += "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n";
  page += "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid "
          "#d4dde5;padding:.3rem .5rem;text-align:left}\n";
  page += ".tot{background:#f2f7fb;border:1px solid "
          "#d4dde5;border-radius:8px;padding:1rem;margin:1rem 0}</style></head><body>\n";
  page += "<h1>QZ-7 savings scan \u2014 " + name + "</h1>\n";
  page += "<p>Every ratio below was <b>measured</b>: the first " + std::to_string(sample_mb) +
          " MB of each file was compressed\n";
  page += "through QZ-7's verified pipeline (byte-exact gate). File-level totals are\n";
  page += "<b>extrapolated</b> from the measured sample ratio. Files where QZ-7 only ties xz are shown, not "
          "hidden.</p>\n";
  page += "<div class=\"tot\"><b>" + fixed(double(total) / 1e9, 3) + " GB scanned</b> \u2192 projected <b>" +
          fixed(est_after / 1e9, 3) + " GB</b> after QZ-7\n";
  page += "\u2192 <b>~$" + group_commas(fixed(yearly, 0)) + "/yr</b> storage saved at $" + repr_double(rate) +
          "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)</div>\n";
  page += "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>" +
          rows_html + "</table>\n";
  page += "</body></html>";
  AtomicOutput out(path);
  out.write(page);
  out.commit();
}

// Measures the candidates one after another, prints the table and totals, and returns the rows.
// unreadable may be null; otherwise it is incremented for each file that could not be read, and
// the caller sets its starting value.
std::vector<Json> scan(const std::string& root, const ScanOptions& o, int* unreadable) {
  const auto files = doctor_candidates(root, o.max_files);
  const double t0 = wall_seconds();
  std::vector<Json> rows;
  for (const auto& f : files) {
    try {
      rows.push_back(measure(f, o.sample_mb));
    } catch (const UnreadableFile& e) {
      // A file that cannot be read is a failed row like one that did not
      // verify; the scan goes on and the program ends non-zero.
      if (unreadable) ++*unreadable;
      std::cerr << "error: cannot read " << f << ": " << e.what() << std::endl;
      Json r = Json::object();
      r["file"] = f;
      struct stat st {};
      // The size still belongs in the totals when only reading failed; if stat fails too, it
      // counts as 0.
      r["size"] = ::stat(f.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : uint64_t{0};
      r["error"] = e.kind_name;
      rows.push_back(r);
    }
  }
  uint64_t total = 0;
  double divided = 0, unchanged = 0;
  for (const auto& r : rows) {
    const uint64_t size = r["size"].get<uint64_t>();
    total += size;
    auto it = r.find("ratio");
    // The whole file is projected from the sample's ratio: 1000 bytes at ratio 4 add 250. Rows
    // without a ratio, or with ratio 0, add their full size, so failures promise no saving.
    if (it != r.end() && it->get<double>() != 0.0) divided += double(size) / it->get<double>();
    else unchanged += double(size);
  }
  const double est_after = divided + unchanged;
  // Containers can come out larger than their input, so the saving is held at zero rather than
  // shown as negative.
  const double saved = double(total) - est_after > 0 ? double(total) - est_after : 0.0;
  // Decimal gigabytes times the monthly rate times twelve: 100 GB saved at 0.023 gives 27.6 a
  // year.
  const double yearly = saved / 1e9 * o.rate_storage * 12;

  std::cout << pad_right("file", 50) << " " << pad_left("size", 10) << " " << pad_left("codec", 9) << " "
            << pad_left("sample ratio", 12) << "  note\n";
  for (const auto& r : rows) {
    // The name is cut here and padded when printed, both by characters, so a long or non-ASCII
    // path keeps the columns in place.
    const std::string name = utf8_cut(relative_to(r["file"].get<std::string>(), root), 50, false);
    std::cout << pad_right(name, 50) << " " << pad_left(with_commas(r["size"].get<uint64_t>()), 10) << " ";
    if (is_failure(r)) {
      std::cout << pad_left("-", 9) << " " << pad_left("-", 12) << "  " << r["error"].get<std::string>() << "\n";
    } else {
      // Eleven columns and the "x" fill the twelve of the "sample ratio" heading.
      std::cout << pad_left(r["codec"].get<std::string>(), 9) << " " << pad_left(fixed(r["ratio"].get<double>(), 2), 11)
                << "x  " << (r["raw_fallback"].get<bool>() ? "ties xz -- no structural win" : "measured") << "\n";
    }
  }
  std::cout << "\nscanned " << rows.size() << " file(s), " << fixed(double(total) / 1e9, 3) << " GB in "
            << fixed(wall_seconds() - t0, 0) << "s (sample=" << o.sample_mb
            << " MB/file -- ratios measured, totals extrapolated)\n";
  std::cout << "projected after QZ-7: " << fixed(est_after / 1e9, 3) << " GB  -> ~$"
            << group_commas(fixed(yearly, 0)) << "/yr storage at $" << repr_double(o.rate_storage)
            << "/GB-mo (assumption)" << std::endl;
  if (o.report && !o.report->empty()) {
    write_html(*o.report, root, rows, total, est_after, yearly, o.rate_storage, o.sample_mb);
    std::cout << "report written: " << *o.report << std::endl;
  }
  return rows;
}

int doctor_main(const std::vector<std::string>& words) {
  using namespace qz7::argparse;
  Parser p("qz7_doctor");
  Parser& s = p.add_subcommand("scan");
  s.add(positional("path"));
  Argument sample = option("--sample-mb", "sample_mb");
  sample.kind = Kind::Int;
  sample.default_value = int64_t{8};
  s.add(sample);
  Argument maxf = option("--max-files", "max_files");
  maxf.kind = Kind::Int;
  maxf.default_value = int64_t{200};
  s.add(maxf);
  Argument rate = option("--rate-storage", "rate_storage", "$/GB-month (default 0.023 = S3 Standard)");
  rate.default_value = std::string("0.023");
  s.add(rate);
  s.add(option("--report", "report", "write a self-contained HTML report here"));
  Args args;
  try {
    args = p.parse(words, std::cout, std::cerr);
  } catch (const UsageExit& e) {
    return e.status;
  }
  const std::string rate_text = *args.text("rate_storage");
  char* end = nullptr;
  const double rate_v = std::strtod(rate_text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed:
  // "0.023x" is refused with status 2, like a usage error.
  if (rate_text.empty() || !end || *end != '\0') {
    std::cerr << s.format_usage() << s.prog() << ": error: argument --rate-storage: invalid float value: '"
              << rate_text << "'\n";
    return 2;
  }
  try {
    ScanOptions o;
    o.sample_mb = *args.integer("sample_mb");
    o.max_files = *args.integer("max_files");
    o.rate_storage = rate_v;
    o.report = args.text("report");
    int unreadable = 0;
    scan(*args.text("path"), o, &unreadable);
    // Unreadable files make the status 1. A file the gate refused is shown in the table but leaves
    // the status at 0.
    return unreadable ? 1 : 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << error_line(e) << std::endl;
    return 1;
  }
}

}  // namespace qz7::tools
