#!/bin/bash
# Database cold-row archiver on generated event tables (ROWS rows each, default
# 1,000,000) in PostgreSQL, MariaDB and SQLite, each server started here on a
# free loopback port in a scratch directory and stopped at the end. Prints per
# database: rows/s archived, archive bytes beside the table's on-disk size
# (and beside `pg_dump | zstd -19` for PostgreSQL), and the latency of a
# selective query over the archives beside the same query on the live table.
#
# usage: bench/archiver_bench.sh [ROWS] [BUILD_DIR]   (BUILD_DIR default ./build)
set -euo pipefail
ROWS=${1:-1000000}
BUILD=${2:-build}
ARCH="$(cd "$BUILD" && pwd)/bin/sql_archiver"
[ -x "$ARCH" ] || { echo "missing $ARCH (build target sql_archiver)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/qz7_archbench_XXXXXX)
chmod 755 "$WORK"
PGPID="" ; MYPID=""
cleanup() {
  [ -n "$PGPID" ] && kill "$PGPID" 2>/dev/null && wait "$PGPID" 2>/dev/null || true
  [ -n "$MYPID" ] && kill "$MYPID" 2>/dev/null && wait "$MYPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Servers run as nobody when this runs as root.
AS=()
if [ "$(id -u)" -eq 0 ]; then AS=(runuser -u nobody --); fi
own() { [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$@" || true; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
secs() { python3 -c "print('%.3f' % ($2 - $1))"; }
ratio() { python3 -c "print('%.2fx' % ($1 / max($2, 1)))"; }
commas() { python3 -c "print(format(int($1), ','))"; }
archive_bytes() { du -cb "$1"/*.qz7 | tail -1 | cut -f1; }
# Best of three runs of a command, in milliseconds.
latency() {
  local best=""
  for _ in 1 2 3; do
    local a b; a=$(now); "$@" >/dev/null 2>&1; b=$(now)
    local ms; ms=$(python3 -c "print('%.1f' % (($b - $a) * 1000))")
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(not ($ms < $best))"; then best=$ms; fi
  done
  echo "$best"
}
report() {  # name rows secs table_bytes archive_dir live_ms arch_ms [dump_bytes]
  local name=$1 rows=$2 t=$3 tbytes=$4 dir=$5 live=$6 arch=$7 dump=${8:-}
  local ab; ab=$(archive_bytes "$dir")
  echo "== $name: $(commas "$rows") rows"
  echo "  archived:        $(python3 -c "print(format(int($rows / max($t, 1e-9)), ','))") rows/s ($t s)"
  echo "  archive bytes:   $(commas "$ab")  (table on disk $(commas "$tbytes"): $(ratio "$tbytes" "$ab") smaller)"
  if [ -n "$dump" ]; then
    echo "  pg_dump|zstd-19: $(commas "$dump")  (archive is $(ratio "$ab" "$dump") of it)"
  fi
  echo "  selective query: archives ${arch} ms, live table ${live} ms"
}

# ---- PostgreSQL -------------------------------------------------------------
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
PGPORT=$(free_port)
mkdir -p "$WORK/pg" && own "$WORK/pg"
"${AS[@]}" "$PGBIN/initdb" -D "$WORK/pg/data" -U bench --auth=trust --no-sync -E UTF8 --locale=C >/dev/null
"${AS[@]}" "$PGBIN/postgres" -D "$WORK/pg/data" -p "$PGPORT" -k "$WORK/pg" -h 127.0.0.1 -c fsync=off \
  -c synchronous_commit=off -c full_page_writes=off >"$WORK/pg.log" 2>&1 &
PGPID=$!
PSQL=(psql -X -q -A -t -h 127.0.0.1 -p "$PGPORT" -U bench -d postgres)
for _ in $(seq 100); do "${PSQL[@]}" -c 'select 1' >/dev/null 2>&1 && break; sleep 0.1; done
"${PSQL[@]}" -c "CREATE TABLE events (id bigint PRIMARY KEY, ts timestamptz, level text, user_id int,
  amount numeric(12,2), msg text);
  INSERT INTO events SELECT g, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second',
    (ARRAY['INFO','WARN','ERROR','DEBUG'])[1 + g % 4], g % 5000, (g % 100000) / 100.0,
    'request ' || (g % 977) || ' served in ' || (g % 250) || ' ms'
  FROM generate_series(1, $ROWS) g;"
"${PSQL[@]}" -c "VACUUM ANALYZE events"
PG_TABLE=$("${PSQL[@]}" -c "select pg_total_relation_size('events')")
PG_DUMP=$(pg_dump -h 127.0.0.1 -p "$PGPORT" -U bench -t events postgres | zstd -19 -q -c | wc -c)
LO=$((ROWS / 2))
PG_LIVE=$(latency "${PSQL[@]}" -c "select * from events where user_id = 4242 and id between $LO and $((LO + ROWS / 10))")
a=$(now); "$ARCH" archive --dsn "postgresql://bench@127.0.0.1:$PGPORT/postgres" --table events --watermark id \
  --before $((ROWS + 1)) --out "$WORK/arch_pg" >/dev/null; b=$(now)
PG_ARCH=$(latency "$ARCH" query --out "$WORK/arch_pg" --table events --where "id=$LO..$((LO + ROWS / 10))" \
  --where user_id=4242 --limit 100000)
report PostgreSQL "$ROWS" "$(secs "$a" "$b")" "$PG_TABLE" "$WORK/arch_pg" "$PG_LIVE" "$PG_ARCH" "$PG_DUMP"

# ---- MariaDB ------------------------------------------------------------------
MYPORT=$(free_port)
mkdir -p "$WORK/my" && own "$WORK/my"
"${AS[@]}" mariadb-install-db --no-defaults --datadir="$WORK/my/data" --auth-root-authentication-method=normal \
  --skip-test-db >/dev/null 2>&1
"${AS[@]}" mariadbd --no-defaults --datadir="$WORK/my/data" --port="$MYPORT" --bind-address=127.0.0.1 \
  --socket="$WORK/my/sock" --skip-log-bin --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=256M \
  >"$WORK/my.log" 2>&1 &
MYPID=$!
MY=(mariadb --no-defaults -N -B -S "$WORK/my/sock" -u root)
for _ in $(seq 200); do "${MY[@]}" -e 'select 1' >/dev/null 2>&1 && break; sleep 0.1; done
"${MY[@]}" -e "CREATE DATABASE bench; CREATE USER 'bench'@'%'; GRANT ALL ON bench.* TO 'bench'@'%'; USE bench;
  CREATE TABLE bench.events (id bigint PRIMARY KEY, ts datetime, level varchar(8), user_id int,
    amount decimal(12,2), msg text) ENGINE=InnoDB;
  INSERT INTO bench.events SELECT seq, '2024-01-01 00:00:00' + INTERVAL seq SECOND,
    ELT(1 + seq % 4, 'INFO','WARN','ERROR','DEBUG'), seq % 5000, (seq % 100000) / 100.0,
    CONCAT('request ', seq % 977, ' served in ', seq % 250, ' ms') FROM seq_1_to_$ROWS;
  ANALYZE TABLE bench.events;" >/dev/null
MY_TABLE=$("${MY[@]}" -e "select data_length + index_length from information_schema.tables
  where table_schema='bench' and table_name='events'")
MY_LIVE=$(latency "${MY[@]}" bench -e "select * from events where user_id = 4242 and id between $LO and $((LO + ROWS / 10))")
a=$(now); "$ARCH" archive --dsn "mysql://bench@127.0.0.1:$MYPORT/bench" --table events --watermark id \
  --before $((ROWS + 1)) --out "$WORK/arch_my" >/dev/null; b=$(now)
MY_ARCH=$(latency "$ARCH" query --out "$WORK/arch_my" --table events --where "id=$LO..$((LO + ROWS / 10))" \
  --where user_id=4242 --limit 100000)
report MariaDB "$ROWS" "$(secs "$a" "$b")" "$MY_TABLE" "$WORK/arch_my" "$MY_LIVE" "$MY_ARCH"

# ---- SQLite -----------------------------------------------------------------------
DB="$WORK/events.sqlite"
sqlite3 "$DB" "CREATE TABLE events (id INTEGER PRIMARY KEY, ts TEXT, level TEXT, user_id INTEGER, amount NUMERIC,
  msg TEXT);
  WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < $ROWS)
  INSERT INTO events SELECT i, datetime(1704067200 + i, 'unixepoch'),
    CASE i % 4 WHEN 0 THEN 'INFO' WHEN 1 THEN 'WARN' WHEN 2 THEN 'ERROR' ELSE 'DEBUG' END, i % 5000,
    (i % 100000) / 100.0, 'request ' || (i % 977) || ' served in ' || (i % 250) || ' ms' FROM g;"
SQ_TABLE=$(stat -c %s "$DB")
SQ_LIVE=$(latency sqlite3 "$DB" "select * from events where user_id = 4242 and id between $LO and $((LO + ROWS / 10))")
a=$(now); "$ARCH" archive --dsn "$DB" --table events --watermark id --before $((ROWS + 1)) \
  --out "$WORK/arch_sq" >/dev/null; b=$(now)
SQ_ARCH=$(latency "$ARCH" query --out "$WORK/arch_sq" --table events --where "id=$LO..$((LO + ROWS / 10))" \
  --where user_id=4242 --limit 100000)
report SQLite "$ROWS" "$(secs "$a" "$b")" "$SQ_TABLE" "$WORK/arch_sq" "$SQ_LIVE" "$SQ_ARCH"
