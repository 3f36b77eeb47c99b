// The game stand-in's host: a LuaJIT state with the few things plain Lua cannot do itself (a
// monotonic clock, sleeping, reading zip archives), then the stand-in's Lua main (game.lua in
// the stand-in's folder), which provides the game's services and runs the frames.
//
//   drovelin-game-standin --config FILE [--lua-dir DIR]
//
// The process's argv[0] is left as it was started, so a fake install's start script can run it
// under the game's executable name.
#include <lua.hpp>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#ifndef STANDIN_LUA_DIR
// Fallback when the build does not define the Lua folder; --lua-dir overrides either one.
#define STANDIN_LUA_DIR "."
#endif

namespace {

// Seconds on the monotonic clock.
int hostClock(lua_State* L) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are joined into one double, so Lua sees fractional seconds.
  lua_pushnumber(L, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
  return 1;
}

int hostSleep(lua_State* L) {
  double s = luaL_checknumber(L, 1);
  if (s > 0) {
    timespec ts{};
    // Splits the seconds into whole and nano parts: 1.25 gives 1 s and 250000000 ns. On EINTR,
    // nanosleep leaves the remaining time in `ts`, so the loop sleeps only what is left. Zero,
    // negative and NaN values skip the sleep.
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  return 0;
}

// `p[3]` is widened before the 24-bit shift so its top bit does not land in a signed int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Appends to `out`. It returns false when the file cannot be opened or a read fails; on a read
// failure `out` may keep partial data.
bool readFile(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Negative window bits select raw deflate with no zlib header, as zip entries store it. It
// succeeds only when the stream ends and produces exactly `outSize` bytes, so a wrong declared
// size fails.
bool inflateRaw(const unsigned char* data, size_t size, size_t outSize, std::string& out) {
  out.assign(outSize, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(outSize);
  int rc = inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == outSize;
  inflateEnd(&z);
  return ok;
}

// unzip(path) -> list of {name, data} in the archive's order | nil, error. Reads the central
// directory (no ZIP64: the stand-in mounts small mods), stored and deflated entries.
int hostUnzip(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  std::string zip;
  auto failWith = [&](const char* what) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", path, what);
    return 2;
  };
  if (!readFile(path, zip)) return failWith("cannot read");
  const auto* b = reinterpret_cast<const unsigned char*>(zip.data());
  size_t n = zip.size();
  // 22 bytes is the size of an end-of-central-directory record with no comment.
  if (n < 22) return failWith("not a zip archive");
  size_t eocd = std::string::npos;
  // Scans backward from the last place a 22-byte end record fits, covering at most a 65535-byte
  // trailing comment. For n = 100, i runs from 78 down to 0.
  for (size_t i = n - 22 + 1; i-- > 0 && n - i <= 22 + 65535;) {
    if (le32(b + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return failWith("not a zip archive");
  // Reads the total entry count at offset 10 and the central directory's offset at offset 16 of
  // the end record.
  size_t count = le16(b + eocd + 10);
  size_t cd = le32(b + eocd + 16);
  lua_createtable(L, static_cast<int>(count), 0);
  size_t p = cd;
  for (size_t i = 0; i < count; i++) {
    // Each central header has 46 fixed bytes, followed by the name, the extra field and the
    // comment.
    if (p + 46 > n || le32(b + p) != 0x02014b50) return failWith("bad central directory");
    uint16_t method = le16(b + p + 10);
    size_t csize = le32(b + p + 20), usize = le32(b + p + 24);
    size_t nameLen = le16(b + p + 28), extraLen = le16(b + p + 30), commentLen = le16(b + p + 32);
    size_t local = le32(b + p + 42);
    if (p + 46 + nameLen > n) return failWith("bad central directory");
    std::string name(reinterpret_cast<const char*>(b + p + 46), nameLen);
    p += 46 + nameLen + extraLen + commentLen;
    if (local + 30 > n || le32(b + local) != 0x04034b50) return failWith("bad local header");
    // The data starts after the local header's own name and extra lengths, which can differ from
    // the central header's.
    size_t dataAt = local + 30 + le16(b + local + 26) + le16(b + local + 28);
    if (dataAt + csize > n) return failWith("entry beyond the end");
    std::string data;
    if (method == 0) {
      data.assign(reinterpret_cast<const char*>(b + dataAt), csize);
    } else if (method == 8) {
      // Declared sizes above 256 MiB are refused before the output buffer is allocated.
      if (usize > (size_t{256} << 20) || !inflateRaw(b + dataAt, csize, usize, data)) return failWith("bad deflate data");
    } else {
      return failWith("unsupported compression method");
    }
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, name.data(), name.size());
    lua_setfield(L, -2, "name");
    lua_pushlstring(L, data.data(), data.size());
    lua_setfield(L, -2, "data");
    // Entries are stored at 1..count in directory order. On a later failure, nil and the error are
    // pushed above the partial table, and only those two are returned.
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// ---- vehicle states: each vehicle runs in a Lua state of its own, reached only by code text ----

constexpr const char* kVehicleState = "standin.vehicleState";

// Owns a separate Lua state; a null pointer marks it as closed.
struct VehicleState {
  lua_State* L = nullptr;
};

VehicleState* checkVehicle(lua_State* L) {
  auto* v = static_cast<VehicleState*>(luaL_checkudata(L, 1, kVehicleState));
  // luaL_error does not return, so callers always get an open state.
  if (!v->L) luaL_error(L, "the vehicle state is closed");
  return v;
}

int vehicleTraceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  luaL_traceback(L, L, msg ? msg : "(error object is not a string)", 1);
  return 1;
}

// state:run(code [, name]) -> true, the first result as text (or nil) | false, error text.
// Only text crosses between the states.
int vehicleRun(lua_State* L) {
  VehicleState* v = checkVehicle(L);
  size_t n = 0;
  const char* code = luaL_checklstring(L, 2, &n);
  const char* name = luaL_optstring(L, 3, "=vehicle");
  lua_State* V = v->L;
  // The traceback handler sits at base + 1. Resetting to `base` afterwards clears both the handler
  // and the result or error, so repeated runs do not grow the vehicle's stack.
  int base = lua_gettop(V);
  lua_pushcfunction(V, vehicleTraceback);
  int rc = luaL_loadbuffer(V, code, n, name);
  if (rc == 0) rc = lua_pcall(V, 0, 1, base + 1);
  if (rc != 0) {
    size_t en = 0;
    const char* err = lua_tolstring(V, -1, &en);
    lua_pushboolean(L, 0);
    if (err) lua_pushlstring(L, err, en); else lua_pushstring(L, "error");
    lua_settop(V, base);
    return 2;
  }
  lua_pushboolean(L, 1);
  size_t rn = 0;
  // Only a string or number result crosses, as text; tables, booleans and nil come back as nil.
  const char* r = lua_type(V, -1) == LUA_TSTRING || lua_type(V, -1) == LUA_TNUMBER ? lua_tolstring(V, -1, &rn) : nullptr;
  // The text is copied into L before lua_settop lets the vehicle state drop it.
  if (r) lua_pushlstring(L, r, rn); else lua_pushnil(L);
  lua_settop(V, base);
  return 2;
}

// Used both as close() and as __gc, so closing twice does nothing more.
int vehicleClose(lua_State* L) {
  auto* v = static_cast<VehicleState*>(luaL_checkudata(L, 1, kVehicleState));
  if (v->L) {
    lua_close(v->L);
    v->L = nullptr;
  }
  return 0;
}

// newState() -> a fresh Lua state with the standard libraries.
int hostNewState(lua_State* L) {
  auto* v = static_cast<VehicleState*>(lua_newuserdata(L, sizeof(VehicleState)));
  // Set to null before the metatable is attached, so a __gc after a failed creation finds nothing
  // to close.
  v->L = nullptr;
  luaL_getmetatable(L, kVehicleState);
  lua_setmetatable(L, -2);
  v->L = luaL_newstate();
  if (!v->L) return luaL_error(L, "cannot create a Lua state");
  luaL_openlibs(v->L);
  return 1;
}

void registerVehicleStates(lua_State* L) {
  // Methods are reached through __index; __gc closes a state that Lua code never closed.
  luaL_newmetatable(L, kVehicleState);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, vehicleRun);
  lua_setfield(L, -2, "run");
  lua_pushcfunction(L, vehicleClose);
  lua_setfield(L, -2, "close");
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, vehicleClose);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
}

int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  luaL_traceback(L, L, msg ? msg : "(error object is not a string)", 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string luaDir = STANDIN_LUA_DIR;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    // Only --lua-dir with a value is consumed. Everything else, including --config FILE, goes to
    // Lua's `arg` in order.
    if (std::strcmp(argv[i], "--lua-dir") == 0 && i + 1 < argc) {
      luaDir = argv[++i];
    } else {
      args.emplace_back(argv[i]);
    }
  }
  lua_State* L = luaL_newstate();
  if (!L) {
    std::fprintf(stderr, "game stand-in: cannot create a Lua state\n");
    return 1;
  }
  luaL_openlibs(L);

  registerVehicleStates(L);
  // Exposes the native helpers and the settings to game.lua as the global `standin_host`.
  lua_createtable(L, 0, 6);
  lua_pushcfunction(L, hostNewState);
  lua_setfield(L, -2, "newState");
  lua_pushcfunction(L, hostClock);
  lua_setfield(L, -2, "clock");
  lua_pushcfunction(L, hostSleep);
  lua_setfield(L, -2, "sleep");
  lua_pushcfunction(L, hostUnzip);
  lua_setfield(L, -2, "unzip");
  lua_pushstring(L, luaDir.c_str());
  lua_setfield(L, -2, "luaDir");
  lua_pushstring(L, argv[0]);
  lua_setfield(L, -2, "argv0");
  lua_setglobal(L, "standin_host");

  // `arg` holds the arguments from 1 up, with no arg[0]; the program name is passed as
  // standin_host.argv0 instead.
  lua_createtable(L, static_cast<int>(args.size()), 0);
  for (size_t i = 0; i < args.size(); i++) {
    lua_pushstring(L, args[i].c_str());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setglobal(L, "arg");

  std::string main = luaDir + "/game.lua";
  // The handler is pushed below the chunk, so index -2 in lua_pcall points to it and errors arrive
  // with a traceback.
  lua_pushcfunction(L, traceback);
  // A load or syntax error is reported without a traceback, since nothing has run yet.
  if (luaL_loadfile(L, main.c_str()) != 0) {
    std::fprintf(stderr, "game stand-in: %s\n", lua_tostring(L, -1));
    lua_close(L);
    return 1;
  }
  int rc = lua_pcall(L, 0, 1, -2);
  int code = 0;
  if (rc != 0) {
    std::fprintf(stderr, "game stand-in: %s\n", lua_tostring(L, -1));
    code = 1;
  } else if (lua_isnumber(L, -1)) {
    code = static_cast<int>(lua_tointeger(L, -1));
  }
  lua_close(L);
  return code;
}
