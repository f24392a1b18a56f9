-- Connects to 127.0.0.1 whatever name the URL carries, so the URL's name
-- is what goes into SNI and Host without any name resolution (the system's
-- hosts file stays untouched), and prints one machine-readable line at the
-- end: request count, duration, errors and latency percentiles in µs.

function wrk.resolve(host, service)
   local addrs = wrk.lookup("127.0.0.1", service)
   for i = #addrs, 1, -1 do
      if not wrk.connect(addrs[i]) then
         table.remove(addrs, i)
      end
   end
   wrk.addrs = addrs
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "BENCH requests=%d duration_us=%d bytes=%d connect_errors=%d read_errors=%d " ..
      "write_errors=%d timeouts=%d status_errors=%d p50_us=%d p99_us=%d\n",
      summary.requests, summary.duration, summary.bytes, e.connect, e.read,
      e.write, e.timeout, e.status, latency:percentile(50), latency:percentile(99)))
end
