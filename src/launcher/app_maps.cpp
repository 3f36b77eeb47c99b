// Map pictures for the page: the install's own level previews (cached per install folder) and,
// for maps the player does not have, the small pictures the master keeps for listed servers.
#include "core/strf.h"
#include "game/names.h"
#include "launcher/app.h"
#include "platform/sys.h"

namespace drovelin {

namespace {

constexpr size_t kMaxMapPreviews = 256;
constexpr size_t kMaxListedPreviews = 64;
constexpr auto kListedPreviewTimeout = std::chrono::seconds(15);

bool validMapName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
    if (!okChar) return false;
  }
  return true;
}

// The level's picture from the install: the packed level first (the game's own levels), else
// the unpacked level folder.
Result<mappreview::Picture> loadMapPreview(const fs::path& install, const std::string& name) {
  fs::path archive = install / std::string(game::kLevelsContentDir) / std::string(game::kLevelsDir) / (name + ".zip");
  auto files = mappreview::ZipFiles(archive, name);
  if (!files) return fail(files.error());
  if (files->empty()) {
    files = mappreview::DirFiles(install / std::string(game::kLevelsDir) / name);
    if (!files) return fail(files.error());
  }
  if (files->empty()) return fail(errorf("%w: level %s not found", Error(mappreview::kErrNoPreview), name));
  return mappreview::Pick(*files);
}

}  // namespace

Result<mappreview::Picture> App::MapPreview(const std::string& name, std::stop_token stop) {
  if (!validMapName(name)) return fail(Error("invalid map name", ErrorKind::InvalidInput));
  auto installed = installedMapPreview(name);
  if (installed || !installed.error().is(mappreview::kErrNoPreview)) return installed;
  auto listed = listedMapPreview(name, stop);
  if (listed) return mappreview::Picture{std::move(*listed), "image/jpeg"};
  if (!listed.error().is(mappreview::kErrNoPreview)) logf("map picture for %s from the master: %v", name, listed.error());
  return installed;
}

Result<mappreview::Picture> App::installedMapPreview(const std::string& name) {
  const std::string install = GamePaths().first;
  if (install.empty())
    return fail(errorf("%w: BeamNG.drive install folder unknown", Error(mappreview::kErrNoPreview)));
  std::lock_guard lock(mapPreviewsMu_);
  if (mapPreviewsDir_ != install || mapPreviews_.size() >= kMaxMapPreviews) {
    mapPreviews_.clear();
    mapPreviewsDir_ = install;
  }
  if (auto it = mapPreviews_.find(name); it != mapPreviews_.end()) return it->second;
  auto got = loadMapPreview(sys::pathFromText(install), name);
  // Only definite answers are kept: a picture, or that the level has none. Anything else (an
  // unreadable archive, an I/O error) is asked again next time.
  if (got || got.error().is(mappreview::kErrNoPreview)) mapPreviews_.emplace(name, got);
  return got;
}

Result<std::string> App::listedMapPreview(const std::string& name, std::stop_token stop) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    for (const auto& [serverId, srv] : servers_) {  // ordered by id, so the first match wins
      if (!srv.mapPreview.empty() && asciiEqualFold(prettyMap(srv.map), name)) {
        id = srv.mapPreview;
        break;
      }
    }
  }
  if (id.empty() || !master_)
    return fail(errorf("%w: no listed server has a picture of %s", Error(mappreview::kErrNoPreview), name));
  std::lock_guard lock(listedPreviewsMu_);
  if (auto it = listedPreviews_.find(id); it != listedPreviews_.end()) return it->second;
  master::Call call;
  call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kListedPreviewTimeout);
  call.stop = stop;
  auto data = master_->MapPreview(id, call);
  if (!data) return fail(data.error());
  if (!mappreview::IsThumb(*data)) return fail(Error("the master's map picture is not a small JPEG", ErrorKind::InvalidInput));
  if (listedPreviews_.size() >= kMaxListedPreviews) listedPreviews_.clear();
  listedPreviews_.emplace(id, *data);
  return std::move(*data);
}

}  // namespace drovelin
