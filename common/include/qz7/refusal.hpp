// A gate refusal that carries the lines a program shows for it.
#pragma once
#include <ostream>
#include <string>
#include <utility>

#include "qz7/errors.hpp"

namespace qz7 {

// Libraries print nothing: the report (what was measured, then the refusal
// line) travels with the failure to the program, which prints it on
// standard output before it exits with GateRefusal::exit_status.
class ReportedRefusal : public GateRefusal {
 public:
  ReportedRefusal(const std::string& message, std::string report)
      : GateRefusal(message), report_(std::move(report)) {}
  const std::string& report() const noexcept { return report_; }

 private:
  std::string report_;
};

// The report of a refusal, empty when it carries none.
inline std::string refusal_report(const GateRefusal& e) {
  const auto* reported = dynamic_cast<const ReportedRefusal*>(&e);
  return reported ? reported->report() : std::string();
}

// A tool program's report of the failure in flight, and its exit status: a
// refusal's report on out, then its kind and text on err; anything else as
// its one error line. out is flushed first, so what the program printed
// comes before the error.
int report_tool_failure(std::ostream& out, std::ostream& err) noexcept;

}  // namespace qz7
