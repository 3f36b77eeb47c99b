// Reads the 8-bit RGBA, non-interlaced PNG images the launcher carries (its logo) into an RGBA
// image; anything else is refused.
#pragma once

#include <string_view>

#include "core/error.h"
#include "shell/splash_frame.h"

namespace drovelin::splash {
Result<Image> readPng(std::string_view bytes);
}
