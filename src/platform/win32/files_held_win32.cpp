/*
 * Holds an existing file open on Windows for as long as the returned object lives; the destructor
 * closes the handle.
 */
#include <windows.h>

#include "core/strf.h"
#include "platform/files_held.h"

namespace drovelin::sys {

namespace {
class WinHeldFile final : public HeldFile {
 public:
  explicit WinHeldFile(HANDLE h) : h_(h) {}
  ~WinHeldFile() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};
}  // namespace

Result<std::unique_ptr<HeldFile>> holdFileOpen(const std::filesystem::path& path) {
  // FILE_SHARE_READ alone lets others read the file but refuses any open for writing or deleting
  // while it is held.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error(strf("open %s: error %d", path, static_cast<int64_t>(GetLastError()))));
  return std::unique_ptr<HeldFile>(new WinHeldFile(h));
}

}  // namespace drovelin::sys
