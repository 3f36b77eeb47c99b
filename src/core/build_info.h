// This build's identity: the launcher's version and the built-in update feed and keys. They live
// in one small object (build_info.cpp, compiled with the values as definitions) rather than in
// the widely included build_config.h, so that a launcher of another version or with other update
// settings (the tests' variants) is a relink of the same objects.
//
// Thread use: constant values.
#pragma once

#include <string_view>

namespace drovelin::build {
const char* version();     // three dot-separated numbers
const char* updateUrl();   // empty: no built-in feed
const char* updateKeys();  // standard base64 Ed25519 keys, comma-separated; empty: none
}  // namespace drovelin::build
