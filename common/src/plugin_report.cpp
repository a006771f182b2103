// The failure reports of the word-passing mains and of the tool programs,
// apart from the fault hand-back: they write to the streams they are given,
// never to the process's own.
#include <exception>
#include <ostream>

#include "qz7/error_line.hpp"
#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/refusal.hpp"

namespace qz7 {

namespace {

// The exception in flight, reported; a tool program also names a refusal's
// kind and text on err, where a word-passing main leaves that to its caller.
int report_failure(std::ostream& out, std::ostream& err, bool name_refusal) noexcept {
  try {
    throw;
  } catch (const GateRefusal& e) {
    out << refusal_report(e) << std::flush;
    if (name_refusal) err << "error: " << e.kind() << ": " << e.what() << std::endl;
    return GateRefusal::exit_status;
  } catch (const std::exception& e) {
    // One line in plain words: the failure's text, not its kind's name.
    out.flush();
    err << error_line(e) << std::endl;
  } catch (...) {
    out.flush();
    err << "error: unknown failure" << std::endl;
  }
  return 1;
}

}  // namespace

int report_plugin_main_failure(std::ostream& out, std::ostream& err) noexcept {
  return report_failure(out, err, false);
}

int report_tool_failure(std::ostream& out, std::ostream& err) noexcept { return report_failure(out, err, true); }

}  // namespace qz7
