// Systems without a window of the launcher's own: the UI opens in a browser instead.
#include "shell/app_window.h"

namespace drovelin::appwin {

void InitDPI() {}
void SetLog(std::function<void(const std::string&)>) {}
Result<std::shared_ptr<Signal>> openAppWindow(const std::string&, const std::filesystem::path&) {
  return fail(Error("this system has no window of the launcher's own", ErrorKind::Unsupported));
}
bool focusAppWindow() { return false; }
bool appWindowOpen() { return false; }
void StopUI() {}
void UseRuntime(webview2::Runtime*) {}
Outcome RunOnUI(std::function<void()>) {
  return fail(Error("this system has no window of the launcher's own", ErrorKind::Unsupported));
}

}  // namespace drovelin::appwin

#include "shell/splash.h"

namespace drovelin::splash {
std::unique_ptr<Splash> NewSplash(const std::string&) { return nullptr; }
}  // namespace drovelin::splash
