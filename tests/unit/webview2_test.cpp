// The WebView2 binding against fake COM objects laid out slot by slot: the creation sequence,
// every failure point, reference counts and freed strings, the events, Close and late calls.
#include <gtest/gtest.h>

#include "fake_com.h"
#include "shell/webview2.h"

namespace drovelin {
namespace {

using namespace testing::com;
namespace wv = webview2;
using Seq = std::vector<std::pair<std::string, int>>;

// Error codes the fakes return to force failure paths; the tests only compare the hexadecimal text
// that the binding formats from them.
constexpr HResult kFail = static_cast<HResult>(0x80004005u);
constexpr HResult kNotFound = static_cast<HResult>(0x80070002u);
constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);

// Runtime fake: it records the data directory and keeps the environment completion handler (with a
// reference) so that a test can run it later through complete().
struct FakeRuntime : wv::Runtime {
  Journal* journal;
  // version() returns this value, so setting it to a failure stops Create before any COM call is
  // made.
  Result<std::string> ver = std::string("131.0.2903.146");
  // A negative value makes createEnvironment fail before it takes a reference, so handler stays
  // null and nothing needs to be released.
  HResult createResult = 0;
  std::u16string dataDir;
  void* handler = nullptr;

  explicit FakeRuntime(Journal* j) : journal(j) {}
  Result<std::string> version() override { return ver; }
  HResult createEnvironment(const std::u16string& dir, void* h) override {
    dataDir = dir;
    if (createResult < 0) return createResult;
    // Slot 1 is AddRef. The reference lasts as long as handler is stored and is dropped by
    // complete() through slot 2, which is what lets liveHandlers() reach zero.
    invoke<uint32_t>(h, 1);  // kept until it is called
    handler = h;
    return 0;
  }
  // Strings the binding gives back go to the journal, which the Rig destructor checks for leaks
  // and double frees.
  void freeString(char16_t* s) override { journal->freeString(s); }
};

// Runs a stored completion the way the runtime does (Invoke, then let go of it).
void complete(void*& handler, HResult hr, void* obj) {
  // Fails the test if no handler was stored, for example when creation stopped at an earlier
  // stage.
  ASSERT_NE(handler, nullptr);
  void* h = handler;
  // The stored handler is cleared before it is invoked, so a second complete() on the same handler
  // trips the assertion instead of touching a released object.
  handler = nullptr;
  // Slot 3 is Invoke with the result and the created object; the following slot 2 call drops the
  // reference taken when the handler was stored.
  invoke(h, 3, hr, obj);
  invoke<uint32_t>(h, 2);
}

// Builds the object graph env, ctl (with ctl2 behind Controller2), core and settings (with
// settings versions 3, 4, 5, 6 and 9). It also gives each slot that creation touches a fake
// behaviour.
struct Rig {
  World w;
  FakeRuntime rt{&w.journal};
  void* ctlHandler = nullptr;
  std::map<int, void*> events;  // add_* slot → handler the core holds
  int completions = 0;
  std::shared_ptr<wv::WebView> view;
  std::optional<Error> err;
  std::vector<std::string> got;
  bool allowNav = true;

  Rig() {
    auto& env = w.make("env");
    auto& ctl = w.make("ctl");
    auto& ctl2 = w.make("ctl2");
    auto& core = w.make("core");
    auto& set = w.make("settings");
    // QueryInterface answers: ctl yields ctl2 for Controller2, and settings yields one object per
    // newer settings interface. The full path therefore runs unless a test erases an answer.
    ctl.answers[key(wv::iid::Controller2)] = &ctl2;
    for (auto [name, id] : {std::pair{"s3", &wv::iid::Settings3}, {"s4", &wv::iid::Settings4},
                            {"s5", &wv::iid::Settings5}, {"s6", &wv::iid::Settings6}, {"s9", &wv::iid::Settings9}})
      set.answers[key(*id)] = &w.make(name);
    // env slot 3 receives the controller completion handler, adds a reference to it and keeps it
    // in ctlHandler until a test runs complete().
    env.behave[3] = [this](Object&, uint64_t, uint64_t h) {
      invoke<uint32_t>(reinterpret_cast<void*>(h), 1);
      ctlHandler = reinterpret_cast<void*>(h);
      return HResult{0};
    };
    // ctl slot 25 and core slot 3 each hand out an object with one added reference, which Close
    // must release to bring refs back to 1.
    ctl.behave[25] = [this](Object&, uint64_t out, uint64_t) {
      w["core"].refs++;
      *reinterpret_cast<void**>(out) = &w["core"];
      return HResult{0};
    };
    core.behave[3] = [this](Object&, uint64_t out, uint64_t) {
      w["settings"].refs++;
      *reinterpret_cast<void**>(out) = &w["settings"];
      return HResult{0};
    };
    // The six event registrations each keep their handler, with a reference, in events keyed by
    // slot, and each insists the binding passed a token pointer.
    for (int s : {34, 46, 7, 44, 23, 25}) {
      core.behave[s] = [this, s](Object&, uint64_t h, uint64_t token) {
        EXPECT_NE(token, 0u);
        invoke<uint32_t>(reinterpret_cast<void*>(h), 1);
        events[s] = reinterpret_cast<void*>(h);
        return HResult{0};
      };
    }
    // Closing the controller lets go of every event handler, as the runtime does.
    ctl.behave[24] = [this](Object&, uint64_t, uint64_t) {
      for (auto& [s, h] : events) invoke<uint32_t>(h, 2);
      events.clear();
      return HResult{0};
    };
  }

  // Every test ends with this check: each string the runtime allocated was freed exactly once.
  ~Rig() {
    EXPECT_TRUE(w.journal.strings.empty()) << "a string from the runtime was not freed";
    EXPECT_EQ(w.journal.badFrees, 0);
  }

  // Each callback records what it saw into got as "kind:value"; OnNavigate returns allowNav so
  // that a test can refuse a navigation.
  wv::Options options() {
    wv::Options o;
    o.DataDir = "C:\\Users\\Ann\\Drovelin\\webview\\webview2";
    o.Background = 0x0C0D0E;
    o.OnMessage = [this](const std::string& s) { got.push_back("message:" + s); };
    o.OnTitle = [this](const std::string& s) { got.push_back("title:" + s); };
    o.OnNavigate = [this](const std::string& s) {
      got.push_back("navigate:" + s);
      return allowNav;
    };
    o.OnNewWindow = [this](const std::string& s) { got.push_back("newwindow:" + s); };
    o.OnProcessFailed = [this](int32_t k) { got.push_back("failed:" + std::to_string(k)); };
    return o;
  }

  Outcome start() {
    // The owner window pointer is only a non-null value. The completion counts its runs and stores
    // either the view or the error.
    return wv::Create(rt, reinterpret_cast<void*>(0x1234), options(),
                      [this](std::shared_ptr<wv::WebView> v, std::optional<Error> e) {
                        ++completions;
                        view = std::move(v);
                        err = std::move(e);
                      });
  }

  // Creates the control through both completions.
  void open() {
    ASSERT_TRUE(start());
    complete(rt.handler, 0, &w["env"]);
    complete(ctlHandler, 0, &w["ctl"]);
    ASSERT_EQ(completions, 1);
    ASSERT_TRUE(view) << (err ? err->text() : "");
  }

  void expectAllReleased() {
    // Every fake starts with one reference held by World, so 1 means the binding released
    // everything it took, and liveHandlers() at 0 means every handler object it made is gone.
    for (auto& [name, o] : w.objects) EXPECT_EQ(o->refs, 1) << name;
    EXPECT_EQ(wv::liveHandlers(), 0);
  }

  // Returns the first argument of the first recorded call to that object and slot; on a miss it
  // returns ~0, so the caller's comparison fails as well.
  uint64_t argOf(const std::string& obj, int slot) {
    for (auto& c : w.journal.calls)
      if (c.obj == obj && c.slot == slot) return c.a;
    ADD_FAILURE() << obj << " slot " << slot << " was not called";
    return ~0ull;
  }
};

class WebViewTest : public ::testing::Test, protected Rig {};

TEST_F(WebViewTest, CreationRunsTheSetupInOrderAndReleasesEverythingOnClose) {
  open();
  EXPECT_EQ(std::u16string(rt.dataDir), u"C:\\Users\\Ann\\Drovelin\\webview\\webview2");
  // Expected journal: five settings writes, then each newer settings interface is queried (slot
  // 0), written and released (slot 2), then the six event registrations, with visibility set last.
  Seq want = {
      {"env", 3},                                                                    // CreateCoreWebView2Controller
      {"ctl", 1},        {"ctl", 25},                                                // keep, get_CoreWebView2
      {"ctl", 0},        {"ctl2", 27}, {"ctl2", 2},                                  // background through Controller2
      {"core", 3},                                                                   // get_Settings
      {"settings", 10},  {"settings", 12}, {"settings", 14}, {"settings", 16}, {"settings", 18},
      {"settings", 0},   {"s3", 24},       {"s3", 2},
      {"settings", 0},   {"s4", 26},       {"s4", 28},       {"s4", 2},
      {"settings", 0},   {"s5", 30},       {"s5", 2},
      {"settings", 0},   {"s6", 32},       {"s6", 2},
      {"settings", 0},   {"s9", 38},       {"s9", 2},
      {"core", 34},      {"core", 46},     {"core", 7},      {"core", 44},     {"core", 23}, {"core", 25},
      {"ctl", 4},                                                                    // put_IsVisible
  };
  EXPECT_EQ(w.sequence(), want);
  EXPECT_EQ(uint32_t(argOf("ctl2", 27)), 0x0E0D0CFFu);  // A, R, G, B with alpha 255
  // With default options, all five boolean settings slots are written as false.
  for (int s : {10, 12, 14, 16, 18}) EXPECT_EQ(uint32_t(argOf("settings", s)), 0u) << s;
  EXPECT_EQ(uint32_t(argOf("s3", 24)), 0u);
  // s9 slot 38 is written as true and NativeDrag reports true; the refused-write test shows that
  // NativeDrag depends on this write succeeding.
  EXPECT_EQ(uint32_t(argOf("s9", 38)), 1u);
  EXPECT_EQ(uint32_t(argOf("ctl", 4)), 1u);
  EXPECT_TRUE(view->NativeDrag());
  EXPECT_FALSE(err);

  w.journal.calls.clear();
  view->Close();
  // Close calls controller slot 24 first, then releases settings, core and the controller in that
  // order.
  EXPECT_EQ(w.sequence(), (Seq{{"ctl", 24}, {"settings", 2}, {"core", 2}, {"ctl", 2}}));
  w.journal.calls.clear();
  view->Close();
  EXPECT_TRUE(w.journal.calls.empty()) << "a second Close released something again";
  // Dropping the last shared_ptr after Close must release nothing more; the check follows in
  // expectAllReleased.
  view.reset();
  expectAllReleased();
}

TEST_F(WebViewTest, NewerSettingsThatAreMissingAreSkippedAndDevToolsFollowTheOption) {
  auto& set = w["settings"];
  // With these answers erased, QueryInterface fails for those versions, and the binding must skip
  // them without an error and without calling their slots.
  set.answers.erase(key(wv::iid::Settings3));
  set.answers.erase(key(wv::iid::Settings5));
  set.answers.erase(key(wv::iid::Settings9));
  auto o = options();
  o.DevTools = true;
  // A null owner window is accepted.
  ASSERT_TRUE(wv::Create(rt, nullptr, o, [this](auto v, auto e) {
    ++completions;
    view = v;
    err = e;
  }));
  complete(rt.handler, 0, &w["env"]);
  complete(ctlHandler, 0, &w["ctl"]);
  ASSERT_TRUE(view);
  // Without Settings9, native drag stays off.
  EXPECT_FALSE(view->NativeDrag());
  EXPECT_TRUE(w.slots("s3").empty());
  EXPECT_TRUE(w.slots("s5").empty());
  EXPECT_TRUE(w.slots("s9").empty());
  EXPECT_EQ(w.slots("s4"), (std::vector<int>{26, 28, 2}));
  EXPECT_EQ(w.slots("s6"), (std::vector<int>{32, 2}));
  EXPECT_EQ(uint32_t(argOf("settings", 12)), 1u);  // dev tools
  EXPECT_EQ(uint32_t(argOf("settings", 14)), 1u);  // context menus
  EXPECT_EQ(uint32_t(argOf("settings", 10)), 0u);  // status bar stays off
  view->Close();
  view.reset();
  expectAllReleased();
}

TEST_F(WebViewTest, ARefusedNonClientRegionSettingLeavesNativeDragOff) {
  // The s9 write is refused: creation still succeeds, but NativeDrag must report false.
  w["s9"].behave[38] = [](Object&, uint64_t, uint64_t) { return kInvalidArg; };
  open();
  EXPECT_FALSE(view->NativeDrag());
  view->Close();
  view.reset();
  expectAllReleased();
}

// Each point where creation can fail: the text, whether the completion ran, and that a half-made
// control was closed and let go of.
TEST_F(WebViewTest, EveryFailurePointGivesItsTextAndClosesTheHalfMadeControl) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    int reachedStage;  // 0 immediate, 1 after the environment, 2 after the controller
    std::string text;
    // Expected count of controller slot 24 calls: 1 once a controller exists, because a failure
    // after that point closes it before releasing it.
    bool closed;
  };
  // The "reported" cases arrange nothing; their failure is the error code passed to complete()
  // below.
  const std::vector<Case> cases = {
      {"no runtime", [](Rig& t) { t.rt.ver = fail(Error("webview2: the WebView2 runtime is not installed")); },
       0, "webview2: the WebView2 runtime is not installed", false},
      {"environment refused", [](Rig& t) { t.rt.createResult = kNotFound; }, 0,
       "webview2: creating the environment: HRESULT 0x80070002", false},
      {"environment reported", [](Rig&) {}, 1, "webview2: creating the environment: HRESULT 0x80004005", false},
      {"controller refused",
       [](Rig& t) { t.w["env"].behave[3] = [](Object&, uint64_t, uint64_t) { return kFail; }; }, 1,
       "webview2: creating the control: HRESULT 0x80004005", false},
      {"controller reported", [](Rig&) {}, 2, "webview2: creating the control: HRESULT 0x80004005", false},
      {"no core", [](Rig& t) { t.w["ctl"].behave[25] = [](Object&, uint64_t, uint64_t) { return kFail; }; }, 2,
       "webview2: no core webview: HRESULT 0x80004005", true},
      {"no settings",
       [](Rig& t) { t.w["core"].behave[3] = [](Object&, uint64_t, uint64_t) { return kInvalidArg; }; }, 2,
       "webview2: no settings: HRESULT 0x80070057", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    c.arrange(t);
    auto r = t.start();
    // Stage 0 failures come back from Create itself: the completion never runs and no handler is
    // kept.
    if (c.reachedStage == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      EXPECT_EQ(t.rt.handler, nullptr);
    } else {
      ASSERT_TRUE(r);
      // The case name chooses which completion delivers a failing result with no object.
      bool envFails = std::string(c.name) == "environment reported";
      complete(t.rt.handler, envFails ? kFail : 0, envFails ? nullptr : &t.w["env"]);
      if (c.reachedStage == 2) {
        bool ctlFails = std::string(c.name) == "controller reported";
        complete(t.ctlHandler, ctlFails ? kFail : 0, ctlFails ? nullptr : &t.w["ctl"]);
      }
      ASSERT_TRUE(t.err);
      EXPECT_EQ(t.err->text(), c.text);
    }
    // The completion runs exactly once whenever Create returned success, whether it delivers a
    // view or an error.
    EXPECT_EQ(t.completions, c.reachedStage == 0 ? 0 : 1);
    EXPECT_FALSE(t.view);
    auto ctl = t.w.slots("ctl");
    EXPECT_EQ(std::count(ctl.begin(), ctl.end(), 24), c.closed ? 1 : 0);
    // Even a half-made control must leave every object back at one reference, with no handler left
    // alive.
    t.expectAllReleased();
  }
}

TEST_F(WebViewTest, TheCompletionRunsOnceAndALateControllerIsNotKept) {
  ASSERT_TRUE(start());
  complete(rt.handler, 0, &w["env"]);
  // An extra AddRef keeps the controller handler alive past complete(), so the test can replay the
  // calls a runtime might repeat.
  void* h = ctlHandler;
  invoke<uint32_t>(h, 1);  // a runtime that calls twice
  complete(ctlHandler, 0, &w["ctl"]);
  auto& other = w.make("ctl.other");
  // A second success carrying another controller must be ignored: no slot of ctl.other is called
  // and completions stays at 1.
  invoke(h, 3, HResult{0}, static_cast<void*>(&other));
  // A late failure must not reach the callback either.
  invoke(h, 3, kFail, static_cast<void*>(nullptr));
  // Drops the extra reference taken above.
  invoke<uint32_t>(h, 2);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(view);
  EXPECT_TRUE(w.slots("ctl.other").empty());
  view->Close();
  view.reset();
  expectAllReleased();
}

TEST_F(WebViewTest, HandlersAnswerTheirOwnInterfaceAndIUnknownOnly) {
  ASSERT_TRUE(start());
  void* h = rt.handler;
  void* out = nullptr;
  // QueryInterface for the handler's own IID returns the handler itself with a new reference,
  // which the next line releases; IUnknown behaves the same way.
  EXPECT_EQ(invoke(h, 0, &wv::iid::EnvironmentCompleted, &out), 0);
  EXPECT_EQ(out, h);
  invoke<uint32_t>(h, 2);
  EXPECT_EQ(invoke(h, 0, &wv::iid::Unknown, &out), 0);
  invoke<uint32_t>(h, 2);
  out = h;
  // Any other IID returns kNoInterface and writes null over the out pointer.
  EXPECT_EQ(invoke(h, 0, &wv::iid::ControllerCompleted, &out), wv::kNoInterface);
  EXPECT_EQ(out, nullptr);
  // Completing with a failure drops the fake's reference, after which no handler object may
  // remain.
  complete(rt.handler, kFail, nullptr);
  EXPECT_EQ(wv::liveHandlers(), 0);
}

TEST_F(WebViewTest, EventsReachTheCallbacksAndEveryStringIsFreedOnce) {
  open();
  auto& args = w.make("args");
  // Makes an args slot return a fresh journal string, which the binding must free exactly once,
  // together with the given result.
  auto stringAt = [&](int slot, std::u16string text, HResult hr = 0) {
    args.behave[slot] = [this, text, hr](Object&, uint64_t out, uint64_t) {
      *reinterpret_cast<char16_t**>(out) = w.journal.allocString(text);
      return hr;
    };
  };
  // Invokes (slot 3) the handler that was registered through the given add slot, passing a sender
  // and the shared args object.
  auto fire = [&](int addSlot, void* sender) { invoke(events.at(addSlot), 3, sender, static_cast<void*>(&args)); };

  stringAt(5, u"window:ready");
  fire(34, &w["core"]);
  args.behave[5] = [](Object&, uint64_t out, uint64_t) {  // a JSON object: not a string
    *reinterpret_cast<char16_t**>(out) = nullptr;
    return kInvalidArg;
  };
  // The second message adds nothing to got, because the binding skips a failing slot 5.
  fire(34, &w["core"]);

  // The title is read from core slot 48; its UTF-16, including a surrogate pair, must come back as
  // the matching UTF-8.
  w["core"].behave[48] = [this](Object&, uint64_t out, uint64_t) {
    *reinterpret_cast<char16_t**>(out) = w.journal.allocString(u"Drovelin \u2013 \u00dcber \U0001F697");
    return HResult{0};
  };
  fire(46, &w["core"]);

  stringAt(3, u"http://127.0.0.1:8080/#t=x");
  allowNav = true;
  fire(7, &w["core"]);
  // Both navigations reach OnNavigate, but only the refused one writes 1 to args slot 8.
  allowNav = false;
  fire(7, &w["core"]);
  auto cancels = w.slots("args");
  EXPECT_EQ(std::count(cancels.begin(), cancels.end(), 8), 1) << "only the refused navigation is cancelled";
  EXPECT_EQ(uint32_t(argOf("args", 8)), 1u);

  w.journal.calls.clear();
  stringAt(3, u"https://example.org/page");
  // The new-window event reads the URI from slot 3, writes 1 to slot 6 and makes no other call on
  // args.
  fire(44, &w["core"]);
  EXPECT_EQ(w.slots("args"), (std::vector<int>{3, 6}));
  EXPECT_EQ(uint32_t(argOf("args", 6)), 1u);

  w.journal.calls.clear();
  // This event writes 2 to slot 7 and reads nothing.
  fire(23, &w["core"]);
  EXPECT_EQ(w.slots("args"), (std::vector<int>{7}));
  EXPECT_EQ(uint32_t(argOf("args", 7)), 2u);  // deny

  // For event 25, slot 3 yields an integer kind, which reaches OnProcessFailed as "failed:2".
  args.behave[3] = [](Object&, uint64_t out, uint64_t) {
    *reinterpret_cast<int32_t*>(out) = 2;
    return HResult{0};
  };
  fire(25, &w["core"]);

  EXPECT_EQ(got, (std::vector<std::string>{"message:window:ready", "title:Drovelin \u2013 \u00dcber \U0001F697",
                                           "navigate:http://127.0.0.1:8080/#t=x",
                                           "navigate:http://127.0.0.1:8080/#t=x",
                                           "newwindow:https://example.org/page", "failed:2"}));
  view->Close();
  view.reset();
  expectAllReleased();
}

TEST_F(WebViewTest, OperationsCallTheirSlotsWithUtf16Text) {
  open();
  std::u16string navigated, posted;
  w["core"].behave[5] = [&](Object&, uint64_t s, uint64_t) {
    navigated = reinterpret_cast<const char16_t*>(s);
    return HResult{0};
  };
  w["core"].behave[33] = [&](Object&, uint64_t s, uint64_t) {
    posted = reinterpret_cast<const char16_t*>(s);
    return HResult{0};
  };
  // The UTF-8 é must arrive as a single UTF-16 unit.
  ASSERT_TRUE(view->Navigate("http://127.0.0.1:1/#t=\u00e9"));
  EXPECT_EQ(navigated, u"http://127.0.0.1:1/#t=\u00e9");
  view->Post("{\"window\":\"normal\"}");
  EXPECT_EQ(posted, u"{\"window\":\"normal\"}");
  w.journal.calls.clear();
  view->Post("\xff\xfe");  // not UTF-8: dropped
  EXPECT_TRUE(w.journal.calls.empty());
  w["core"].behave[5] = [](Object&, uint64_t, uint64_t) { return kFail; };
  auto r = view->Navigate("http://127.0.0.1:1/");
  // A failed Navigate returns only the result text, without the "webview2:" prefix that creation
  // errors carry.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "HRESULT 0x80004005");
  w.journal.calls.clear();
  view->Focus();
  view->NotifyMoved();
  view->Reload();
  // Focus calls ctl slot 12, NotifyMoved calls ctl slot 23 and Reload calls core slot 31, in call
  // order.
  EXPECT_EQ(w.sequence(), (Seq{{"ctl", 12}, {"ctl", 23}, {"core", 31}}));
  EXPECT_EQ(uint32_t(argOf("ctl", 12)), 0u);  // programmatic
  view->Close();
  view.reset();
  expectAllReleased();
}

// The runtime may call a completion or an event after Close: the handler is still valid memory
// (it counts its own references) and the call does nothing.
TEST_F(WebViewTest, CallsAfterCloseDoNothing) {
  open();
  void* scriptHandler = nullptr;
  // Keeps the script completion handler with a reference, so the test can fire it after Close.
  w["core"].behave[27] = [&](Object&, uint64_t, uint64_t h) {
    invoke<uint32_t>(reinterpret_cast<void*>(h), 1);
    scriptHandler = reinterpret_cast<void*>(h);
    return HResult{0};
  };
  int confirmed = 0;
  ASSERT_TRUE(view->AddScript("window.drovelinShell={};", [&](const Outcome&) { ++confirmed; }));
  void* msg = events.at(34);
  invoke<uint32_t>(msg, 1);  // the runtime still holds the message handler after Close
  view->Close();
  const char16_t* id = u"script-1";
  auto& args = w.make("args");
  // Round 0 runs while the closed view is still held; round 1 runs after the reset has dropped it.
  for (int round = 0; round < 2; ++round) {  // while the closed WebView is still held, and after it is gone
    // Neither the script confirmation nor the message may reach a callback or read from args.
    invoke(scriptHandler, 3, HResult{0}, static_cast<const void*>(id));
    invoke(msg, 3, static_cast<void*>(&w["core"]), static_cast<void*>(&args));
    view.reset();
  }
  EXPECT_EQ(confirmed, 0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(w.slots("args").empty());
  // Drops the references the test took, after which nothing may remain.
  invoke<uint32_t>(scriptHandler, 2);
  invoke<uint32_t>(msg, 2);
  expectAllReleased();
}

TEST_F(WebViewTest, AScriptConfirmationCarriesTheRuntimesFailure) {
  open();
  void* scriptHandler = nullptr;
  w["core"].behave[27] = [&](Object&, uint64_t, uint64_t h) {
    invoke<uint32_t>(reinterpret_cast<void*>(h), 1);
    scriptHandler = reinterpret_cast<void*>(h);
    return HResult{0};
  };
  std::vector<std::string> outcomes;
  auto record = [&](const Outcome& o) { outcomes.push_back(o ? "ok" : o.error().text()); };
  ASSERT_TRUE(view->AddScript("1;", record));
  // The first script's completion fails, and its Outcome carries the result text; the second
  // succeeds.
  complete(scriptHandler, kFail, nullptr);
  ASSERT_TRUE(view->AddScript("2;", record));
  complete(scriptHandler, 0, nullptr);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"HRESULT 0x80004005", "ok"}));
  // When the add call itself fails, AddScript returns the error and the callback never runs, so
  // outcomes keeps two entries.
  w["core"].behave[27] = [](Object&, uint64_t, uint64_t) { return kFail; };
  auto r = view->AddScript("3;", record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "HRESULT 0x80004005");
  EXPECT_EQ(outcomes.size(), 2u);
  view->Close();
  view.reset();
  expectAllReleased();
}

TEST(WebView2Text, ColourAndHresultFormats) {
  // Worked example: 0xFF6600 becomes 0x0066FFFF, with the three input bytes reversed, moved up one
  // byte, and 0xFF in the lowest byte.
  EXPECT_EQ(wv::packColor(0x0C0D0E), 0x0E0D0CFFu);
  EXPECT_EQ(wv::packColor(0xFF6600), 0x0066FFFFu);
  // Results are always eight upper-case hex digits with zero padding.
  EXPECT_EQ(wv::hresultText(static_cast<HResult>(0x8007139Fu)), "HRESULT 0x8007139F");
  EXPECT_EQ(wv::hresultText(0), "HRESULT 0x00000000");
  // An invalid UTF-8 sequence yields no value instead of a converted string.
  EXPECT_FALSE(wv::toUtf16("\xc0\xaf"));
  // The round trip keeps both a two-byte character and a four-byte one (a surrogate pair in
  // UTF-16).
  EXPECT_EQ(wv::fromUtf16(wv::toUtf16("a\u00e9\U0001F697")->c_str()), "a\u00e9\U0001F697");
}

}  // namespace
}  // namespace drovelin
