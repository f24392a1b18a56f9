-- Posts a 1 MiB body with every request (wrk sends the same prepared
-- request each time), and reports like wrk_report.lua.
wrk.method = "POST"
wrk.body = string.rep("0123456789abcdef", 65536)
wrk.headers["Content-Type"] = "application/octet-stream"
dofile(os.getenv("BENCH_DIR") .. "/wrk_report.lua")
