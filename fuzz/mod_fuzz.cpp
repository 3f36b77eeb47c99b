// Runs the in-game mod's parsers (mod/lua/common/drovelin: json, framing, protocol) in an embedded
// LuaJIT over arbitrary bytes. Fails when an error escapes a parser (they must return nil and a
// reason instead) or when a result breaks its limits: frames under 8 MiB and sticky errors,
// motion states inside the position, rotation and speed limits, clamped inputs and electrics,
// level names that cannot leave levels/, chat texts of at most 500 bytes without control bytes
// or a split character.
//
// Run from the repository root (fuzz/run.sh does): the modules are loaded from mod/lua/common.
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The Lua chunk returns the check function. The framing check pushes the input in chunks of 1 to
// 13 bytes, sized by each chunk's first byte (byte 65 gives 65%13+1 = 1). After every push it
// drains the ready payloads, and any error must equal the first one. parseState is also tried from
// the eighth byte on. checkRanges rejects unknown keys, empty results and values outside their
// range, or fractional values where whole numbers are required. The chat check turns control bytes
// into spaces, trims the text and requires the cleaned chat to be a prefix of it. A cut is allowed
// only above 500 bytes and at 497 or more.
const char* kChecks = R"LUA(
local json = require('drovelin/json')
local framing = require('drovelin/framing')
local P = require('drovelin/protocol')

local function fail(what, data) error(what .. ' for ' .. string.format('%q', data:sub(1, 200)), 0) end

local function within(x, lo, hi) return type(x) == 'number' and x >= lo and x <= hi end

local function checkState(s, data)
  if not s then return end
  for i = 1, 3 do if not within(s.pos[i], -100000, 100000) then fail('position out of range', data) end end
  local r = s.rot
  local len = math.sqrt(r[1] ^ 2 + r[2] ^ 2 + r[3] ^ 2 + r[4] ^ 2)
  if math.abs(len - 1) > 1e-6 then fail('rotation not normalised', data) end
  local v, w = s.vel, s.rvel
  if math.sqrt(v[1] ^ 2 + v[2] ^ 2 + v[3] ^ 2) > 500 * (1 + 1e-9) then fail('velocity over 500', data) end
  if math.sqrt(w[1] ^ 2 + w[2] ^ 2 + w[3] ^ 2) > 50 * (1 + 1e-9) then fail('angular velocity over 50', data) end
  if not within(s.ping, -1e9, 1e9) then fail('ping not finite', data) end
end

local function checkRanges(t, ranges, data, whole)
  if not t then return end
  local n = 0
  for k, x in pairs(t) do
    local r = ranges[k]
    if not r then fail('unknown key ' .. tostring(k), data) end
    if not within(x, r[1], r[2]) then fail('key ' .. k .. ' out of range', data) end
    if (whole or r[3]) and x ~= math.floor(x) then fail('key ' .. k .. ' not whole', data) end
    n = n + 1
  end
  if n == 0 then fail('empty result', data) end
end

return function(data)
  -- JSON: a value, or nil and a text; a decoded value encodes (or refuses) without raising
  local v, err = json.decode(data)
  if v == nil and type(err) ~= 'string' then fail('decode without an error text', data) end
  if v ~= nil then
    local text, eerr = json.encode(v)
    if text == nil and type(eerr) ~= 'string' then fail('encode without an error text', data) end
    if text and json.decode(text) == nil then fail('encoded text does not decode', data) end
  end

  -- frames, with the input cut into chunks whose sizes come from the input itself
  local d = framing.decoder()
  local i, step = 1, 1
  local firstErr = nil
  while i <= #data do
    step = (data:byte(i) % 13) + 1
    d:push(data:sub(i, i + step - 1))
    i = i + step
    while true do
      local p, ferr = d:next()
      if ferr then
        if firstErr and ferr ~= firstErr then fail('error not sticky', data) end
        firstErr = ferr
        break
      end
      if not p then break end
      if #p == 0 or #p >= 8388608 then fail('bad payload size', data) end
    end
  end

  -- packets
  P.parseControl(data)
  P.parseVehicle(data)
  P.parseSpawn(data)
  checkState(P.parseState(data), data)
  checkState(P.parseState(data:sub(8)), data)
  local r = P.parseReset(data)
  if r then for k = 1, 3 do if not within(r.pos[k], -100000, 100000) then fail('reset out of range', data) end end end
  checkRanges(P.parseInputs(data), P.inputRanges, data)
  checkRanges(P.parseElectrics(data), P.electricsRanges, data, true)
  P.parseChat(data)
  P.parsePlayerList(data)
  local info = P.parsePlayerInfo(data)
  if info then
    if #info > 255 then fail('more than 255 players', data) end
    for _, e in ipairs(info) do
      if not within(e.ping, -1, 60000) then fail('ping out of range', data) end
    end
  end
  P.parseModeration(data)
  P.parseNotification(data)
  local name = P.parseEvent(data)
  if name and (#name == 0 or #name > 128 or name:find(':', 1, true)) then fail('bad event name', data) end
  local level = P.levelName(data)
  if level and (level == '.' or level == '..' or level:find('[/\\:%z\1-\31\127]')) then
    fail('level name leaves levels/', data)
  end
  local chat = P.cleanChat(data)
  if #chat > 500 or chat:find('[%z\1-\31\127]') then fail('chat text not clean', data) end
  -- a cut text is a prefix of the trimmed one
  local spaced = data:gsub('[%z\1-\31\127]', ' ')
  local first = spaced:find('[^ ]')
  local trimmed = first and spaced:sub(first, #spaced - (spaced:reverse():find('[^ ]')) + 1) or ''
  if trimmed:sub(1, #chat) ~= chat then fail('chat text is not a prefix of the input', data) end
  if #chat < #trimmed then
    local nextByte = trimmed:byte(#chat + 1)
    -- a cut text is at most 3 bytes short of the limit, and ends before a continuation byte
    -- only where the three bytes before the limit continue a sequence too (no character fits)
    if #trimmed <= 500 or #chat < 497 then fail('chat cut badly', data) end
    if nextByte >= 0x80 and nextByte < 0xC0 and #chat ~= 497 then fail('chat cut badly', data) end
  end
  P.vehicleTable(v)
end
)LUA";

// One Lua state is shared by every input and built once in LLVMFuzzerInitialize.
lua_State* L = nullptr;
// A registry reference to the check function; it stays LUA_NOREF until initialisation stores it.
int checkRef = LUA_NOREF;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  L = luaL_newstate();
  luaL_openlibs(L);
  // Makes require resolve drovelin/json and the other modules under mod/lua/common relative to the
  // working directory.
  luaL_dostring(L, "package.path = 'mod/lua/common/?.lua'");
  // The chunk runs with one result, the check function; a failed require surfaces here, with its
  // message on top of the stack.
  if (luaL_loadstring(L, kChecks) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    std::fprintf(stderr, "mod_fuzz: %s (run from the repository root)\n", lua_tostring(L, -1));
    std::abort();
  }
  // luaL_ref pops the function into the registry, leaving the stack empty, so each input can fetch
  // it by reference.
  checkRef = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

// The input is pushed with its length, so NUL bytes reach the parsers. The pcall pops the function
// and its argument; any raised error is printed and then aborts, which makes libFuzzer record the
// input as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, checkRef);
  lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    std::fprintf(stderr, "mod_fuzz: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  // keep memory flat over a long run
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
