// Join links reaching the application: followed at once when the player is signed in and on no
// server, otherwise kept as the one waiting link until the player answers it in the UI.
#include <chrono>

#include "core/strf.h"
#include "core/unicode.h"
#include "launcher/app.h"
#include "launcher/links.h"

namespace drovelin {

namespace {

// A waiting link whose At time is this old or older reads as none: pendingLink drops it the next
// time it is read.
constexpr auto kLinkLifetime = std::chrono::minutes(10);
// followLink waits at most this long for the start-up sign-in check before it decides whether the
// player is signed in.
constexpr auto kLoginCheckWait = std::chrono::seconds(20);
constexpr auto kListFetchLimit = std::chrono::seconds(10);

}  // namespace

ojson PendingLink::toJson() const {
  ojson j;
  j["id"] = ID;
  j["address"] = Address;
  if (!Name.empty()) j["name"] = Name;
  j["reason"] = Reason;
  j["at"] = rfc3339(At);
  return j;
}

// The link is parsed and the stop check made before the window is shown, so a bad link shows
// nothing. The link is then followed on its own thread and the caller returns at once.
Outcome App::OpenLink(const std::string& link) {
  auto target = ParseLink(link);
  if (!target) return fail(target.error());
  if (auto st = refuseWhenStopped(); !st) return st;
  logf("join link to %s", target->address);
  RequestShow();
  std::lock_guard lock(linkThreadsMu_);
  // Threads of earlier links that have finished are joined here, so the list stays short.
  std::erase_if(linkThreads_, [](const LinkThread& t) { return t.done->load(); });
  // The flag is shared by the thread and its list entry. It is set only after followLink returns,
  // so erasing an entry whose flag is set joins a thread that is already ending.
  auto done = std::make_shared<std::atomic<bool>>(false);
  linkThreads_.push_back(LinkThread{std::jthread([this, t = *target, done](std::stop_token stop) {
                                      followLink(t, stop);
                                      done->store(true);
                                    }),
                                    done});
  return ok();
}

void App::followLink(const JoinTarget& target, std::stop_token stop) {
  // A link that started the launcher must not be taken for a signed-out player while the
  // saved sign-in is still being checked.
  const auto until = std::chrono::steady_clock::now() + kLoginCheckWait;
  while (!loginChecked_.closed() && !stop.stop_requested() && std::chrono::steady_clock::now() < until)
    loginChecked_.waitFor(std::chrono::milliseconds(100));
  // After a stop the link is dropped without being kept as the waiting link.
  if (stop.stop_requested()) return;

  // These are a snapshot taken under mu_; the state can change once the lock is released.
  bool signedIn, inSession;
  {
    std::lock_guard lock(mu_);
    signedIn = user_.has_value();
    inSession = sess_ != nullptr;
    // Addresses are compared case-insensitively. A link to the current server is dropped and
    // leaves no waiting link.
    if (inSession && state_.server && unicode::equalFold(state_.server->address, target.address)) {
      logf("the join link is for %s, which you are on already", target.address);
      return;
    }
  }
  // If Join fails, the code falls through and keeps the link as waiting with reason "busy",
  // because signedIn is true.
  if (signedIn && !inSession) {
    if (Join(target.serverId, target.address, target.devKey)) {
      std::lock_guard lock(mu_);
      link_.reset();
      return;
    }
  }
  PendingLink pending;
  pending.Address = target.address;
  pending.Reason = signedIn ? "busy" : "login";
  pending.At = clock_->now();
  // The name lookup may call the master, so it runs before mu_ is taken.
  pending.Name = listedName(target.address, stop);
  {
    std::lock_guard lock(mu_);
    // Each kept link replaces the earlier one and gets a new ID. An answer that carries an older
    // ID is then refused by AnswerLink.
    pending.ID = ++linkID_;
    link_ = pending;
  }
  if (pending.Reason == "login") logf("the join link to %s waits until you sign in", pending.Address);
  else logf("the join link to %s waits for you to leave the current server", pending.Address);
}

// The known server list is searched first, then a fresh master list. A match needs the same port
// and a case-insensitive host; an address with no port is given kDefaultServerPort. An empty
// string means the address is bad, the fetch failed, or no server matched.
std::string App::listedName(const std::string& address, std::stop_token stop) {
  auto hp = splitHostPortDefault(address, kDefaultServerPort);
  if (!hp) return "";
  auto matches = [&](const master::Server& s) { return s.port == hp->port && unicode::equalFold(s.host, hp->host); };
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : servers_)
      if (matches(s)) return s.name;
  }
  auto list = master_->Servers(master::Call{kListFetchLimit, stop});
  if (!list) return "";
  for (const auto& s : *list)
    if (matches(s)) return s.name;
  return "";
}

// AnswerLink calls this with mu_ held; it reads and resets link_ without taking the lock itself.
std::optional<PendingLink> App::pendingLink() {
  if (link_ && clock_->now() - link_->At >= kLinkLifetime) link_.reset();
  return link_;
}

// The link is taken and cleared before it is acted on, so a second answer with the same ID fails.
Outcome App::AnswerLink(int64_t id, bool join) {
  if (auto st = refuseWhenStopped(); !st) return st;
  PendingLink taken;
  {
    std::lock_guard lock(mu_);
    auto current = pendingLink();
    if (!current || current->ID != id) return fail(Error("that join link is no longer open", ErrorKind::InvalidInput));
    taken = *current;
    link_.reset();
  }
  if (!join) {
    logf("join link to %s cancelled", taken.Address);
    return ok();
  }
  // When the switch fails, the taken link is put back, unless a newer link arrived in the
  // meantime.
  if (auto st = Switch("", taken.Address, ""); !st) {
    std::lock_guard lock(mu_);
    if (!link_) link_ = taken;
    return st;
  }
  return ok();
}

}  // namespace drovelin
