/*
 * Reads and writes the update hand-over record as a JSON object. Json leaves out empty or zero
 * fields apart from "from", and Parse turns an out-of-range port into 0. The two version checks
 * compare "to" with the running version.
 */
#include "app/handover.h"

#include "core/jsonutil.h"

namespace drovelin {

std::optional<Handover> Handover::Parse(const std::string& text) {
  auto j = parseFirstValue(text);
  if (!j || !j->is_object()) return std::nullopt;
  Handover h;
  int64_t port = 0;
  if (!readInt(*j, "port", port) || !readString(*j, "token", h.Token) || !readString(*j, "from", h.From) ||
      !readString(*j, "to", h.To) || !readString(*j, "sha256", h.SHA256) || !readString(*j, "failed", h.Failed) ||
      !readBool(*j, "reopen", h.Reopen))
    return std::nullopt;
  // A port outside 1–65535 becomes 0, which Json then leaves out and the launcher treats as no UI
  // server to take over.
  h.Port = port > 0 && port < 65536 ? port : 0;
  return h;
}

std::string Handover::Json() const {
  ojson j = ojson::object();
  if (Port > 0) j["port"] = Port;
  if (!Token.empty()) j["token"] = Token;
  j["from"] = From;
  if (!To.empty()) j["to"] = To;
  if (!SHA256.empty()) j["sha256"] = SHA256;
  if (!Failed.empty()) j["failed"] = Failed;
  if (Reopen) j["reopen"] = true;
  return j.dump();
}

std::string Handover::UpdatedFrom(const std::string& running) const {
  // From "1.2" and To "1.3" with running "1.3" give "1.2"; any named failure gives "".
  return Failed.empty() && To == running ? From : "";
}

bool Handover::WrongVersion(const std::string& running) const { return Failed.empty() && To != running; }

}  // namespace drovelin
