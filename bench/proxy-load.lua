-- wrk script: HTTP/1.0 proxy requests (absolute URL in the request line), one connection each.
--   wrk ... -s proxy-load.lua http://127.0.0.1:PORT -- hit  http://bench.test/page.html
--   wrk ... -s proxy-load.lua http://127.0.0.1:PORT -- miss http://miss.test/run-tag/
-- "hit" sends the same URL every time; "miss" appends thread and sequence numbers so that every
-- request names a URL never seen before. done() prints one machine-readable WRKRESULT line.

local thread_counter = 0

function setup(thread)
   thread:set("thread_id", thread_counter)
   thread_counter = thread_counter + 1
end

local mode, target, host, fixed
local sequence = 0

local function build(url)
   return "GET " .. url .. " HTTP/1.0\r\nHost: " .. host ..
          "\r\nUser-Agent: letterweb-bench\r\nConnection: close\r\n\r\n"
end

function init(args)
   mode = args[1]
   target = args[2]
   if (mode ~= "hit" and mode ~= "miss") or target == nil then
      error("usage: -- hit URL | -- miss URL-PREFIX")
   end
   host = target:match("^%a+://([^/]+)")
   if mode == "hit" then
      fixed = build(target)
   end
end

function request()
   if fixed then
      return fixed
   end
   sequence = sequence + 1
   return build(target .. "t" .. tostring(thread_id) .. "/" .. tostring(sequence))
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "WRKRESULT requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d timeout=%d " ..
      "status=%d p50_us=%d p99_us=%d max_us=%d\n",
      summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.timeout,
      e.status, latency:percentile(50), latency:percentile(99), latency.max))
end
