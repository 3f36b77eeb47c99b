// The verified mod cache on real files in temporary folders: planning a server's list, storing
// downloads, activating a set in the game's folder, pruning, free-space refusals, the hash
// memory, hostile list entries, and one store per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/digest.h"
#include "core/strf.h"
#include "mods/coremod.h"
#include "mods/modstore.h"
#include "platform/sys.h"
#include "test_util.h"

using namespace drovelin;
using namespace drovelin::mods;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;
using namespace std::chrono_literals;

namespace {

// Sizes are binary: the expected messages show 100 * kMiB printed as "100.0 MB" and 32 * kGiB as
// "32.00 GB".
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Size and lowercase hex sha256 are taken from the bytes themselves, so storing exactly these
// bytes under the entry passes verification.
ModListEntry entryFor(const std::string& name, const std::string& bytes, bool isProtected = false) {
  return ModListEntry{name, static_cast<int64_t>(bytes.size()), "sha256", hexLower(sha256(bytes)), isProtected};
}

// A real archive whose content depends on `seed`, `size` bytes of payload or so.
std::string archive(const std::string& seed, size_t size = 3000) {
  // Lines carrying the seed and the running length are appended until `size` is reached, so the
  // payload overshoots by at most one line, and different seeds give different bytes and hashes.
  std::string body;
  while (body.size() < size) body += seed + " " + std::to_string(body.size()) + "\n";
  // One file under vehicles/ and one Lua script; WarmJoinReadsNothing relies on this layout when
  // Inspect reports 2 files, 1 script and vehicles.
  ZipEntry files[] = {{"vehicles/" + seed + "/part.jbeam", body}, {"lua/ge/extensions/" + seed + ".lua", "return {}"}};
  return storedZip(files);
}

// A reader over bytes in memory that hands out at most `step` bytes a call and records what it
// was asked for.
struct MemReader {
  // Inputs the store reads through `fn()`; `pos` doubles as the check for how many bytes were
  // consumed.
  std::string data;
  size_t step = 1 << 30;
  size_t pos = 0;
  size_t largestAsk = 0;
  int calls = 0;
  // The lambda captures `this`, so the MemReader must outlive every call. A temporary works only
  // when it is used inside one full expression, as in the last mismatch check of
  // FailedStoresLeaveNothing.
  ReadFn fn() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      ++calls;
      largestAsk = std::max(largestAsk, n);
      // Each call returns at most the request, at most `step`, and at most what is left. Once the
      // data is used up it returns 0, which the store treats as an early end of data.
      size_t k = std::min({n, step, data.size() - pos});
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    };
  }
};

// Names in a folder (files and folders, "/" after folders), sorted.
std::set<std::string> names(const fs::path& dir) {
  // The error_code form turns a missing folder into an empty set instead of an exception.
  // Iteration also stops at the first error.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(sys::pathText(it->path().filename()) + (it->is_directory() ? "/" : ""));
  return out;
}

// Every path below `root`, for "nothing was written" checks.
std::set<std::string> tree(const fs::path& root) {
  // Paths are relative to `root`, so snapshots taken before and after an operation can be compared
  // directly.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(sys::pathText(fs::relative(it->path(), root)));
  return out;
}

// Backdates the modification time. Pruning and activation treat this time as the file's last use.
void setAge(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

class ModStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // The old store is released first because a second Open waits while another store is alive (see
  // OneStorePerProcess), so reopening without the reset would block. A cacheLimit of 0 gives the
  // store's default limit.
  void open(int64_t cacheLimit = 0) {
    store.reset();
    ModStore::Options o;
    o.cacheDir = tmp / "cache" / "modcache";
    o.modsDir = tmp / "user" / "mods" / "drovelin";
    o.cacheLimit = cacheLimit;
    // The atomic is read on every call, so a test can change free space after opening. Negative
    // values mean unknown, and checkFreeSpace lets those through.
    o.freeBytes = [this](const fs::path&) -> std::optional<int64_t> {
      int64_t f = freeBytes.load();
      if (f < 0) return std::nullopt;
      return f;
    };
    auto s = ModStore::Open(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  const fs::path& cache() const { return store->cacheDir(); }
  const fs::path& mods() const { return store->modsDir(); }
  // Writes straight to the hash-named cache path without verification, which lets tests plant
  // damaged copies.
  void putCache(const ModListEntry& e, const std::string& bytes) {
    fs::create_directories(cache());
    writeText(store->cachePath(e), bytes);
  }
  void putMods(const std::string& name, const std::string& bytes) {
    fs::create_directories(mods());
    writeText(mods() / name, bytes);
  }
  // The default step is large, so the bytes arrive in as few reads as the store asks for; no
  // progress callback is given.
  Outcome storeBytes(const ModListEntry& e, const std::string& bytes) {
    MemReader r{bytes};
    return store->Store(e, r.fn(), nullptr);
  }

  TempDir tmp;
  // Starts unknown, so free-space checks pass unless a test sets a value.
  std::atomic<int64_t> freeBytes{-1};  // below 0: unknown
  std::unique_ptr<ModStore> store;
};

// ---- planning --------------------------------------------------------------------------------

TEST_F(ModStoreTest, PlanRefusesBadListsBeforeWritingAnything) {
  // A well-formed 64-character hex hash, so each case fails only for the reason under test.
  std::string h(64, 'a');
  struct Case {
    const char* what;
    std::vector<ModListEntry> list;
    std::string want;
  } cases[] = {
      {"names equal but for case",
       {{"Alpha.zip", 10, "sha256", h, false}, {"b.zip", 10, "", h, false}, {"ALPHA.ZIP", 10, "sha256", h, false}},
       "duplicate mod \"ALPHA.ZIP\" in server list"},
      {"32 GiB and one byte",
       {{"a.zip", 8 * kGiB, "sha256", h, false},
        {"b.zip", 8 * kGiB, "sha256", h, false},
        {"c.zip", 8 * kGiB, "sha256", h, false},
        {"d.zip", 8 * kGiB, "sha256", h, false},
        {"e.zip", 1, "sha256", h, false}},
       "the server's mods add up to more than 32.00 GB, the most the launcher accepts for one server"},
  };
  // Each refusal must happen before any file or folder appears under the temporary root. The
  // duplicate reported is the later entry, "ALPHA.ZIP", found by comparing names without regard to
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = store->Plan(c.list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(tree(tmp.path()).empty());
  }
  // Exactly 32 GiB is accepted: all of it is to be downloaded.
  std::vector<ModListEntry> full(cases[1].list.begin(), cases[1].list.end() - 1);
  auto r = store->Plan(full);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 4u);
}

TEST_F(ModStoreTest, PlanDownloadsOnlyWhatIsMissing) {
  std::string a = archive("a"), b = archive("b"), c = archive("c"), d = archive("d");
  ModListEntry ea = entryFor("a.zip", a), eb = entryFor("b.zip", b), ec = entryFor("c.zip", c),
               ed = entryFor("d.zip", d);
  putCache(eb, b);                              // cached
  putMods("C.ZIP", c);                          // installed under another case, not cached
  putCache(ed, std::string(d.size(), 'x'));     // damaged cache copy of the right size
  // Expected plan, in list order: a.zip is absent; b.zip is cached; c.zip is found in the mods
  // folder as C.ZIP and imported; d.zip's cache copy has the right size but the wrong hash, so it
  // is deleted and planned again.
  auto r = store->Plan({ea, eb, ec, ed});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].fileName, "a.zip");
  EXPECT_EQ((*r)[1].fileName, "d.zip");
  // The installed copy was taken into the cache; the damaged copy is gone.
  EXPECT_EQ(readText(store->cachePath(ec)), c);
  EXPECT_FALSE(fs::exists(store->cachePath(ed)));
  // The store remembers the player's own spelling of the name, and Activate then leaves C.ZIP in
  // place instead of adding c.zip.
  EXPECT_EQ(store->installedPath(ec), mods() / "C.ZIP");

  // Once downloaded, activation keeps the player's file under its own name.
  ASSERT_TRUE(storeBytes(ea, a));
  ASSERT_TRUE(storeBytes(ed, d));
  auto act = store->Activate({ea, eb, ec, ed});
  ASSERT_TRUE(act.result) << act.result.error().text();
  EXPECT_TRUE(act.warnings.empty());
  EXPECT_EQ(names(mods()), (std::set<std::string>{"C.ZIP", "a.zip", "b.zip", "d.zip"}));
  EXPECT_EQ(readText(mods() / "C.ZIP"), c);
  EXPECT_EQ(readText(mods() / "d.zip"), d);
}

// A protected entry is never downloaded. Planning fails, naming the mods folder, unless the
// archive is installed or cached.
TEST_F(ModStoreTest, ProtectedModsMustBeThere) {
  std::string p = archive("p");
  ModListEntry e = entryFor("locked.zip", p, true);
  auto missing = store->Plan({e});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            strf("the server requires the protected mod \"locked.zip\", which it does not distribute; get it from "
                 "the server owner and put it into %s",
                 mods()));

  // Found under another case; Plan imports it into the cache, which is why the plan after removing
  // it still succeeds.
  putMods("Locked.zip", p);
  auto installed = store->Plan({e});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(installed->empty());

  fs::remove(mods() / "Locked.zip");  // now only the cache has it (imported above)
  auto cachedOnly = store->Plan({e});
  ASSERT_TRUE(cachedOnly) << cachedOnly.error().text();
  EXPECT_TRUE(cachedOnly->empty());
}

// From the cases below, 100 MiB needs 356 MiB free, so the store keeps 256 MiB in reserve; with
// 300 MiB free both Plan and Store refuse.
TEST_F(ModStoreTest, FreeSpaceIsKept) {
  freeBytes = 300 * kMiB;
  ModListEntry big{"big.zip", 100 * kMiB, "sha256", std::string(64, 'b'), false};
  auto plan = store->Plan({big});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), strf("not enough free disk space: downloading the server's mods needs 100.0 MB in "
                                      "%s, and the drive has 300.0 MB free",
                                      cache()));
  // Store checks space before it reads: the reader is never called and the cache stays empty.
  MemReader r{std::string(10, 'x')};
  auto st = store->Store(big, r.fn(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), strf("not enough free disk space: mod big.zip needs 100.0 MB in %s, and the drive "
                                    "has 300.0 MB free",
                                    cache()));
  EXPECT_EQ(r.calls, 0);
  EXPECT_TRUE(names(cache()).empty());

  struct Case {
    std::optional<int64_t> free;
    int64_t need;
    std::string want;  // empty: allowed
  } cases[] = {
      {std::nullopt, 100 * kGiB, ""},
      {356 * kMiB, 100 * kMiB, ""},
      {356 * kMiB - 1, 100 * kMiB, "not enough free disk space: x needs 100.0 MB in /d, and the drive has 356.0 MB free"},
      {-5, 1, "not enough free disk space: x needs 1 B in /d, and the drive has 0 B free"},
  };
  // Unknown free space allows even 100 GiB. Negative free space prints as 0 B, and 1 byte plus the
  // reserve exceeds it.
  for (const Case& c : cases) {
    auto got = checkFreeSpace([&](const fs::path&) { return c.free; }, "/d", c.need, "x");
    EXPECT_EQ(got ? "" : got.error().text(), c.want);
  }
}

// ---- storing ---------------------------------------------------------------------------------

TEST_F(ModStoreTest, StoreWritesVerifiedFilesInChunks) {
  std::string bytes = archive("big", 700'000);
  ModListEntry e = entryFor("big.zip", bytes);
  // An uppercase hash is accepted; the cache file is still named by the lowercase form.
  for (char& ch : e.hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));  // any case
  // Store must read exactly fileSize bytes and leave the trailing "next frame" unread.
  MemReader r{bytes + "next frame"};  // bytes after the archive belong to someone else
  // Short reads of 100000 bytes force Store to loop, and no single request may exceed
  // kDownloadChunk.
  r.step = 100'000;
  std::vector<int64_t> progress;
  auto st = store->Store(e, r.fn(), [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.pos, bytes.size());
  EXPECT_LE(r.largestAsk, kDownloadChunk);
  ASSERT_FALSE(progress.empty());
  // Progress values never decrease and end at the full size.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(names(cache()), (std::set<std::string>{hexLower(sha256(bytes)) + ".zip"}));
  EXPECT_EQ(readText(store->cachePath(e)), bytes);
}

TEST_F(ModStoreTest, FailedStoresLeaveNothing) {
  std::string bytes = archive("m", 600'000);
  ModListEntry e = entryFor("m.zip", bytes);
  std::string altered = bytes;
  // Flipping one bit in the middle keeps the size and changes only the hash.
  altered[300'000] ^= 0x20;
  struct Case {
    const char* what;
    ReadFn read;
    std::string wantPrefix;
  };
  MemReader wrong{altered}, shortInput{bytes.substr(0, 400'000)};
  // Shared by the read-error case: the first call fills the buffer with 'x', and every later call
  // fails with a network error.
  int calls = 0;
  // Only the start of each message is compared; the short-input case stops at "600", so the rest
  // of the total is not pinned.
  Case cases[] = {
      {"wrong bytes", wrong.fn(),
       strf("mod m.zip: sha256 mismatch (got %s, want %s)", hexLower(sha256(altered)), e.hash)},
      {"input ends early", shortInput.fn(), "mod m.zip: unexpected end of data after 400000 of 600"},
      {"read error",
       [&](char* buf, size_t n) -> Result<size_t> {
         if (++calls > 1) return fail(Error("connection reset by peer", ErrorKind::Network));
         std::fill_n(buf, n, 'x');
         return n;
       },
       "mod m.zip: connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = store->Store(e, c.read, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.wantPrefix)) << st.error().text();
    // After each failure the cache folder is empty: no partial file and no temporary file remains.
    EXPECT_TRUE(names(cache()).empty());
  }
  auto mismatch = store->Store(e, MemReader{altered}.fn(), nullptr);
  ASSERT_FALSE(mismatch);
  // The mismatch carries the kErrHashMismatch tag, so callers can tell it apart from other
  // failures with is().
  EXPECT_TRUE(mismatch.error().is(kErrHashMismatch));
}

// ---- activating ------------------------------------------------------------------------------

TEST_F(ModStoreTest, ActivateMakesTheFolderHoldExactlyTheList) {
  std::string a = archive("a"), b = archive("b");
  ModListEntry ea = entryFor("a.zip", a), eb = entryFor("b.zip", b);
  ASSERT_TRUE(storeBytes(ea, a));
  ASSERT_TRUE(storeBytes(eb, b));
  putMods("old-server.zip", "stray");
  putMods("notes.txt", "stray");
  // A temporary copy left by a crash is removed like any other stray file.
  putMods(".dvtmp-0123456789abcdef", "a copy a crash left");
  // A same-named file with other bytes is replaced by the cached archive.
  putMods("b.zip", "an older b of another size");
  // Folders are left alone, and so is everything inside them.
  fs::create_directories(mods() / "player-folder");
  writeText(mods() / "player-folder" / "keep.zip", "kept");
  // Backdated by two days so the check below proves that activation refreshes the cache copy's
  // last-use time, which pruning then respects.
  setAge(store->cachePath(ea), 48h);

  auto act = store->Activate({ea, eb});
  ASSERT_TRUE(act.result) << act.result.error().text();
  EXPECT_TRUE(act.warnings.empty());
  EXPECT_EQ(names(mods()), (std::set<std::string>{"a.zip", "b.zip", "player-folder/"}));
  EXPECT_EQ(readText(mods() / "a.zip"), a);
  EXPECT_EQ(readText(mods() / "b.zip"), b);
  EXPECT_EQ(readText(mods() / "player-folder" / "keep.zip"), "kept");
  // The cache copies count as just used.
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(store->cachePath(ea)), 1h);
}

TEST_F(ModStoreTest, ActivateReportsDamagedOrMissingCacheCopies) {
  std::string a = archive("a"), b = archive("b");
  ModListEntry ea = entryFor("a.zip", a), eb = entryFor("b.zip", b);
  // The right size with the wrong bytes: Activate hashes the copy, deletes it and refuses.
  putCache(ea, std::string(a.size(), 'z'));  // right size, wrong bytes
  auto act = store->Activate({ea});
  ASSERT_FALSE(act.result);
  EXPECT_EQ(act.result.error().text(),
            "the cached copy of mod a.zip was damaged and has been deleted; join again to download it again");
  EXPECT_FALSE(fs::exists(store->cachePath(ea)));
  EXPECT_TRUE(names(mods()).empty());  // no final name, no temporary copy

  auto missing = store->Activate({eb});
  ASSERT_FALSE(missing.result);
  EXPECT_TRUE(missing.result.error().text().starts_with("mod b.zip missing from cache: ")) << missing.result.error().text();
  // A missing copy is reported with the NotFound kind, and nothing is written into the mods
  // folder.
  EXPECT_EQ(missing.result.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(names(mods()).empty());
}

// ---- pruning ---------------------------------------------------------------------------------

TEST_F(ModStoreTest, PruneDropsLeastRecentlyUsedToTheLimit) {
  // Worked limit: nine 1000-byte archives plus the 500-byte fresh download make 9500 bytes.
  // Keeping at most 8000 leaves room for seven archives (7000 + 500), so the two oldest (9 and 8
  // days) go. The 2-hour-old temporary file is removed as a leftover.
  open(8000);
  fs::create_directories(cache());
  // Nine archives of 1000 bytes, last used 1 to 9 days ago in an order unlike their names.
  const int ageDays[] = {3, 9, 1, 7, 5, 2, 8, 4, 6};
  for (int i = 0; i < 9; ++i) {
    // 64-digit names make the files look like hash-named cache entries.
    fs::path p = cache() / strf("%064d.zip", i);
    writeText(p, std::string(1000, 'x'));
    setAge(p, std::chrono::hours(24 * ageDays[i]));
  }
  writeText(cache() / "dl-old.tmp", "left by a crash");
  setAge(cache() / "dl-old.tmp", 2h);
  writeText(cache() / "dl-new.tmp", std::string(500, 'y'));  // a download in progress counts
  store->Prune();
  std::set<std::string> want = {"dl-new.tmp"};
  for (int i = 0; i < 9; ++i)
    if (ageDays[i] <= 7) want.insert(strf("%064d.zip", i));  // the 9- and 8-day-old ones went
  EXPECT_EQ(names(cache()), want);

  // Under the default limit, 7500 bytes is far below the cap, so nothing more is removed.
  open(0);  // 8 GiB: small files stay
  store->Prune();
  EXPECT_EQ(names(cache()), want);
}

// ---- hash memory -----------------------------------------------------------------------------

TEST_F(ModStoreTest, HashMemoryReadsEachUnchangedFileOnce) {
  fs::path p = tmp / "f.zip";
  std::string bytes = archive("f");
  writeText(p, bytes);
  std::string h = hexLower(sha256(bytes));
  int64_t reads = fileHashReads();
  // The first check hashes the file. The later checks, including one against a wrong hash and one
  // after touchFile, are answered from memory with no further read.
  EXPECT_TRUE(sameFileHash(p, h));
  EXPECT_EQ(fileHashReads(), reads + 1);
  EXPECT_TRUE(sameFileHash(p, h));
  EXPECT_FALSE(sameFileHash(p, std::string(64, '0')));
  touchFile(p);
  EXPECT_TRUE(sameFileHash(p, h));
  EXPECT_EQ(fileHashReads(), reads + 1);

  // Same size, other bytes, another time: read again.
  std::string other = bytes;
  other[10] ^= 1;
  // Same size but new bytes and a different time: the memory no longer matches, so the file is
  // read again.
  writeText(p, other);
  setAge(p, 10s);
  EXPECT_FALSE(sameFileHash(p, h));
  EXPECT_EQ(fileHashReads(), reads + 2);
  EXPECT_FALSE(sameFileHash(tmp / "missing.zip", h));
}

// After the first activation, Plan, a second Activate and Inspect must all work without hashing
// any file.
TEST_F(ModStoreTest, WarmJoinReadsNothing) {
  std::vector<ModListEntry> list;
  for (int i = 0; i < 5; ++i) {
    std::string bytes = archive(strf("mod%d", i));
    list.push_back(entryFor(strf("mod%d.zip", i), bytes));
    ASSERT_TRUE(storeBytes(list.back(), bytes));
  }
  ASSERT_TRUE(store->Activate(list).result);
  int64_t reads = fileHashReads();
  auto plan = store->Plan(list);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->empty());
  auto act = store->Activate(list);
  ASSERT_TRUE(act.result) << act.result.error().text();
  auto contents = store->Inspect(list[0]);
  ASSERT_TRUE(contents) << contents.error().text();
  EXPECT_EQ(contents->files, 2);
  EXPECT_EQ(contents->scripts, 1);
  EXPECT_TRUE(contents->vehicles);
  EXPECT_EQ(fileHashReads(), reads);
}

// ---- hostile entries -------------------------------------------------------------------------

TEST_F(ModStoreTest, HostileEntriesWriteNothingAnywhere) {
  std::string bytes = archive("h");
  std::string good = hexLower(sha256(bytes));
  const int64_t size = static_cast<int64_t>(bytes.size());
  // The escape targets are named from a hash of this run's temporary path, so the existence checks
  // outside the temporary folder cannot match an unrelated file.
  std::string token = hexLower(sha256(sys::pathText(tmp.path()))).substr(0, 12);
  struct Case {
    std::string name;
    std::string hash;
    std::string wantPart;
  } cases[] = {
      {"../" + token + ".zip", good, "invalid mod file name"},
      {"..\\..\\" + token + ".zip", good, "invalid mod file name"},
      {"sub/../../" + token + ".zip", good, "invalid mod file name"},
      {"/tmp/" + token + ".zip", good, "invalid mod file name"},
      {"C:" + token + ".zip", good, "invalid mod file name"},
      {"c:\\" + token + ".zip", good, "invalid mod file name"},
      {"CON.zip", good, "device name"},
      {"lpt1 .zip", good, "device name"},
      {std::string("a\0b.zip", 7), good, "invalid mod file name"},
      {"..zip", good, "invalid mod file name"},
      {"Drovelin.zip", good, "reserved for Drovelin"},
      {"drovelin-extra.zip", good, "reserved for Drovelin"},
      {"fine.zip", "../../../../" + token, "invalid sha256"},
      {"fine.zip", std::string(62, 'a') + "/x", "invalid sha256"},
  };
  // The snapshot includes a player file and the cache folder, so any write, deletion or leftover
  // shows up as a difference.
  putMods("keep.zip", "the player's last session");
  fs::create_directories(cache());
  auto before = tree(tmp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.name) + " " + c.hash);
    ModListEntry e{c.name, size, "sha256", c.hash, false};
    // A valid entry comes first, so Plan must refuse the whole list before acting on the good one.
    auto plan = store->Plan({entryFor("ok.zip", bytes), e});
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().text().find(c.wantPart), std::string::npos) << plan.error().text();
    MemReader r{bytes};
    // Store must refuse before it reads any byte.
    EXPECT_FALSE(store->Store(e, r.fn(), nullptr));
    EXPECT_EQ(r.calls, 0);
    EXPECT_FALSE(store->Activate({e}).result);
    EXPECT_FALSE(store->Inspect(e));
    EXPECT_EQ(tree(tmp.path()), before);
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / (token + ".zip")));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / (token + ".zip")));
  }
}

// ---- file helpers ----------------------------------------------------------------------------

TEST_F(ModStoreTest, CaseInsensitiveLookupPrefersTheExactName) {
  putMods("Mod.zip", "1");
  EXPECT_EQ(existingCaseInsensitive(mods(), "mod.ZIP"), mods() / "Mod.zip");
  EXPECT_EQ(existingCaseInsensitive(mods(), "other.zip"), std::nullopt);
  EXPECT_EQ(existingCaseInsensitive(tmp / "nowhere", "Mod.zip"), std::nullopt);
  putMods("mod.zip", "2");
  // Only on a case-sensitive file system do both files exist, and then the exact spelling wins.
  // Otherwise the second write replaced Mod.zip's contents.
  if (names(mods()).size() == 2) {  // the file system tells case apart
    EXPECT_EQ(existingCaseInsensitive(mods(), "mod.zip"), mods() / "mod.zip");
    EXPECT_EQ(existingCaseInsensitive(mods(), "Mod.zip"), mods() / "Mod.zip");
  }
  // Names outside ASCII fold too.
  putMods("Ärger.zip", "3");
  // Case folding covers non-ASCII letters, such as Ä and ä.
  EXPECT_EQ(existingCaseInsensitive(mods(), "äRGER.zip"), mods() / "Ärger.zip");
}

TEST_F(ModStoreTest, CopyFileVerifiedRefusesWrongBytes) {
  std::string bytes = archive("c");
  fs::create_directories(mods());
  writeText(tmp / "src.zip", bytes);
  writeText(mods() / "dst.zip", "old");
  // A wrong hash leaves the existing target intact and leaves no temporary file beside it.
  auto bad = copyFileVerified(tmp / "src.zip", mods() / "dst.zip", std::string(64, 'e'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kErrHashMismatch));
  EXPECT_EQ(names(mods()), (std::set<std::string>{"dst.zip"}));
  EXPECT_EQ(readText(mods() / "dst.zip"), "old");

  // A verified copy replaces the old target in place.
  ASSERT_TRUE(copyFileVerified(tmp / "src.zip", mods() / "dst.zip", hexLower(sha256(bytes))));
  EXPECT_EQ(readText(mods() / "dst.zip"), bytes);
  EXPECT_EQ(names(mods()), (std::set<std::string>{"dst.zip"}));
  auto missing = copyFileVerified(tmp / "none.zip", mods() / "x.zip", hexLower(sha256(bytes)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(names(mods()), (std::set<std::string>{"dst.zip"}));
  // The source is opened before anything is created next to the target: its error comes first.
  missing = copyFileVerified(tmp / "none.zip", tmp / "no-folder" / "x.zip", hexLower(sha256(bytes)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open ")) << missing.error().text();
}

// ---- one store per process -------------------------------------------------------------------

TEST(ModStoreOpen, OneStorePerProcess) {
  TempDir tmp;
  ModStore::Options o;
  o.cacheDir = tmp / "cache";
  o.modsDir = tmp / "mods";
  auto first = ModStore::Open(o);
  ASSERT_TRUE(first);

  std::atomic<bool> opened{false};
  std::unique_ptr<ModStore> second;
  // This Open must wait while the first store is alive; the 200 ms sleep gives it time to return
  // if it wrongly did not wait.
  std::thread waiter([&] {
    auto s = ModStore::Open(o);
    ASSERT_TRUE(s) << s.error().text();
    second = std::move(*s);
    opened = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(opened.load()) << "a second store opened while the first was alive";
  // Releasing the first store lets the waiting Open finish.
  first->reset();
  waiter.join();
  EXPECT_TRUE(opened.load());

  // A stop request frees a waiter with a cancellation.
  std::stop_source stop;
  // Starts as an error so that the check below fails if the thread never assigns a result.
  Result<std::unique_ptr<ModStore>> third = fail(Error("not run"));
  std::thread canceled([&] { third = ModStore::Open(o, stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  // The second store still holds the lock, so the stop request is the only way out, and it yields
  // Canceled.
  stop.request_stop();
  canceled.join();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), ErrorKind::Canceled);
  second.reset();
  // The token is consulted only while waiting: once the store is free, Open succeeds even with a
  // stop already requested.
  EXPECT_TRUE(ModStore::Open(o, stop.get_token()));  // free again: a stopped token still opens it
}

}  // namespace
