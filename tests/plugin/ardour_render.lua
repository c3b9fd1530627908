-- Renders the plug-in in Ardour, headless (ardour7-lua, Dummy backend):
--
--   ardour7-lua ardour_render.lua SESSION_DIR STATE_TEXT INPUTS OUTPUTS SECONDS [BUFFER [LOOP]]
--
-- 1. makes a session at 48 kHz (the Dummy backend's buffers of BUFFER frames,
--    else its default) with one audio bus of INPUTS inputs and OUTPUTS
--    outputs, the plug-in ("tervik", VST3) first on it, and with LOOP a range
--    of LOOP frames from 1 s on; saves and closes it;
-- 2. writes STATE_TEXT into the session file as the plug-in's saved state (the
--    chunk Ardour keeps: a VST3 preset whose component data is the text), and
--    makes the range the loop;
-- 3. loads the session again (the plug-in restores that state); with LOOP the
--    transport plays the loop round and round (Ardour ends a cycle at the loop's
--    end and processes the rest after the jump: the plug-in gets blocks shorter
--    than the buffer); lets it run for a second (the plug-in's clock locks),
--    then for SECONDS prints the peak of every output channel in each tenth of
--    a second, and the peak over all of them, in dBFS:
--      instances: N            plug-in instances Ardour runs on the bus
--      configured: IN OUT      the insert's channels
--      block: N                the engine's buffer, frames
--      rolling: true|false     whether the transport rolls (LOOP)
--      pace: FRAMES MICROS     the frames the engine processed and the wall time, over the
--                              second before the tenths, then one line per tenth (the
--                              Dummy backend's thread falls behind on a busy machine)
--      window: DB DB ...       per tenth of a second, per output channel of the bus
--      peak C: DB              per output channel of the bus (after the plug-in)
-- The plug-in must be known to Ardour's cache (ardour-vst3-scanner) beforehand.
local dir, state, inputs, outputs, seconds = arg[1], arg[2], tonumber(arg[3]), tonumber(arg[4]), tonumber(arg[5])
local buffer, loop = tonumber(arg[6]), tonumber(arg[7])
assert(dir and state and inputs and outputs and seconds,
       "usage: SESSION_DIR STATE_TEXT INPUTS OUTPUTS SECONDS [BUFFER [LOOP]]")

local function base64(bytes)
	local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
	local out = {}
	for i = 1, #bytes, 3 do
		local a, b, c = bytes:byte(i, i + 2)
		local n = (a << 16) | ((b or 0) << 8) | (c or 0)
		local quad = {}
		for k = 3, 0, -1 do
			local index = (n >> (6 * k)) & 63
			quad[#quad + 1] = alphabet:sub(index + 1, index + 1)
		end
		if not b then quad[3] = "=" end
		if not c then quad[4] = "=" end
		out[#out + 1] = table.concat(quad)
	end
	return table.concat(out)
end

-- A VST3 preset holding `text` as the component's state: header ("VST3",
-- version 1, the class id as 32 ASCII characters, offset of the chunk list),
-- the data, and the chunk list with its one entry "Comp".
local function preset(classId, text)
	local header = "VST3" .. string.pack("<i4", 1) .. classId .. string.pack("<i8", 48 + #text)
	local list = "List" .. string.pack("<i4", 1) .. "Comp" .. string.pack("<i8<i8", 48, #text)
	return base64(header .. text .. list)
end

AudioEngine:set_backend("None (Dummy)", "", "")
if buffer then AudioEngine:set_buffer_size(buffer) end

assert(create_session(dir, "tervik", 48000), "cannot create the session")
if loop then Session:locations():add_range(Temporal.timepos_t(48000), Temporal.timepos_t(48000 + loop)) end
local bus = Session:new_audio_route(inputs, outputs, nil, 1, "tervik", ARDOUR.PresentationInfo.Flag.AudioBus,
                                    ARDOUR.PresentationInfo.max_order):front()
local plugin = ARDOUR.LuaAPI.new_plugin(Session, "tervik", ARDOUR.PluginType.VST3, "")
assert(not plugin:isnil(), "Ardour does not know the plug-in (run ardour-vst3-scanner)")
bus:add_processor_by_index(plugin, 0, nil, true)
Session:save_state("", false, false, false, false, false)
close_session()

local path = dir .. "/tervik.ardour"
local xml = io.open(path):read("a")
local classId = xml:match('type="vst3" unique%-id="(%x+)"')
assert(classId and #classId == 32, "no VST3 class id in the session")
local replaced
xml, replaced = xml:gsub("<chunk>[^<]*</chunk>", function () return "<chunk>" .. preset(classId, state) .. "</chunk>" end)
assert(replaced >= 1, "no plug-in state in the session")
if loop then
	xml, replaced = xml:gsub('flags="IsRangeMarker"', 'flags="IsAutoLoop"')
	assert(replaced == 1, "no range to loop in the session")
end
local file = io.open(path, "w")
file:write(xml)
file:close()

assert(load_session(dir, "tervik"), "cannot load the session")
bus = Session:route_by_name("tervik")
assert(not bus:isnil(), "the bus is gone")
local insert = bus:nth_plugin(0):to_insert()
print("instances: " .. insert:get_count())
print("configured: " .. insert:input_streams():n_audio() .. " " .. insert:output_streams():n_audio())
print("block: " .. Session:get_block_size())
if loop then Session:request_play_loop(true, true) end
local wall, frames = ARDOUR.LuaAPI.monotonic_time(), AudioEngine:processed_samples()
-- The frames the engine processed since the last call, and the microseconds.
local function pace()
	local now, done = ARDOUR.LuaAPI.monotonic_time(), AudioEngine:processed_samples()
	local text = (done - frames) .. " " .. (now - wall)
	wall, frames = now, done
	return text
end
ARDOUR.LuaAPI.usleep(1000000)
print("rolling: " .. tostring(Session:transport_rolling()))
print("pace: " .. pace())
local channels = bus:n_outputs():n_audio()
local peaks = {}
for c = 0, channels - 1 do peaks[c] = -math.huge end
for _ = 1, math.max(1, math.floor(seconds * 10 + 0.5)) do
	bus:peak_meter():reset_max()
	ARDOUR.LuaAPI.usleep(100000)
	print("pace: " .. pace())
	local window = {}
	for c = 0, channels - 1 do
		local level = bus:peak_meter():meter_level(c, ARDOUR.MeterType.MeterMaxPeak)
		window[#window + 1] = tostring(level)
		peaks[c] = math.max(peaks[c], level)
	end
	print("window: " .. table.concat(window, " "))
end
for c = 0, channels - 1 do
	print("peak " .. c .. ": " .. peaks[c])
end
close_session()
