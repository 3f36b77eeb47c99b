/*
 * Returns this build's version, update feed and keys from compile-time definitions.
 */
#include "core/build_info.h"

namespace drovelin::build {
const char* version() { return DROVELIN_BUILD_VERSION; }
const char* updateUrl() { return DROVELIN_BUILD_UPDATE_URL; }
const char* updateKeys() { return DROVELIN_BUILD_UPDATE_KEYS; }
}  // namespace drovelin::build
