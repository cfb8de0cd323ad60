-- Stagora bridge (development stand-in).
-- Finds the running runtime through the active-runtime lease in the bridge
-- folder beside REAPER's resource folder and shows where it listens. The real
-- bridge script is a payload built elsewhere; this one only carries the header
-- and the lease lookup the application relies on.

local function bridge_folder()
  local resource = reaper.GetResourcePath()
  return resource:match("^(.*)[/\\][^/\\]+$") .. "/Stagora Bridge"
end

local function read_file(path)
  local handle = io.open(path, "rb")
  if not handle then return nil end
  local data = handle:read(65536)
  handle:close()
  return data
end

local lease = read_file(bridge_folder() .. "/active-runtime.json")
if not lease then
  reaper.ShowMessageBox("Stagora is not running.", "Stagora", 0)
  return
end
local port = lease:match('"web"%s*:%s*(%d+)') or "5173"
reaper.ShowConsoleMsg("Stagora runtime on http://127.0.0.1:" .. port .. "/\n")
