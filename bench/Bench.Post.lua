-- The POST rows of bench/run.sh: every request sends the file that
-- BENCH_BODY_FILE names as its JSON body (a REST argument list or a tunnel
-- envelope); the session header comes from wrk's -H.
local path = assert(os.getenv("BENCH_BODY_FILE"), "BENCH_BODY_FILE names no body file")
local file = assert(io.open(path, "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
wrk.headers["Content-Type"] = "application/json"
file:close()
