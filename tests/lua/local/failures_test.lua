-- Each failure an administrator must tell apart, provoked for real against servers started here
-- (nginx, tinyproxy): its status, its message naming what and why, and the run report, checked
-- against the shape docs/relay-report.md documents. Then certificates of an organisation's own CA.
-- Operations open relay contexts, so this suite takes the lock on /dev/shm/sem.zovrelay.
local update = require "update"
local cjson = require "cjson"
local e = require "endtoend"

local function sh(command)
  local pipe = io.popen("(" .. command .. ") 2>&1")
  local out = pipe:read("*a")
  local ok = pipe:close()
  return out, ok
end

local function freePorts(n)
  local out = sh("python3 -c 'import socket\nfor _ in range(" .. n .. "):\n s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'")
  local ports = {}
  for port in out:gmatch("%d+") do ports[#ports + 1] = tonumber(port) end
  return ports
end

-- The report's documented shape: a key's type, a one-element list for arrays, "string|null".
local ITEM = {path = "string", identity = "string", version = "string", source = "string", action = "string",
              size = "number", bytes = "number", seconds = "number", outcome = "string", status = "number",
              reason = "string"}
local SHAPE = {format = "number", repository = "string", started = "string", ended = "string", seconds = "number",
               status = "number", message = "string", last_success = "string|null", served_by = "string|null",
               sources = {{address = "string", served = "boolean", status = "number", reason = "string", proxy = "string|null"}},
               packages = {ITEM}, unlisted = "number",
               totals = {packages = "number", downloaded = "number", failed = "number", held = "number", bytes = "number",
                         held_versions = "number"}}

local function conforms(value, shape, where)
  if type(shape) == "string" then
    local kind = value == cjson.null and "null" or type(value)
    assert(("|" .. shape .. "|"):find("|" .. kind .. "|", 1, true), where .. " is a " .. kind .. ", not " .. shape)
  elseif shape[1] then
    assert.are.equal("table", type(value), where)
    for i, item in ipairs(value) do conforms(item, shape[1], where .. "[" .. i .. "]") end
  else
    assert.are.equal("table", type(value), where)
    for key in pairs(value) do assert(shape[key], where .. " has an undocumented key " .. key) end
    for key, inner in pairs(shape) do conforms(value[key], inner, where .. "." .. key) end
  end
end

describe("a failure", function()
  local work, source, ports, stop = nil, nil, nil, {}
  lazy_setup(function()
    work = e.tempdir()
    source = work .. "/source"
    e.makeSource(source, {products = 2, components = 6, size = 5000})
    os.remove(source .. "/pattern/c3t110l2p-1r-1o-1-1.400.1.0.zip")  -- the catalog still lists it
    e.write(source .. "/pattern/c3t210l2p-1r-1o-1-1.400.1.0.zip", "damaged")  -- and another one's digest
    -- http, https (CA, IP), https (CA, other name), https (self-signed), proxy, closed, http with a login
    ports = freePorts(7)
    local servers = {"listen 127.0.0.1:" .. ports[1] .. ";"}
    local out, made = sh(table.concat({
      "cd " .. e.quote(work),
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem",
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=self -addext subjectAltName=IP:127.0.0.1 -keyout self.key -out self.pem",
      "for n in ip:IP:127.0.0.1 name:DNS:other.example; do f=${n%%:*}; openssl req -newkey rsa:2048 -nodes -subj /CN=$f -keyout $f.key -out $f.csr" ..
        " && printf 'subjectAltName=%s\\n' ${n#*:} >$f.ext && openssl x509 -req -in $f.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $f.ext -out $f.pem; done",
      "mkdir hashed && cp ca.pem hashed/ && openssl rehash hashed",
    }, " && "))
    assert(made, out)
    for i, name in ipairs{"ip", "name", "self"} do
      servers[#servers + 1] = string.format("listen 127.0.0.1:%d ssl; ssl_certificate %s/%s.pem; ssl_certificate_key %s/%s.key;",
                                            ports[i + 1], work, name, work, name)
    end
    local conf = {"daemon off; user root; pid nginx.pid; error_log nginx.log; events {} http { access_log off;"}
    for _, kind in ipairs{"client_body", "proxy", "fastcgi", "uwsgi", "scgi"} do
      conf[#conf + 1] = kind .. "_temp_path " .. work .. "/" .. kind .. ";"
    end
    for _, listen in ipairs(servers) do conf[#conf + 1] = "server { " .. listen .. " root " .. source .. "; }" end
    conf[#conf + 1] = string.format('server { listen 127.0.0.1:%d; root %s; auth_basic "m"; auth_basic_user_file %s/users; }',
                                    ports[7], source, work)
    e.write(work .. "/users", "srcuser:{PLAIN}s3cret@word\n")
    e.write(work .. "/nginx.conf", table.concat(conf, "\n") .. "}\n")
    e.write(work .. "/tinyproxy.conf", "Port " .. ports[5] .. "\nListen 127.0.0.1\nBasicAuth proxyuser pr0xysecret\n")
    for _, command in ipairs{"/usr/sbin/nginx -p %s -c nginx.conf", "tinyproxy -d -c %s/tinyproxy.conf"} do
      local pid = sh(string.format(command, e.quote(work)) .. " >/dev/null 2>&1 & echo $!"):match("%d+")
      stop[#stop + 1] = function() os.execute("kill " .. pid) end
    end
    for _, port in ipairs{ports[1], ports[5]} do
      assert(sh("for i in $(seq 200); do curl -so /dev/null http://127.0.0.1:" .. port .. "/server.ini && exit 0; sleep 0.05; done; exit 1"))
    end
  end)
  lazy_teardown(function()
    for _, kill in ipairs(stop) do kill() end
    e.rmtree(work)
  end)

  local serial = 0
  local function repository()
    serial = serial + 1
    return work .. "/repository" .. serial
  end

  it("has its own status, names what and why, and lands in the report", function()
    local http, https = "http://127.0.0.1:" .. ports[1], "https://127.0.0.1:" .. ports[4]
    local closed = "http://127.0.0.1:" .. ports[6]
    -- products, source, options, status, message pattern (63 characters at most), the failed packages'
    -- information, the report's whole message when the module's is shorter
    local cases = {
      {{}, http, {}, -12, "^HTTP 404 for pattern/c3t110l2p%-1r%-1o%-1%-1%.400%.1%.0%.zip$",
       {"^pattern/c3t110l2p%-1r%-1o%-1%-1%.400%.1%.0%.zip: HTTP 404$", "^pattern/c3t210l2p%-1r%-1o%-1%-1%.400%.1%.0%.zip: "}},
      {{}, "http://nonexistent.invalid/", {}, -13, "^host name not resolved: http://nonexistent.invalid/server.ini$", nil,
       "^host name not resolved %(.*%): http://nonexistent.invalid/server.ini$"},
      {{}, closed, {}, -14, "^cannot connect: " .. closed:gsub("%p", "%%%0") .. "/source.ini$", nil,  -- retried, then not passed over
       "^cannot connect %(.*%): " .. closed:gsub("%p", "%%%0") .. "/source.ini$"},
      {{}, https, {httpslevel = 2}, -15, "^certificate refused: https://127.0.0.1:%d+/server.ini$", nil,
       "^certificate refused %(.*%): https://127.0.0.1:%d+/server.ini$"},
      {{}, {{url = http, proxy = {host = "127.0.0.1", port = ports[5], user = "proxyuser", password = "wrong"}}}, {}, -16,
       "^proxy refused the credentials: http://127%.0%.0%.1:%d+/serv", nil,
       "^proxy refused the credentials %(HTTP 40%d%): http://127%.0%.0%.1:%d+/server%.ini through proxy 127%.0%.0%.1:%d+$"},
      {{}, "ftp://127.0.0.1/mirror", {}, -19, "^unsupported address: ftp://127.0.0.1/mirror/server.ini$"},
      {{"c1t999"}, http, {}, -6, "^not found: product c1t999l%-1p%-1r%-1o%-1$"},
    }
    for i, case in ipairs(cases) do
      local path, failed = repository(), {}
      case[3].ke = true
      case[3].downloadend = function(event)
        if event.finished ~= event.total then failed[#failed + 1] = event.information end
      end
      local _, status, message = update.patterns(path, case[1], case[2], case[3])
      assert.are.equal(case[4], status, "case " .. i .. ": " .. message)
      assert.truthy(message:match(case[5]), "case " .. i .. ": " .. message)
      assert.are.equal(#(case[6] or {}), #failed, "case " .. i)
      table.sort(failed)
      for k, pattern in ipairs(case[6] or {}) do assert.matches(pattern, failed[k], "case " .. i) end
      local report = cjson.decode(e.read(path .. "/report.json"))
      conforms(report, SHAPE, "report")
      assert.are.equal(status, report.status, "case " .. i)
      assert(#message <= 63 and report.message:match(case[7] or ("^" .. message:gsub("%p", "%%%0") .. "$")), report.message)
      assert.are.equal(#(case[6] or {}), report.totals.failed, "case " .. i)
    end
    -- The last run's metrics, in the text format node_exporter reads: eight gauges.
    local path = work .. "/repository" .. serial
    local metrics = e.read(path .. "/update" .. path:gsub("%W+", "_") .. ".prom")
    local values, count = {}, 0
    for name, value in metrics:gmatch('(update_mirror_[%l_]+){repository="[^"]*"} (%S+)') do
      values[name], count = tonumber(value), count + 1
    end
    assert.are.same({8, -6}, {count, values.update_mirror_last_status})
  end)

  -- A login given in the source's URL or for the proxy reaches the servers and nothing else: no
  -- file of the repository (report, metrics, catalogs, records), no message, no event.
  it("never writes or says a credential", function()
    local localrelay = require "localrelay"
    local login = "http://srcuser:s3cret%40word@127.0.0.1:" .. ports[7]
    local proxy = {host = "127.0.0.1", port = ports[5], user = "proxyuser", password = "pr0xysecret"}
    local cases = {  -- sources, status, message (the source lacks a package: 404 once mirrored)
      {login, -12, "^HTTP 404 for pattern/"},
      {{{url = login, proxy = proxy}}, -12, "^HTTP 404 for http://127%.0%.0%.1:%d+/pattern/.* through proxy"},
      {{{url = login, proxy = {host = "http://proxyuser:pr0xysecret@127.0.0.1", port = ports[5]}}}, -12, "^HTTP 404 for http"},
      {{{url = login, proxy = {host = "127.0.0.1", port = ports[5], user = "proxyuser", password = "pr0xysecret-no"}}}, -16,
       "^proxy refused the credentials %(HTTP 40%d%): http://127%.0%.0%.1:%d+/server%.ini through proxy 127"},
      {"http://srcuser:s3cret-no@127.0.0.1:" .. ports[7], -12, "^HTTP 401 for http://127%.0%.0%.1:%d+/s"},
      {"http://srcuser:s3cret@nonexistent.invalid/", -13, "^host name not resolved %(.*%): http://nonexistent%.invalid/server%.ini$"},
    }
    local said, paths = {}, {}
    for i, case in ipairs(cases) do
      local path = repository()
      paths[#paths + 1] = path
      local options = {ke = true, buildpatch = true, maxmerge = 2}
      for _, name in ipairs{"download", "downloadbegin", "downloadend", "removebegin", "removefailed"} do
        options[name] = function(event) said[#said + 1] = event.information end
      end
      local _, status, message = update.patterns(path, {}, case[1], options)
      local whole = localrelay.message(status)  -- the module's message is cut to 63 characters
      assert.are.same({case[2], true}, {status, whole:match(case[3]) ~= nil}, "case " .. i .. ": " .. whole)
      said[#said + 1], said[#said + 2] = message, whole
      said[#said + 1] = select(3, update.list(path, {}, case[1]))
    end
    local files = sh("find " .. table.concat(paths, " ") .. " -type f -print0 | xargs -0 cat")
    assert.truthy(#files > 0 and files:find("127.0.0.1:" .. ports[7], 1, true), "the repositories name their source")
    for _, text in ipairs{files, table.concat(said, "\n")} do
      for _, secret in ipairs{"s3cret", "srcuser", "proxyuser", "pr0xysecret"} do
        assert.falsy(text:find(secret, 1, true), secret .. " in: " .. text:sub(1, 2000))
      end
    end
  end)

  -- Refused before a byte is fetched, and filled mid-run (the first download's handler fills the
  -- file system): the message names the file, and every package not stored is reported failed.
  it("of a full file system stops the run with no space left", function()
    local out, ok = sh("unshare --mount true")
    if not ok then return pending("no private mount namespace here (needs root): " .. out) end
    local full, big = work .. "/full", work .. "/big"
    e.makeSource(big, {products = 1, components = 2, size = 400000})
    os.execute("mkdir -p " .. e.quote(full))
    local cases = {  -- tmpfs size, fill it mid-run, the message's pattern
      {"256k", false, "^no space left %(needs 1 MiB, 0 MiB free%): packages/$"},
      {"2m", true, "^no space left: packages/%.c3t[%w%-]+_[%d%.]+%.part$"},
    }
    for _, case in ipairs(cases) do
      local code = string.format([[
        local filler = %q .. "/filler"
        local function fill()  -- all but 128 KiB, room for the report but not for a package
          local spare = io.open(filler .. ".spare", "wb")
          spare:write(("x"):rep(131072))
          spare:close()
          local file = io.open(filler, "wb")
          while file:write(("x"):rep(65536)) do end
          file:close()
          os.remove(filler .. ".spare")
        end
        local _, s, m = require'update'.everything(%q, {"c1t100"}, %q, {ke = true, downloadbegin = %s and function()
          if not io.open(filler) then fill() end
        end or nil})
        print(s) print(m) io.write(io.open(%q):read('*a'))]], full, full, big, tostring(case[2]), full .. "/report.json")
      out = sh(string.format("unshare --mount sh -c %s", e.quote(string.format(
        "mount -t tmpfs -o size=%s tmpfs %s && %s -e %s", case[1], e.quote(full), e.LUA, e.quote(code)))))
      local status, message, report = out:match("^(%-?%d+)\n([^\n]*)\n(.*)$")
      assert.are.equal("-17", status, out)
      assert.truthy(message:match(case[3]), message)
      report = cjson.decode(report)
      conforms(report, SHAPE, "report")
      assert.are.same({-17, message, 2, 2}, {report.status, report.message, report.totals.failed, #report.packages})
      for _, package in ipairs(report.packages) do assert.are.same({"failed", -17}, {package.outcome, package.status}) end
    end
  end)

  -- The first write refused names the file: the catalogs and records written on the way out fail
  -- too, and must not take its place.
  it("of a write over the file size limit names the part and its package", function()
    local source = work .. "/limited"
    e.makeSource(source, {products = 1, components = 2, size = 400000})
    -- With SIGXFSZ ignored the limit fails the write with EFBIG, as a full disk does with ENOSPC.
    for _, case in ipairs{{0, "packages/%.c3t[%w%-]+_[%d%.]+%.part"}, {300, "packages/%.c3t[%w%-]+_[%d%.]+%.part", "file too large"}} do
      local path = repository()
      local code = string.format("local _, s, m = require'update'.patterns(%q, {}, %q, {ke = true}) print(s, m)", path, source)
      local out = sh(string.format("trap '' XFSZ; ulimit -f %d; %s -e %s", case[1], e.LUA, e.quote(code)))
      assert.truthy(out:match("^%-17\tfile too large: " .. case[2] .. "\n$"), out)
      if case[3] then
        local report = cjson.decode(e.read(path .. "/report.json"))
        assert.are.same({-17, 1, case[3]}, {report.status, report.totals.failed, report.packages[1].reason})
      end
    end
  end)

  it("of a certificate check depends on the level and the configured authority", function()
    local ca = work .. "/ca.pem"
    local cases = {  -- environment, port index, httpslevel, status
      {"CURL_CA_BUNDLE=" .. ca, 2, 2, 1}, {"SSL_CERT_FILE=" .. ca, 2, 2, 1}, {"CURL_CA_BUNDLE=" .. ca, 3, 2, -15},
      {"CURL_CA_BUNDLE=" .. ca, 2, 1, 1}, {"CURL_CA_BUNDLE=" .. ca, 3, 1, 1}, {"", 4, 0, 1},
      {"CURL_CA_BUNDLE=" .. ca .. " SSL_CERT_FILE=/nonexistent", 2, 2, 1},
      {"", 2, 1, -15}, {"UPDATE_METRICS_DIR=" .. work, 2, 2, -15}, {"SSL_CERT_DIR=" .. work .. "/hashed", 2, 2, 1},
    }
    for i, case in ipairs(cases) do
      local code = string.format("print(select(2, require'update'.list(%q, {}, 'https://127.0.0.1:%d', {httpslevel = %d})))",
                                 repository(), ports[case[2]], case[3])
      local clean = "-u CURL_CA_BUNDLE -u SSL_CERT_FILE -u SSL_CERT_DIR"  -- as the machine may set them
      local out = sh(string.format("env %s %s %s -e %s", clean, case[1], e.LUA, e.quote(code)))
      assert.are.equal(tostring(case[4]), out:match("^%-?%d+"), "case " .. i .. ": " .. out)
    end
    local metrics = e.read(work .. "/update" .. (work .. "/repository" .. serial - 1):gsub("%W+", "_") .. ".prom")
    assert.truthy(metrics:match('\nupdate_mirror_last_status{repository="[^"]*"} %-15\n'), metrics)
  end)
end)
