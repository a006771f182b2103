// The delta-tiering command line.
#include <iostream>
#include <sstream>

#include "qz7/argparse.hpp"
#include "qz7/delta_tiering.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/refusal.hpp"

namespace qz7::delta {

namespace {

// Each subcommand declares its own "table" positional, which delta_tiering_main relies on when it
// reads that argument unconditionally.
argparse::Parser make_parser() {
  argparse::Parser p("delta-tiering", std::string("Delta-Lake-aware QZ-7 cold tiering"));
  argparse::Parser& tier = p.add_subcommand("tier");
  tier.add(argparse::positional("table"));
  argparse::Argument del = argparse::option("--delete-original", "delete_original",
                                  std::string("delete each Parquet file once its container has been read back and "
                                              "found equal; ordinary readers of the table will NOT find the deleted "
                                              "files until they are rehydrated (delta-tiering rehydrate)"));
  del.kind = argparse::Kind::Flag;
  del.default_value = false;
  tier.add(del);
  argparse::Argument dry = argparse::option("--dry-run", "dry_run");
  dry.kind = argparse::Kind::Flag;
  dry.default_value = false;
  tier.add(dry);
  // No default is set, unlike the two flags, so leaving the option out can stay distinct from any
  // number.
  argparse::Argument rg = argparse::option("--row-group", "row_group");
  rg.kind = argparse::Kind::Int;
  tier.add(rg);
  p.add_subcommand("rehydrate").add(argparse::positional("table"));
  p.add_subcommand("list").add(argparse::positional("table"));
  return p;
}

}  // namespace

int delta_tiering_main(const std::vector<std::string>& words,
                       const std::function<void(const std::string&, const std::string&)>& step_hook) {
  argparse::Args args;
  try {
    // A usage exit arrives as an exception, so its status is returned here and no table is
    // touched.
    args = make_parser().parse(words, std::cout, std::cerr);
  } catch (const argparse::UsageExit& e) {
    return e.status;
  }
  const std::string table = *args.text("table");
  try {
    if (args.cmd == "list") {
      list_table(table);
    } else if (args.cmd == "tier") {
      TierOptions o;
      o.delete_original = args.flag("delete_original");
      o.dry_run = args.flag("dry_run");
      o.row_group = args.integer("row_group");
      o.step_hook = step_hook;
      // The returned records are dropped: a file refused alone, say as "verify_failed", appears
      // only in the log and the status stays 0.
      tier_table(table, o);
    } else {
      // Reached for "rehydrate", the one subcommand left; a newly added subcommand without its own
      // branch would land here and write files.
      rehydrate(table, print_line, step_hook);
    }
  } catch (...) {
    // Must run inside the handler: the exception is not passed on, only current here.
    return report_tool_failure(std::cout, std::cerr);
  }
  return 0;
}

}  // namespace qz7::delta
