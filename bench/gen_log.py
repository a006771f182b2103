"""Writes a generated syslog-style log of about MIB mebibytes (same bytes for the same size).

usage: gen_log.py PATH MIB
"""
import random
import sys

path, mib = sys.argv[1], float(sys.argv[2])
random.seed(1)
hosts = ["web01", "web02", "db01", "cache01"]
apps = ["sshd", "nginx", "postfix/smtpd", "cron"]
msgs = ["Accepted publickey for deploy from 10.0.%d.%d port %d ssh2",
        "GET /api/v1/items/%d HTTP/1.1 200 %d",
        "connect from unknown[192.168.%d.%d]",
        "(root) CMD (run-parts /etc/cron.hourly) %d"]
target = int(mib * 1024 * 1024)
with open(path, "w") as f:
    n = size = 0
    buf = []
    while size < target:
        i = random.randrange(4)
        m = msgs[i]
        args = tuple(random.randrange(1, 60000) for _ in range(m.count("%d")))
        line = "Dec %2d %02d:%02d:%02d %s %s[%d]: %s\n" % (1 + n // 3000000 % 28, n // 3600 % 24, n // 60 % 60,
                                                          n % 60, random.choice(hosts), apps[i], 1000 + n % 30000,
                                                          m % args)
        buf.append(line)
        size += len(line)
        n += 1
        if len(buf) >= 100000:
            f.write("".join(buf))
            buf = []
    f.write("".join(buf))
