# Makes up a day of a small web shop's logs, about LIMIT bytes:
#
#   awk -v limit=BYTES [-v seed=N] -f bench/make_log.awk > day.log
#
# The web server's access lines, the application's lines (a stack trace now
# and then) and the system's syslog lines, in time order, from a few hosts
# and users, with numbers that vary as real ones do, so that they compress
# as logs do (about 8 times at deflate level 6).  The syslog lines are
# those of a Debian host: ssh logins, each opened by sshd, pam_unix,
# systemd-logind and systemd and later closed again in the same order,
# CRON's runs with their pam_unix session lines, postfix and the kernel.
# The same every time for one seed (1996 unless given): another seed makes
# another day.
# A {word} in a template takes a fresh value each time it is filled; the
# s-words ({su}, {sid}, ...) are those of the login at hand.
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
  if (key == "su") return user[s_user]
  if (key == "suid") return 1000 + s_user
  if (key == "sfp") return fingerprint[s_user]
  if (key == "sip") return s_ip
  if (key == "sport") return s_port
  if (key == "spid") return s_pid
  if (key == "sid") return s_id
  if (key == "lpid") return 400 + s_host * 7
  if (key == "cpid") return s_pid
  if (key == "cpidn") return s_pid + 1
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
# The lines of template `s` (lines apart by "\n"), each as syslog writes it
# for host number `h` at second `when`.
function syslog(s, h, when,    n, i, part, out) {
  n = split(fill(s), part, "\n")
  out = sprintf("Mar  5 %s %s %s", clock(when), host[h], part[1])
  for (i = 2; i <= n; i++) out = out sprintf("\nMar  5 %s %s %s", clock(when), host[h], part[i])
  return out
}
# The cron jobs of every host due by second `until`: sysstat's every ten
# minutes (at 5 past), the hourly run-parts at 17 past.
function cron_runs(until,    m, h, job) {
  for (; next_cron <= until; next_cron += 60) {
    m = int(next_cron / 60) % 60
    if (m % 10 != 5 && m != 17) continue
    job = m == 17 ? hourly : sysstat
    for (h = 1; h <= nhost; h++) {
      s_pid = value("pid")
      emit(syslog(job, h, next_cron))
    }
  }
}
function emit(line) {
  print line
  bytes += length(line) + 1
}
# A system event: an ssh login or a logout of an open one, or one line of
# the other daemons.
function system_event(    r, i) {
  r = rand()
  if (r < 0.15 && nopen < 8) {
    s_user = int(rand() * nuser) + 1; s_ip = value("ip"); s_port = value("port")
    s_pid = value("pid"); s_id = ++sessions; s_host = int(rand() * nhost) + 1
    nopen++
    o_user[nopen] = s_user; o_ip[nopen] = s_ip; o_port[nopen] = s_port
    o_pid[nopen] = s_pid; o_id[nopen] = s_id; o_host[nopen] = s_host
    return syslog(login, s_host, t)
  }
  if (r < 0.3 && nopen > 0) {
    i = int(rand() * nopen) + 1
    s_user = o_user[i]; s_ip = o_ip[i]; s_port = o_port[i]
    s_pid = o_pid[i]; s_id = o_id[i]; s_host = o_host[i]
    o_user[i] = o_user[nopen]; o_ip[i] = o_ip[nopen]; o_port[i] = o_port[nopen]
    o_pid[i] = o_pid[nopen]; o_id[i] = o_id[nopen]; o_host[i] = o_host[nopen]
    nopen--
    return syslog(logout, s_host, t)
  }
  s_user = int(rand() * nuser) + 1
  return syslog(pick(sys, nsys), int(rand() * nhost) + 1, t)
}
BEGIN {
  srand(seed == "" ? 1996 : seed)
  base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
  nhost = split("web-01 web-02 web-03 db-01 cache-01 batch-01", host, " ")
  nuser = split("alice bob carol dave erin frank grace heidi ivan judy mallory oscar peggy trent", user, " ")
  nlevel = split("INFO INFO INFO INFO INFO INFO DEBUG DEBUG WARN ERROR", level, " ")
  npath = split("/ /index.html /static/app.js /static/app.css /api/orders /api/orders/{n} /api/users/{n} /api/cart /login /logout /search?q={word} /img/logo.png /healthz", path, " ")
  nmethod = split("GET GET GET GET GET GET POST POST PUT DELETE", method, " ")
  nstatus = split("200 200 200 200 200 200 200 304 304 301 404 500 201 204", status, " ")
  nagent = split("Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0|Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0 Safari/537.36|curl/7.88.1|Prometheus/2.45.0|Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1", agent, "|")
  ncomp = split("OrderService CartService UserRepository PaymentGateway SessionManager MailQueue SearchIndex", comp, " ")
  nword = split("shoes lamp blue+shirt coffee+grinder desk usb+cable book", word, " ")
  nmsg = split("order {n} created for {user} with {small} items|payment of {n}.{small}0 EUR authorised for order {n}|session {hex} opened for {user}|session {hex} expired after {ms} s|cache miss for product {n}, loaded in {ms} ms|sent mail {n} to {user}@example.org|slow query on orders: {n} ms (limit 500 ms)|retrying connection to db-01:5432 (attempt {small} of 10)|index rebuilt: {n} documents in {ms} ms|user {user} failed to log in from {ip}|GET /api/orders/{n} answered 200 in {ms} ms", msg, "|")
  nsys = split("sshd[{pid}]: Connection closed by {ip} port {port} [preauth]|sshd[{pid}]: Invalid user admin from {ip} port {port}|systemd[1]: Started User Manager for UID {suid}.|kernel: TCP: request_sock_TCP: Possible SYN flooding on port 443. Sending cookies.|postfix/smtp[{pid}]: {hex}: to=<{user}@example.org>, relay=mail.example.org[{ip}]:25, delay=0.{small}, status=sent (250 2.0.0 Ok)", sys, "|")
  login = "sshd[{spid}]: Accepted publickey for {su} from {sip} port {sport} ssh2: ED25519 SHA256:{sfp}\n" \
          "sshd[{spid}]: pam_unix(sshd:session): session opened for user {su}(uid={suid}) by (uid=0)\n" \
          "systemd-logind[{lpid}]: New session {sid} of user {su}.\n" \
          "systemd[1]: Started Session {sid} of User {su}."
  logout = "sshd[{spid}]: Received disconnect from {sip} port {sport}:11: disconnected by user\n" \
           "sshd[{spid}]: Disconnected from user {su} {sip} port {sport}\n" \
           "sshd[{spid}]: pam_unix(sshd:session): session closed for user {su}\n" \
           "systemd-logind[{lpid}]: Session {sid} logged out. Waiting for processes to exit.\n" \
           "systemd-logind[{lpid}]: Removed session {sid}."
  hourly = "CRON[{cpid}]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)\n" \
           "CRON[{cpidn}]: (root) CMD (cd / && run-parts --report /etc/cron.hourly)\n" \
           "CRON[{cpid}]: pam_unix(cron:session): session closed for user root"
  sysstat = "CRON[{cpid}]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)\n" \
            "CRON[{cpidn}]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)\n" \
            "CRON[{cpid}]: pam_unix(cron:session): session closed for user root"
  next_cron = 1
  # Each user logs in with one key, whose fingerprint sshd gives.
  for (i = 1; i <= nuser; i++) {
    fingerprint[i] = ""
    for (j = 0; j < 43; j++) fingerprint[i] = fingerprint[i] substr(base64, int(rand() * 64) + 1, 1)
  }
  sessions = int(rand() * 400) + 100
  trace = "\njava.io.IOException: Connection reset by peer\n\tat sun.nio.ch.SocketDispatcher.read0(Native Method)\n\tat sun.nio.ch.IOUtil.read(IOUtil.java:245)\n\tat c.t.shop.{comp}.call({comp}.java:{ms})\n\tat java.lang.Thread.run(Thread.java:833)"
  t = 0
  visitor = value("ip"); who = "-"; browser = agent[1]
  while (bytes < limit) {
    t += rand() * 5
    cron_runs(t)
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
      line = system_event()
    }
    emit(line)
  }
}
