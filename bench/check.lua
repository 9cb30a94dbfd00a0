-- wrk script: checks every reply and prints one result line for the harness.
--
-- Arguments (after "--"): expected status, expected body length, and an
-- optional request header "Name: value".
--   wrk ... -s check.lua URL -- 206 1000 "Range: bytes=1000-1999"
--
-- With BENCH_CHECK_BODY=0 in the environment no response callback is
-- installed: wrk then does not collect bodies (a 100 MiB body would be copied
-- into Lua for every reply), and only wrk's own checks apply: a status of 400
-- or more, and framing errors (a body cut short or longer than announced
-- shows up as a read error).

local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   expect_status = tonumber(args[1]) or 200
   expect_length = tonumber(args[2]) or -1
   local header = args[3]
   if header and header ~= "" then
      local name, value = header:match("^([^:]+):%s*(.*)$")
      wrk.headers[name] = value
   end
   checked = 0
   bad_status = 0
   bad_length = 0
   last_status = 0
   last_length = -1
end

if os.getenv("BENCH_CHECK_BODY") ~= "0" then
   function response(status, headers, body)
      checked = checked + 1
      if status ~= expect_status then
         bad_status = bad_status + 1
         last_status = status
      end
      if expect_length >= 0 and #body ~= expect_length then
         bad_length = bad_length + 1
         last_length = #body
      end
   end
end

function done(summary, latency, requests)
   local checked_sum, status_sum, length_sum = 0, 0, 0
   local seen_status, seen_length = 0, -1
   for _, t in ipairs(threads) do
      checked_sum = checked_sum + (t:get("checked") or 0)
      status_sum = status_sum + (t:get("bad_status") or 0)
      length_sum = length_sum + (t:get("bad_length") or 0)
      if (t:get("last_status") or 0) ~= 0 then seen_status = t:get("last_status") end
      if (t:get("last_length") or -1) >= 0 then seen_length = t:get("last_length") end
   end
   local e = summary.errors
   io.write(string.format(
      'BENCH_RESULT {"requests": %d, "duration_us": %d, "bytes": %d, ' ..
      '"p50_us": %d, "p99_us": %d, "mean_us": %.1f, ' ..
      '"checked": %d, "bad_status": %d, "bad_length": %d, ' ..
      '"seen_status": %d, "seen_length": %d, ' ..
      '"err_connect": %d, "err_read": %d, "err_write": %d, ' ..
      '"err_status": %d, "err_timeout": %d}\n',
      summary.requests, summary.duration, summary.bytes,
      latency:percentile(50), latency:percentile(99), latency.mean,
      checked_sum, status_sum, length_sum, seen_status, seen_length,
      e.connect, e.read, e.write, e.status, e.timeout))
end
