wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"tarnwick-embed","input":"The quick brown fox jumps over the lazy dog"}'
