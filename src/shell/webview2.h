// A thin binding to the WebView2 control through its published COM interfaces, written without
// the platform's headers: objects are reached through their method tables by slot number, strings
// cross as NUL-terminated UTF-16 (char16_t, since wchar_t is 4 bytes on Linux), and every HRESULT
// is judged by the sign of its low 32 bits. The same code runs against fake objects on Linux.
//
// The handlers this binding gives the runtime count their references for real: the runtime may
// call a completion after Close or after a failed creation, so a handler outlives its WebView and
// such a late call does nothing.
//
// Thread use: Create, every WebView operation and every callback run on one thread (on Windows the
// apartment-threaded UI thread, whose message loop the runtime uses to call back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace drovelin::webview2 {

using HResult = int32_t;

struct Guid {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
  bool operator==(const Guid&) const = default;
};

struct Rect {
  int32_t left, top, right, bottom;
};

// Interface identifiers this binding asks for or answers to.
namespace iid {
extern const Guid Unknown, Environment, Controller, Controller2, Core, Settings, Settings3, Settings4,
    Settings5, Settings6, Settings9;
extern const Guid EnvironmentCompleted, ControllerCompleted, AddScriptCompleted, WebMessageReceived,
    DocumentTitleChanged, NavigationStarting, NewWindowRequested, PermissionRequested, ProcessFailed;
}  // namespace iid

// Method-table slots of the interfaces used (after QueryInterface 0, AddRef 1, Release 2).
namespace slot {
inline constexpr int QueryInterface = 0, AddRef = 1, Release = 2, Invoke = 3;
// ICoreWebView2Environment
inline constexpr int CreateController = 3;
// ICoreWebView2Controller / Controller2
inline constexpr int PutIsVisible = 4, PutBounds = 6, MoveFocus = 12, NotifyParentWindowPositionChanged = 23,
                     ControllerClose = 24, GetCoreWebView2 = 25, PutDefaultBackgroundColor = 27;
// ICoreWebView2
inline constexpr int GetSettings = 3, Navigate = 5, AddNavigationStarting = 7, AddPermissionRequested = 23,
                     AddProcessFailed = 25, AddScriptToExecuteOnDocumentCreated = 27, Reload = 31,
                     PostWebMessageAsString = 33, AddWebMessageReceived = 34, AddNewWindowRequested = 44,
                     AddDocumentTitleChanged = 46, GetDocumentTitle = 48;
// ICoreWebView2Settings … Settings9 (one flattened table)
inline constexpr int PutIsStatusBarEnabled = 10, PutAreDevToolsEnabled = 12, PutAreDefaultContextMenusEnabled = 14,
                     PutAreHostObjectsAllowed = 16, PutIsZoomControlEnabled = 18,
                     PutAreBrowserAcceleratorKeysEnabled = 24, PutIsPasswordAutosaveEnabled = 26,
                     PutIsGeneralAutofillEnabled = 28, PutIsPinchZoomEnabled = 30, PutIsSwipeNavigationEnabled = 32,
                     PutIsNonClientRegionSupportEnabled = 38;
// Event arguments
inline constexpr int WebMessageTryGetString = 5, NavigationGetUri = 3, NavigationPutCancel = 8,
                     NewWindowGetUri = 3, NewWindowPutHandled = 6, PermissionPutState = 7,
                     ProcessFailedGetKind = 3;
}  // namespace slot

inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003u);
inline constexpr int32_t kPermissionDeny = 2;
inline constexpr int32_t kBrowserProcessExited = 0;

// "HRESULT 0x%08X".
std::string hresultText(HResult hr);

// UTF-8 ↔ UTF-16. toUtf16 gives nullopt for text that is not valid UTF-8.
std::optional<std::u16string> toUtf16(std::string_view s);
std::string fromUtf16(const char16_t* s);

// What the binding needs from the system besides the objects themselves: finding the runtime,
// starting the environment, and freeing the strings the runtime hands out.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The installed runtime's version, or why there is none ("webview2: ..." texts).
  virtual Result<std::string> version() = 0;
  // Starts creating the environment for `dataDir`; the handler later receives (HRESULT, environment).
  virtual HResult createEnvironment(const std::u16string& dataDir, void* handler) = 0;
  // Frees a string the runtime allocated (CoTaskMemFree).
  virtual void freeString(char16_t* s) = 0;
};

struct Options {
  std::string DataDir;
  bool DevTools = false;
  uint32_t Background = 0;  // 0x00RRGGBB, always drawn opaque
  std::function<void(const std::string&)> OnMessage;
  std::function<void(const std::string&)> OnTitle;
  std::function<bool(const std::string&)> OnNavigate;  // none = allow all
  std::function<void(const std::string&)> OnNewWindow;
  std::function<void(int32_t kind)> OnProcessFailed;  // the runtime's process-failure kind
};

// The COREWEBVIEW2_COLOR of an opaque 0x00RRGGBB colour, packed as the runtime takes it by value
// (bytes A, R, G, B in memory).
uint32_t packColor(uint32_t rgb);

struct State;

class WebView {
 public:
  explicit WebView(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  Outcome Navigate(const std::string& url);
  // Adds a script run at the creation of every document; `done` (may be none) gets the runtime's
  // confirmation. An immediate failure is returned and `done` is not called.
  Outcome AddScript(const std::string& script, std::function<void(const Outcome&)> done);
  void Post(const std::string& text);
  void Focus();
  void NotifyMoved();
  void Reload();
  void SetBounds(Rect r);
  bool NativeDrag() const;
  // Closes the control and releases the interfaces it holds (each once); a second call does nothing.
  void Close();

 private:
  std::shared_ptr<State> st_;
};

using CreateDone = std::function<void(std::shared_ptr<WebView>, std::optional<Error>)>;

// How many of the binding's handler objects are alive (for tests: every one is freed once the
// runtime has let go of it).
int liveHandlers();

// Starts creating a control inside `parent`. An immediate error is returned and `done` is never
// called; otherwise `done` is called exactly once, later, on the same thread.
Outcome Create(Runtime& rt, void* parent, Options opt, CreateDone done);

}  // namespace drovelin::webview2
