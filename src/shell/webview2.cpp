/*
 * Drives the WebView2 control through raw COM method tables. call fetches a function from a
 * numbered slot of an object's table, and Handler is the launcher's own minimal COM object that
 * the runtime calls back for completions and events. Create chains the asynchronous steps: the
 * environment completion asks for a controller, and the controller completion takes a reference,
 * applies settings in setup, registers the event handlers and hands a WebView to done. State is
 * held strongly by the WebView and the creation handlers and weakly by the event and script
 * handlers. After closeControl, the WebView calls that reach the control do nothing or fail with
 * Closed.
 */
#include "shell/webview2.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "core/strf.h"
#include "core/unicode.h"

namespace drovelin::webview2 {

namespace iid {
// Interface ids passed to QueryInterface and stored in each Handler as the one interface it
// answers to besides Unknown.
const Guid Unknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid Environment{0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
const Guid Controller{0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
const Guid Controller2{0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
const Guid Core{0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
const Guid Settings{0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
const Guid Settings3{0xFDB5AB74, 0xAF33, 0x4854, {0x84, 0xF0, 0x0A, 0x63, 0x1D, 0xEB, 0x5E, 0xBA}};
const Guid Settings4{0xCB56846C, 0x4168, 0x4D53, {0xB0, 0x4F, 0x03, 0xB6, 0xD6, 0x79, 0x6F, 0xF2}};
const Guid Settings5{0x183E7052, 0x1D03, 0x43A0, {0xAB, 0x99, 0x98, 0xE0, 0x43, 0xB6, 0x6B, 0x39}};
const Guid Settings6{0x11CB3ACD, 0x9BC8, 0x43B8, {0x83, 0xBF, 0xF4, 0x07, 0x53, 0x71, 0x4F, 0x87}};
const Guid Settings9{0x0528A73B, 0xE92D, 0x49F4, {0x92, 0x7A, 0xE5, 0x47, 0xDD, 0xDA, 0xA3, 0x7D}};
const Guid EnvironmentCompleted{0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
const Guid ControllerCompleted{0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
const Guid AddScriptCompleted{0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
const Guid WebMessageReceived{0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
const Guid DocumentTitleChanged{0xF5F2B923, 0x953E, 0x4042, {0x9F, 0x95, 0xF3, 0xA1, 0x18, 0xE1, 0xAF, 0xD4}};
const Guid NavigationStarting{0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
const Guid NewWindowRequested{0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
const Guid PermissionRequested{0x15E1C6A3, 0xC72A, 0x4DF3, {0x91, 0xD7, 0xD0, 0x97, 0xFB, 0xEC, 0x6B, 0xFD}};
const Guid ProcessFailed{0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
}  // namespace iid

// Prints the unsigned bits as eight hex digits, so a negative failure code shows its full 32-bit
// pattern.
std::string hresultText(HResult hr) { return strf("HRESULT 0x%08X", static_cast<uint32_t>(hr)); }

std::optional<std::u16string> toUtf16(std::string_view s) {
  std::u16string out;
  // A UTF-8 sequence never yields more UTF-16 units than it has bytes, so this reserve covers the
  // whole result.
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = unicode::decodeOne(s);
    // Any invalid UTF-8 sequence refuses the whole text instead of replacing it.
    if (!d) return std::nullopt;
    char32_t c = d->cp;
    if (c >= 0x10000) {
      c -= 0x10000;
      // A code point above the 16-bit range is split into a surrogate pair. U+1F600 leaves 0xF600,
      // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    s.remove_prefix(d->len);
  }
  return out;
}

std::string fromUtf16(const char16_t* s) {
  std::string out;
  if (!s) return out;
  for (size_t i = 0; s[i]; ++i) {
    char32_t c = s[i];
    // Since s[i] is not the terminator, reading s[i + 1] reaches at worst the terminating zero,
    // which fails the low-surrogate test.
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    unicode::appendUtf8(out, c);
  }
  return out;
}

// Turns 0xRRGGBB into a value with full alpha in the low byte, followed by red, green and blue.
// For example, 0x123456 becomes 0x563412FF.
uint32_t packColor(uint32_t rgb) {
  uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return 0xFFu | (r << 8) | (g << 16) | (b << 24);
}

namespace {

// Calls the method in `slot` of a COM object: the object is always the first argument.
template <class R = HResult, class... A>
R call(void* obj, int slotNo, A... args) {
  // Reads the object's first word as the address of its method table and casts the entry at slotNo
  // to a function of exactly the argument types passed. Each call site must therefore pass types
  // matching that slot's real signature.
  auto table = *static_cast<void* const* const*>(obj);
  return reinterpret_cast<R (*)(void*, A...)>(table[slotNo])(obj, args...);
}
uint32_t addRef(void* obj) { return call<uint32_t>(obj, slot::AddRef); }
uint32_t release(void* obj) { return call<uint32_t>(obj, slot::Release); }
void* query(void* obj, const Guid& id) {
  void* out = nullptr;
  // A failed QueryInterface gives nullptr. A returned pointer carries a reference that the caller
  // releases, as each query call in this file does.
  if (call(obj, slot::QueryInterface, &id, &out) < 0) return nullptr;
  return out;
}

struct EventToken {
  int64_t value;
};

// The launcher's own COM object for a completion or an event. It counts its references and frees
// itself at zero, so the runtime may hold and call it for as long as it likes.
std::atomic<int> gLiveHandlers{0};

// table must be the first member, because call and the runtime find the method table at the
// object's address. refs starts at 1 for the creator, and own is the one id besides Unknown that
// hQuery accepts. fn takes both invocation arguments, with the first widened to uintptr_t so that
// completions and events share one type.
struct Handler {
  const void* const* table;
  std::atomic<uint32_t> refs{1};
  Guid own;
  std::function<void(uintptr_t, void*)> fn;  // (first argument, second argument)
};

HResult hQuery(void* self, const Guid* id, void** out) {
  if (!out) return kPointer;
  auto* h = static_cast<Handler*>(self);
  if (id && (*id == iid::Unknown || *id == h->own)) {
    // A successful query adds a reference, so the caller's later release balances it.
    h->refs.fetch_add(1);
    *out = self;
    return 0;
  }
  *out = nullptr;
  return kNoInterface;
}
uint32_t hAddRef(void* self) { return static_cast<Handler*>(self)->refs.fetch_add(1) + 1; }
uint32_t hRelease(void* self) {
  auto* h = static_cast<Handler*>(self);
  // fetch_sub returns the count before the decrement, so subtracting one gives what is left. The
  // handler deletes itself when no holder remains.
  uint32_t left = h->refs.fetch_sub(1) - 1;
  if (left == 0) {
    delete h;
    gLiveHandlers.fetch_sub(1);
  }
  return left;
}
// Completions receive (HRESULT, object or string): only the low 32 bits of the first are valid.
HResult hInvokeCompletion(void* self, HResult hr, void* arg) {
  // The runtime is always told 0, whatever fn does.
  static_cast<Handler*>(self)->fn(static_cast<uintptr_t>(static_cast<uint32_t>(hr)), arg);
  return 0;
}
// Events receive (sender, arguments).
HResult hInvokeEvent(void* self, void* sender, void* args) {
  static_cast<Handler*>(self)->fn(reinterpret_cast<uintptr_t>(sender), args);
  return 0;
}

// The entries run query, add-ref, release, invoke: the three standard IUnknown slots followed by
// the single Invoke method of a handler interface.
const void* const kCompletionTable[] = {reinterpret_cast<const void*>(&hQuery), reinterpret_cast<const void*>(&hAddRef),
                                        reinterpret_cast<const void*>(&hRelease),
                                        reinterpret_cast<const void*>(&hInvokeCompletion)};
const void* const kEventTable[] = {reinterpret_cast<const void*>(&hQuery), reinterpret_cast<const void*>(&hAddRef),
                                   reinterpret_cast<const void*>(&hRelease),
                                   reinterpret_cast<const void*>(&hInvokeEvent)};

Handler* completion(const Guid& own, std::function<void(HResult, void*)> fn) {
  // The new handler has one reference, owned by the caller, who passes it to the runtime and then
  // releases it. gLiveHandlers counts handlers that are not yet deleted.
  auto* h = new Handler{kCompletionTable, {}, own, nullptr};
  gLiveHandlers.fetch_add(1);
  h->refs = 1;
  // The HRESULT travels as its unsigned 32 bits and is cast back here, which restores negative
  // failure codes.
  h->fn = [fn = std::move(fn)](uintptr_t a, void* b) { fn(static_cast<HResult>(static_cast<uint32_t>(a)), b); };
  return h;
}
Handler* event(const Guid& own, std::function<void(void*, void*)> fn) {
  auto* h = new Handler{kEventTable, {}, own, nullptr};
  gLiveHandlers.fetch_add(1);
  h->refs = 1;
  h->fn = [fn = std::move(fn)](uintptr_t a, void* b) { fn(reinterpret_cast<void*>(a), b); };
  return h;
}

// Failures carry the HRESULT itself as well as its text, under ErrorKind::Other.
Error hrError(std::string_view what, HResult hr) {
  return Error(strf("webview2: %s: %s", what, hresultText(hr)), ErrorKind::Other, hr);
}

}  // namespace

// Reports how many handlers have been created and not yet freed.
int liveHandlers() { return gLiveHandlers.load(); }

// controller, core and settings each hold one reference taken during creation and dropped in
// closeControl. finished marks that done has been consumed or abandoned, and closed stops every
// later control call.
struct State {
  Runtime* rt = nullptr;
  Options opt;
  void* controller = nullptr;
  void* core = nullptr;
  void* settings = nullptr;
  bool native = false;
  bool finished = false;  // the creation's completion has run
  bool closed = false;
  CreateDone done;

  // Reads a string the runtime allocated through `slotNo` of `obj`, and frees it.
  std::optional<std::string> getString(void* obj, int slotNo) {
    // The runtime allocates the string, and it is freed through rt->freeString even when the call
    // reported failure. A failed call or a null string yields none.
    char16_t* s = nullptr;
    HResult hr = call(obj, slotNo, &s);
    std::optional<std::string> out;
    if (hr >= 0 && s) out = fromUtf16(s);
    if (s) rt->freeString(s);
    return out;
  }

  void closeControl() {
    if (closed) return;
    closed = true;
    // The controller is closed before the references are dropped, and each pointer is nulled so
    // nothing reaches it afterwards.
    if (controller) call(controller, slot::ControllerClose);
    for (void** p : {&settings, &core, &controller}) {
      if (*p) release(*p);
      *p = nullptr;
    }
  }

  void report(Error e) {
    // Only the first outcome is reported. done is moved out, so it runs once and releases what it
    // captured.
    if (finished) return;
    finished = true;
    auto d = std::move(done);
    if (d) d(nullptr, std::move(e));
  }

  Outcome setup();
  void registerEvents(const std::shared_ptr<State>& self);
};

Outcome State::setup() {
  void* c = nullptr;
  HResult hr = call(controller, slot::GetCoreWebView2, &c);
  // A success code with a null pointer still fails, reported as kPointer. A pointer returned
  // alongside a failure code is released.
  if (hr < 0 || !c) {
    if (c) release(c);
    return fail(hrError("no core webview", hr < 0 ? hr : kPointer));
  }
  core = c;
  // Controller2 is optional; without it the default background colour is not set.
  if (void* c2 = query(controller, iid::Controller2)) {
    call(c2, slot::PutDefaultBackgroundColor, packColor(opt.Background));
    release(c2);
  }
  void* s = nullptr;
  hr = call(core, slot::GetSettings, &s);
  if (hr < 0 || !s) {
    if (s) release(s);
    return fail(hrError("no settings", hr < 0 ? hr : kPointer));
  }
  settings = s;
  // DevTools governs the developer tools, the default context menus and, through Settings3, the
  // accelerator keys together. The status bar, host objects and zoom control are switched off.
  const int32_t dev = opt.DevTools ? 1 : 0;
  call(settings, slot::PutIsStatusBarEnabled, int32_t{0});
  call(settings, slot::PutAreDevToolsEnabled, dev);
  call(settings, slot::PutAreDefaultContextMenusEnabled, dev);
  call(settings, slot::PutAreHostObjectsAllowed, int32_t{0});
  call(settings, slot::PutIsZoomControlEnabled, int32_t{0});
  // Each newer settings interface is queried separately, so a runtime lacking one still gets the
  // settings it has.
  if (void* s3 = query(settings, iid::Settings3)) {
    call(s3, slot::PutAreBrowserAcceleratorKeysEnabled, dev);
    release(s3);
  }
  if (void* s4 = query(settings, iid::Settings4)) {
    call(s4, slot::PutIsPasswordAutosaveEnabled, int32_t{0});
    call(s4, slot::PutIsGeneralAutofillEnabled, int32_t{0});
    release(s4);
  }
  if (void* s5 = query(settings, iid::Settings5)) {
    call(s5, slot::PutIsPinchZoomEnabled, int32_t{0});
    release(s5);
  }
  if (void* s6 = query(settings, iid::Settings6)) {
    call(s6, slot::PutIsSwipeNavigationEnabled, int32_t{0});
    release(s6);
  }
  if (void* s9 = query(settings, iid::Settings9)) {
    // native is true only when the runtime accepts non-client region support, and it stays false
    // without Settings9.
    native = call(s9, slot::PutIsNonClientRegionSupportEnabled, int32_t{1}) >= 0;
    release(s9);
  }
  return ok();
}

// Event handlers hold the state weakly: once the WebView is gone or closed, a call does nothing.
void State::registerEvents(const std::shared_ptr<State>& self) {
  std::weak_ptr<State> weak = self;
  // Returns the state only while it exists and is not closed, so a late event after Close or
  // destruction is dropped.
  auto live = [weak]() -> std::shared_ptr<State> {
    auto st = weak.lock();
    return st && !st->closed ? st : nullptr;
  };
  auto add = [&](int slotNo, const Guid& own, std::function<void(State&, void*, void*)> fn) {
    Handler* h = event(own, [live, fn = std::move(fn)](void* sender, void* args) {
      if (auto st = live()) fn(*st, sender, args);
    });
    EventToken token{};
    // The core takes its own reference to the handler. The registration token is not kept.
    call(core, slotNo, static_cast<void*>(h), &token);
    release(h);  // the core keeps its own reference while it needs the handler
  };
  add(slot::AddWebMessageReceived, iid::WebMessageReceived, [](State& st, void*, void* args) {
    if (!args) return;
    auto text = st.getString(args, slot::WebMessageTryGetString);  // fails for messages that are not strings
    if (text && st.opt.OnMessage) st.opt.OnMessage(*text);
  });
  add(slot::AddDocumentTitleChanged, iid::DocumentTitleChanged, [](State& st, void*, void*) {
    auto title = st.getString(st.core, slot::GetDocumentTitle);
    if (title && st.opt.OnTitle) st.opt.OnTitle(*title);
  });
  add(slot::AddNavigationStarting, iid::NavigationStarting, [](State& st, void*, void* args) {
    if (!args) return;
    // A missing URI becomes empty and OnNavigate still decides. A false result cancels the
    // navigation, and with no OnNavigate every navigation proceeds.
    auto uri = st.getString(args, slot::NavigationGetUri).value_or("");
    if (st.opt.OnNavigate && !st.opt.OnNavigate(uri)) call(args, slot::NavigationPutCancel, int32_t{1});
  });
  add(slot::AddNewWindowRequested, iid::NewWindowRequested, [](State& st, void*, void* args) {
    if (!args) return;
    auto uri = st.getString(args, slot::NewWindowGetUri).value_or("");
    // The request is marked handled before OnNewWindow runs, so the runtime opens no window of its
    // own even when no callback is set.
    call(args, slot::NewWindowPutHandled, int32_t{1});
    if (st.opt.OnNewWindow) st.opt.OnNewWindow(uri);
  });
  add(slot::AddPermissionRequested, iid::PermissionRequested, [](State&, void*, void* args) {
    // Every permission request is denied, whatever it asks for.
    if (args) call(args, slot::PermissionPutState, kPermissionDeny);
  });
  add(slot::AddProcessFailed, iid::ProcessFailed, [](State& st, void*, void* args) {
    if (!args) return;
    int32_t kind = -1;
    // OnProcessFailed only sees a kind that the getter actually returned.
    if (call(args, slot::ProcessFailedGetKind, &kind) < 0) return;
    if (st.opt.OnProcessFailed) st.opt.OnProcessFailed(kind);
  });
}

Outcome Create(Runtime& rt, void* parent, Options opt, CreateDone done) {
  // A runtime whose version cannot be read fails at once with that error, before any state is
  // made.
  if (auto v = rt.version(); !v) return fail(v.error());
  auto dataDir = toUtf16(opt.DataDir);
  if (!dataDir) return fail(Error("webview2: the data folder's name is not valid UTF-8", ErrorKind::InvalidInput));
  // The state is shared so that the creation handlers, which capture it, keep it alive until they
  // are freed.
  auto st = std::make_shared<State>();
  st->rt = &rt;
  st->opt = std::move(opt);
  st->done = std::move(done);

  // Creation handlers hold the state until they are released; a call after the creation
  // has finished (or failed) does nothing.
  Handler* envReady = completion(iid::EnvironmentCompleted, [st, parent](HResult hr, void* env) {
    // After a report or a synchronous failure, a late completion does nothing.
    if (st->finished) return;
    if (hr < 0 || !env) {
      st->report(hrError("creating the environment", hr < 0 ? hr : kPointer));
      return;
    }
    Handler* ctlReady = completion(iid::ControllerCompleted, [st](HResult hr2, void* ctl) {
      if (st->finished) return;
      if (hr2 < 0 || !ctl) {
        st->report(hrError("creating the control", hr2 < 0 ? hr2 : kPointer));
        return;
      }
      // The completion only lends the controller, so a reference of its own is taken before
      // storing it.
      addRef(ctl);
      st->controller = ctl;
      if (auto r = st->setup(); !r) {
        st->closeControl();
        st->report(r.error());
        return;
      }
      // Events are registered and the control made visible before done receives the WebView, so no
      // early event is missed.
      st->registerEvents(st);
      call(st->controller, slot::PutIsVisible, int32_t{1});
      st->finished = true;
      auto d = std::move(st->done);
      if (d) d(std::make_shared<WebView>(st), std::nullopt);
    });
    // ctlReady is released right after it is handed over; the runtime holds it from then on.
    HResult r = call(env, slot::CreateController, parent, static_cast<void*>(ctlReady));
    release(ctlReady);
    // A synchronous refusal to create the controller goes to done, since Create has already
    // returned.
    if (r < 0) st->report(hrError("creating the control", r));
  });
  HResult hr = rt.createEnvironment(*dataDir, envReady);
  release(envReady);
  if (hr < 0) {
    // A synchronous failure is returned directly instead of through done. finished is set and done
    // cleared, so done is never called for this attempt.
    st->finished = true;
    st->done = nullptr;
    return fail(hrError("creating the environment", hr));
  }
  return ok();
}

// Destruction closes the control; closeControl does nothing if Close already ran.
WebView::~WebView() { Close(); }

Outcome WebView::Navigate(const std::string& url) {
  // A closed control, or one whose setup never reached the core, fails with Closed before any
  // conversion.
  if (st_->closed || !st_->core) return fail(Error("webview2: the control is closed", ErrorKind::Closed));
  auto u = toUtf16(url);
  if (!u) return fail(Error("webview2: the address is not valid UTF-8", ErrorKind::InvalidInput));
  HResult hr = call(st_->core, slot::Navigate, static_cast<const char16_t*>(u->c_str()));
  if (hr < 0) return fail(Error(hresultText(hr), ErrorKind::Other, hr));
  return ok();
}

Outcome WebView::AddScript(const std::string& script, std::function<void(const Outcome&)> done) {
  if (st_->closed || !st_->core) return fail(Error("webview2: the control is closed", ErrorKind::Closed));
  auto s = toUtf16(script);
  if (!s) return fail(Error("webview2: the script is not valid UTF-8", ErrorKind::InvalidInput));
  // The script completion holds the state weakly, so a pending completion does not keep it alive,
  // and done is skipped once the control is closed.
  std::weak_ptr<State> weak = st_;
  // The second argument of this completion is the script's id (a string), not an object.
  Handler* h = completion(iid::AddScriptCompleted, [weak, done = std::move(done)](HResult hr, void*) {
    auto st = weak.lock();
    if (!st || st->closed || !done) return;
    if (hr < 0) {
      done(fail(Error(hresultText(hr), ErrorKind::Other, hr)));
    } else {
      done(ok());
    }
  });
  HResult hr = call(st_->core, slot::AddScriptToExecuteOnDocumentCreated, static_cast<const char16_t*>(s->c_str()),
                    static_cast<void*>(h));
  release(h);
  if (hr < 0) return fail(Error(hresultText(hr), ErrorKind::Other, hr));
  return ok();
}

void WebView::Post(const std::string& text) {
  // Text sent while closed, or text that is not valid UTF-8, is dropped without any report.
  if (st_->closed || !st_->core) return;
  auto s = toUtf16(text);
  if (!s) return;
  call(st_->core, slot::PostWebMessageAsString, static_cast<const char16_t*>(s->c_str()));
}

void WebView::Focus() {
  if (!st_->closed && st_->controller) call(st_->controller, slot::MoveFocus, int32_t{0});
}
void WebView::NotifyMoved() {
  if (!st_->closed && st_->controller) call(st_->controller, slot::NotifyParentWindowPositionChanged);
}
void WebView::Reload() {
  if (!st_->closed && st_->core) call(st_->core, slot::Reload);
}
void WebView::SetBounds(Rect r) {
  if (!st_->closed && st_->controller) call(st_->controller, slot::PutBounds, r);
}
// native is set only by setup, so this is false until creation has applied the settings.
bool WebView::NativeDrag() const { return st_->native; }
void WebView::Close() { st_->closeControl(); }

}  // namespace drovelin::webview2
