// Holding a file open the way a running program does (read access, no delete or write sharing),
// so that tests can see how the launcher copes when the game has its files open.
#pragma once

#include <filesystem>
#include <memory>

#include "core/error.h"

namespace drovelin::sys {

class HeldFile {
 public:
  virtual ~HeldFile() = default;
};
Result<std::unique_ptr<HeldFile>> holdFileOpen(const std::filesystem::path& path);

}  // namespace drovelin::sys
