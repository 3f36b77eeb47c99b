// The splash screen: a small borderless window with the logo, one line of text and an optional
// progress bar, shown by the installed starter while it checks for and applies updates. It runs
// its own thread and message loop. Where the system has no such window, NewSplash gives none,
// and Set and Close on none do nothing.
//
// Thread use: Set and Close may be called from any thread.
#pragma once

#include <memory>
#include <string>

namespace drovelin::splash {

class Splash {
 public:
  virtual ~Splash() = default;
  // Changes the text and the progress (negative hides the bar); repaints only on a change.
  virtual void Set(const std::string& text, double frac) = 0;
  // Closes the window and waits until its thread has ended.
  virtual void Close() = 0;
};

std::unique_ptr<Splash> NewSplash(const std::string& text);

// Null-safe forms for callers that hold a splash that may be none.
inline void Set(Splash* s, const std::string& text, double frac) {
  if (s) s->Set(text, frac);
}
inline void Close(Splash* s) {
  if (s) s->Close();
}

}  // namespace drovelin::splash
