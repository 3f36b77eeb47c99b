// Start-up hook of a test launcher variant that dies with a fatal error during its first start:
// its UI server cannot be made, new or taken over, so the launcher ends through its own fatal
// path ("drovelin-launcher: cannot start the UI server: ..." on standard error, exit code 1).
//
// Linked with -Wl,--wrap for the two symbols below: the launcher's calls land here. The
// variables at the end name the real functions, so that the link fails when a signature (and with
// it the symbol) changes instead of the wrap quietly doing nothing.
#include "ui/ui_server.h"

namespace drovelin::variant {

using Made = Result<std::unique_ptr<UIServer>>;

Made refuseNew(App&, int) __asm__("__wrap__ZN8drovelin8UIServer11NewUIServerERNS_3AppEi");
Made realNew(App&, int) __asm__("__real__ZN8drovelin8UIServer11NewUIServerERNS_3AppEi");
Made refuseResume(App&, int, const std::string&) __asm__(
    "__wrap__ZN8drovelin8UIServer14ResumeUIServerERNS_3AppEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
Made realResume(App&, int, const std::string&) __asm__(
    "__real__ZN8drovelin8UIServer14ResumeUIServerERNS_3AppEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");

Made refuseNew(App&, int) { return fail(Error("no UI server in this test build")); }
Made refuseResume(App&, int, const std::string&) { return fail(Error("no UI server in this test build")); }

extern Made (*const volatile kWrappedNew)(App&, int);
Made (*const volatile kWrappedNew)(App&, int) = &realNew;
extern Made (*const volatile kWrappedResume)(App&, int, const std::string&);
Made (*const volatile kWrappedResume)(App&, int, const std::string&) = &realResume;

}  // namespace drovelin::variant
