// Fake COM objects for the WebView2 binding's tests: each object has a method table of 64 slots
// whose entries record every call (object, slot, the first two arguments) in one shared journal,
// answer QueryInterface from a table of interfaces, count references, and run a per-slot
// behaviour where a test gives one. Strings handed out are tracked so a test can see that every
// one was freed exactly once.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/webview2.h"

namespace drovelin::testing::com {

using webview2::Guid;
using webview2::HResult;

struct Call {
  std::string obj;
  int slot;
  uint64_t a, b;
};

struct Journal {
  std::vector<Call> calls;
  std::set<char16_t*> strings;  // handed out, not yet freed
  int badFrees = 0;

  char16_t* allocString(const std::u16string& s) {
    auto* p = new char16_t[s.size() + 1];
    std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
    p[s.size()] = 0;
    strings.insert(p);
    return p;
  }
  void freeString(char16_t* p) {
    if (!strings.erase(p)) {
      ++badFrees;
      return;
    }
    delete[] p;
  }
  ~Journal() {
    for (auto* p : strings) delete[] p;
  }
};

struct Object;
using Behaviour = std::function<HResult(Object&, uint64_t a, uint64_t b)>;

struct Object {
  void* const* table;
  Journal* journal;
  std::string name;
  int refs = 1;
  std::map<std::string, Object*> answers;  // by interface key
  std::map<int, Behaviour> behave;
  void* ptr() { return this; }
};

inline std::string key(const Guid& g) {
  return std::string(reinterpret_cast<const char*>(&g), sizeof(Guid));
}

inline HResult dispatch(Object& o, int slot, uint64_t a, uint64_t b) {
  o.journal->calls.push_back({o.name, slot, a, b});
  if (auto it = o.behave.find(slot); it != o.behave.end()) return it->second(o, a, b);
  switch (slot) {
    case 0: {
      auto* id = reinterpret_cast<const Guid*>(a);
      auto** out = reinterpret_cast<void**>(b);
      auto it = o.answers.find(key(*id));
      if (it == o.answers.end()) {
        *out = nullptr;
        return webview2::kNoInterface;
      }
      it->second->refs++;
      *out = it->second;
      return 0;
    }
    case 1: return ++o.refs;
    case 2: return --o.refs;
    default: return 0;
  }
}

template <int N>
HResult thunk(void* self, uint64_t a, uint64_t b) {
  return dispatch(*static_cast<Object*>(self), N, a, b);
}
template <size_t... I>
const void* const* makeTable(std::index_sequence<I...>) {
  static const void* const table[] = {reinterpret_cast<const void*>(&thunk<int(I)>)...};
  return table;
}
inline void* const* table64() {
  return const_cast<void* const*>(reinterpret_cast<const void* const*>(makeTable(std::make_index_sequence<64>())));
}

// Calls slot `n` of one of the binding's handlers (or any object) with typed arguments.
template <class R = HResult, class... A>
R invoke(void* obj, int n, A... args) {
  auto table = *static_cast<void* const* const*>(obj);
  return reinterpret_cast<R (*)(void*, A...)>(table[n])(obj, args...);
}

// A set of named fake objects sharing one journal.
struct World {
  Journal journal;
  std::map<std::string, std::unique_ptr<Object>> objects;

  Object& make(const std::string& name) {
    auto o = std::make_unique<Object>(Object{table64(), &journal, name});
    auto& ref = *o;
    objects[name] = std::move(o);
    return ref;
  }
  Object& operator[](const std::string& name) { return *objects.at(name); }

  // The calls made on `name`, as slot numbers.
  std::vector<int> slots(const std::string& name) const {
    std::vector<int> out;
    for (auto& c : journal.calls)
      if (c.obj == name) out.push_back(c.slot);
    return out;
  }
  std::vector<std::pair<std::string, int>> sequence() const {
    std::vector<std::pair<std::string, int>> out;
    for (auto& c : journal.calls) out.emplace_back(c.obj, c.slot);
    return out;
  }
};

}  // namespace drovelin::testing::com
