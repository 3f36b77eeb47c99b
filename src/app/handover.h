// The hand-over record: JSON in DROVELIN_UPDATE_HANDOVER of a launcher process started by the
// restarter or the starter, carrying the UI server's address and what the update did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drovelin {

struct Handover {
  int64_t Port = 0;
  std::string Token;
  std::string From;
  std::string To;
  std::string SHA256;
  std::string Failed;
  bool Reopen = false;

  // Text that does not decode to an object is no record.
  static std::optional<Handover> Parse(const std::string& text);
  std::string Json() const;
  // "from" when no failure is named and "to" is `running`; else empty.
  std::string UpdatedFrom(const std::string& running) const;
  // No failure named and "to" is not exactly `running`.
  bool WrongVersion(const std::string& running) const;
};

}  // namespace drovelin
