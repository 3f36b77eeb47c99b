#include "mods/approvals.h"

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "core/timefmt.h"
#include "platform/sys.h"

namespace drovelin::mods {

namespace fs = std::filesystem;

namespace {

constexpr int kFileVersion = 1;
constexpr size_t kHashLength = 64;
constexpr unsigned kFileMode = 0600;

SysTime wholeSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// One entry of the file; nullopt when it is not of the file's shape.
std::optional<ModApproval> parseApproval(const json& j) {
  ModApproval a;
  std::string approved;
  if (!readString(j, "sha256", a.sha256) || !readString(j, "name", a.name) || !readInt(j, "size", a.size) ||
      !readString(j, "server", a.server) || !readString(j, "owner", a.owner) ||
      !readString(j, "approved", approved))
    return std::nullopt;
  if (!approved.empty()) {
    auto t = parseRfc3339(approved);
    if (!t) return std::nullopt;
    a.approved = wholeSeconds(*t);
  }
  return a;
}

// The file's text for these approvals, oldest first, equal times in hash order.
std::string encodeFile(std::vector<ModApproval> list) {
  std::sort(list.begin(), list.end(), [](const ModApproval& a, const ModApproval& b) {
    if (a.approved != b.approved) return a.approved < b.approved;
    return a.sha256 < b.sha256;
  });
  ojson mods = ojson::array();
  for (const ModApproval& a : list) {
    ojson m;
    m["sha256"] = a.sha256;
    m["name"] = a.name;
    m["size"] = a.size;
    m["server"] = a.server;
    if (!a.owner.empty()) m["owner"] = a.owner;
    m["approved"] = rfc3339Utc(wholeSeconds(a.approved));
    mods.push_back(std::move(m));
  }
  ojson file;
  file["version"] = kFileVersion;
  file["mods"] = std::move(mods);
  return file.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

void ModApprovals::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  byHash_.clear();
  // A missing or unreadable file means nothing is allowed yet: the player is simply asked again.
  auto text = readFile(path_);
  if (!text) return;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  int64_t version = 0;
  if (!readInt(doc, "version", version)) return;
  const json* mods = findKey(doc, "mods");
  if (mods && !mods->is_null() && !mods->is_array()) return;
  std::map<std::string, ModApproval> loaded;
  if (mods && mods->is_array()) {
    for (const json& m : *mods) {
      if (m.is_null()) continue;
      if (!m.is_object()) return;
      auto a = parseApproval(m);
      if (!a) return;
      if (a->sha256.size() != kHashLength) continue;
      a->sha256 = asciiLower(a->sha256);
      loaded[a->sha256] = std::move(*a);  // a later entry for the same archive wins
    }
  }
  byHash_ = std::move(loaded);
}

Outcome ModApprovals::saveLocked() {
  std::vector<ModApproval> list;
  list.reserve(byHash_.size());
  for (const auto& [hash, a] : byHash_) list.push_back(a);
  return writeFileAtomic(path_, encodeFile(std::move(list)), kFileMode);
}

bool ModApprovals::Approved(const std::string& hash) {
  std::lock_guard lock(mu_);
  loadLocked();
  return byHash_.contains(asciiLower(hash));
}

int ModApprovals::Count() {
  std::lock_guard lock(mu_);
  loadLocked();
  return static_cast<int>(byHash_.size());
}

Outcome ModApprovals::Approve(const std::vector<ModApproval>& list) {
  std::lock_guard lock(mu_);
  loadLocked();
  for (ModApproval a : list) {
    a.sha256 = asciiLower(a.sha256);
    a.approved = wholeSeconds(a.approved);
    std::string key = a.sha256;
    byHash_[key] = std::move(a);
  }
  return saveLocked();
}

Outcome ModApprovals::Forget() {
  std::lock_guard lock(mu_);
  loaded_ = true;
  byHash_.clear();
  std::error_code ec;
  fs::remove(path_, ec);
  if (!ec) return ok();  // deleted, or there was nothing to delete
  // The file stays: empty it instead, so the forgotten approvals cannot come back at the next
  // start. First the atomic way, then in place (a folder that refuses new files may still let
  // the file itself be rewritten).
  const std::string empty = encodeFile({});
  if (writeFileAtomic(path_, empty, kFileMode)) return ok();
  int err = sys::writeWholeFile(path_, empty, kFileMode);
  if (err == 0) return ok();
  return fail(errorf("could not forget the allowed mods: %s can be neither deleted (%v) nor emptied (%v)", path_,
                     errnoError("remove", ec.value()), errnoError("write", err)));
}

}  // namespace drovelin::mods
