# Makes up a day of a small web shop's logs, about LIMIT bytes:
#
#   awk -v limit=BYTES [-v seed=N] -f bench/make_log.awk > day.log
#
# The web server's access lines, the application's lines (a stack trace now
# and then) and the system's syslog lines, in time order, from a few hosts
# and users, with numbers that vary as real ones do, so that they compress
# as logs do (about 8.5 times at deflate level 6).  The same every time
# for one seed (1996 unless given): another seed makes another day.
# A {word} in a template takes a fresh value each time it is filled.
function pick(list, n) { return list[int(rand() * n) + 1] }
function value(key) {
  if (key == "n") return int(rand() * 90000) + 10000
  if (key == "small") return int(rand() * 9) + 1
  if (key == "ms") return int(rand() * rand() * 900) + 1
  if (key == "pid") return int(rand() * 30000) + 1000
  if (key == "port") return int(rand() * 60000) + 1024
  if (key == "ip") return "10.0." int(rand() * 8) "." (int(rand() * 254) + 1)
  if (key == "hex") return sprintf("%06X%03X", int(rand() * 16777216), int(rand() * 4096))
  if (key == "user") return pick(user, nuser)
  if (key == "word") return pick(word, nword)
  if (key == "comp") return pick(comp, ncomp)
  return key
}
function fill(s,    out) {
  out = ""
  while (match(s, /\{[a-z]+\}/)) {
    out = out substr(s, 1, RSTART - 1) value(substr(s, RSTART + 1, RLENGTH - 2))
    s = substr(s, RSTART + RLENGTH)
  }
  return out s
}
function clock(t) { return sprintf("%02d:%02d:%02d", int(t / 3600) % 24, int(t / 60) % 60, int(t) % 60) }
BEGIN {
  srand(seed == "" ? 1996 : seed)
  nhost = split("web-01 web-02 web-03 db-01 cache-01 batch-01", host, " ")
  nuser = split("alice bob carol dave erin frank grace heidi ivan judy mallory oscar peggy trent", user, " ")
  nlevel = split("INFO INFO INFO INFO INFO INFO DEBUG DEBUG WARN ERROR", level, " ")
  npath = split("/ /index.html /static/app.js /static/app.css /api/orders /api/orders/{n} /api/users/{n} /api/cart /login /logout /search?q={word} /img/logo.png /healthz", path, " ")
  nmethod = split("GET GET GET GET GET GET POST POST PUT DELETE", method, " ")
  nstatus = split("200 200 200 200 200 200 200 304 304 301 404 500 201 204", status, " ")
  nagent = split("Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0|Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0 Safari/537.36|curl/7.88.1|Prometheus/2.45.0|Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1", agent, "|")
  ncomp = split("OrderService CartService UserRepository PaymentGateway TokenService MailQueue SearchIndex", comp, " ")
  nword = split("shoes lamp blue+shirt coffee+grinder desk usb+cable book", word, " ")
  nmsg = split("order {n} created for {user} with {small} items|payment of {n}.{small}0 EUR authorised for order {n}|token {hex} issued for {user}|token {hex} expired after {ms} s|cache miss for product {n}, loaded in {ms} ms|sent mail {n} to {user}@example.org|slow query on orders: {n} ms (limit 500 ms)|retrying connection to db-01:5432 (attempt {small} of 10)|index rebuilt: {n} documents in {ms} ms|user {user} failed to log in from {ip}|GET /api/orders/{n} answered 200 in {ms} ms", msg, "|")
  nsys = split("sshd[{pid}]: Accepted publickey for {user} from {ip} port {port} ssh2|sshd[{pid}]: Disconnected from user {user} {ip} port {port}|CRON[{pid}]: (root) CMD (run-parts /etc/cron.hourly)|systemd[1]: Started User Manager for UID {n}.|kernel: TCP: request_sock_TCP: Possible SYN flooding on port 443. Sending cookies.|postfix/smtp[{pid}]: {hex}: to=<{user}@example.org>, relay=mail.example.org[{ip}]:25, delay=0.{small}, status=sent (250 2.0.0 Ok)", sys, "|")
  trace = "\njava.io.IOException: Connection reset by peer\n\tat sun.nio.ch.SocketDispatcher.read0(Native Method)\n\tat sun.nio.ch.IOUtil.read(IOUtil.java:245)\n\tat c.t.shop.{comp}.call({comp}.java:{ms})\n\tat java.lang.Thread.run(Thread.java:833)"
  t = 0
  visitor = value("ip"); who = "-"; browser = agent[1]
  while (bytes < limit) {
    t += rand() * 5
    r = rand()
    if (r < 0.55) {
      # A visitor comes back for a while; a static file has one size.
      if (rand() < 0.2) { visitor = value("ip"); who = rand() < 0.7 ? "-" : pick(user, nuser); browser = pick(agent, nagent) }
      p = int(rand() * npath) + 1
      size = p <= 4 || p == 12 ? 1000 + p * 4177 : int(rand() * 4000) + 200
      line = sprintf("%s - %s [05/Mar/1996:%s +0100] \"%s %s HTTP/1.1\" %s %d \"-\" \"%s\"", visitor, who, clock(t),
                     pick(method, nmethod), fill(path[p]), pick(status, nstatus), size, browser)
    } else if (r < 0.9) {
      lv = pick(level, nlevel)
      line = sprintf("1996-03-05 %s.%03d %-5s [%s] [worker-%d] c.t.shop.%s - %s", clock(t), int(t * 1000) % 1000, lv,
                     pick(host, nhost), int(rand() * 16), pick(comp, ncomp), fill(pick(msg, nmsg)))
      if (lv == "ERROR" && rand() < 0.5) line = line fill(trace)
    } else {
      line = sprintf("Mar  5 %s %s %s", clock(t), pick(host, nhost), fill(pick(sys, nsys)))
    }
    print line
    bytes += length(line) + 1
  }
}
