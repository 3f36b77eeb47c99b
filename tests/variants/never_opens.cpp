// Start-up hook of a test launcher variant that never opens: everything starts as usual (the UI
// server even serves, on a taken-over address too), but the instance record is never written, so
// a starter or restarter watching for it sees a version that does not come up and kills it.
//
// Linked with -Wl,--wrap for the symbol below: the launcher's call to writeInstance lands here.
// The variable at the end names the real function, so that the link fails when its signature (and
// with it the symbol) changes instead of the wrap quietly doing nothing.
#include <chrono>
#include <thread>

#include "ui/instance.h"

namespace drovelin::variant {

Outcome neverWrite(const fs::path&, const InstanceInfo&) __asm__(
    "__wrap__ZN8drovelin13writeInstanceERKNSt10filesystem7__cxx114pathERKNS_12InstanceInfoE");
Outcome realWrite(const fs::path&, const InstanceInfo&) __asm__(
    "__real__ZN8drovelin13writeInstanceERKNSt10filesystem7__cxx114pathERKNS_12InstanceInfoE");

Outcome neverWrite(const fs::path&, const InstanceInfo&) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

extern Outcome (*const volatile kWrapped)(const fs::path&, const InstanceInfo&);
Outcome (*const volatile kWrapped)(const fs::path&, const InstanceInfo&) = &realWrite;

}  // namespace drovelin::variant
