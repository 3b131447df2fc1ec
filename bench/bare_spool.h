/* What every bare program shares: the spool's table and its opening
 * sequence, as mox runs them (the page cache's memory taken a page at a
 * time, read-write, create, URI names, no per-connection mutex, extended
 * codes, 5000 ms busy time-out, WAL, the table if missing). */
#ifndef MOX_BENCH_BARE_SPOOL_H
#define MOX_BENCH_BARE_SPOOL_H

#include <sqlite3.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

/* The spool as mox writes it now: the table with the columns that later
 * versions added (the sender's check, the body's length, the message's id
 * and the one it answers, when and by which view it was shown) and the
 * indexes on the ids. */
static const char kSpoolSchema[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0,\n"
    "            sender_verified INTEGER NOT NULL DEFAULT 0,\n"
    "            body_bytes INTEGER,\n"
    "            message_id TEXT,\n"
    "            reply_to TEXT,\n"
    "            delivered_at INTEGER,\n"
    "            shown_by TEXT\n"
    "        );\n"
    "CREATE INDEX IF NOT EXISTS messages_by_message_id ON messages (message_id);\n"
    "CREATE INDEX IF NOT EXISTS messages_by_reply_to ON messages (reply_to) WHERE reply_to IS NOT NULL";

/* What mox prepares to learn that the table is there in its current layout,
 * so that it runs the schema only when it is not. */
static const char kCurrentLayout[] = "SELECT shown_by FROM messages";

static const char kPendingWhere[] =
    " WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

/* Whether `probe` (a SELECT) prepares: whether its table is there. */
static inline int has_table(sqlite3* db, const char* probe_sql) {
  sqlite3_stmt* probe = NULL;
  int ok = sqlite3_prepare_v2(db, probe_sql, -1, &probe, NULL) == SQLITE_OK;
  sqlite3_finalize(probe);
  return ok;
}

/* A message id as mox makes them: 26 characters of Crockford's base 32, the
 * time in milliseconds (48 bits) then 80 random bits. */
static inline void make_message_id(char id[27]) {
  static const char kDigits[] = "0123456789abcdefghjkmnpqrstvwxyz";
  unsigned char bits[16] = {0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long ms = (unsigned long long)now.tv_sec * 1000 + (unsigned long long)now.tv_nsec / 1000000;
  for (int i = 0; i < 6; ++i) bits[i] = (unsigned char)(ms >> (8 * (5 - i)));
  (void)getentropy(bits + 6, 10); /* a failure leaves zeros: still an id */
  for (int i = 0; i < 26; ++i) {
    int bit = i * 5 - 2; /* 130 bits of text for 128 of id: the first digit carries 3 */
    unsigned value = 0;
    for (int b = 0; b < 5; ++b, ++bit) {
      value <<= 1;
      if (bit >= 0) value |= (bits[bit / 8] >> (7 - bit % 8)) & 1;
    }
    id[i] = kDigits[value];
  }
  id[26] = '\0';
}

/* The open connection, or NULL. */
static sqlite3* open_spool(const char* file) {
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0); /* as mox: pages taken one at a time */
  sqlite3* db = NULL;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file, &db, flags, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL", NULL, NULL, NULL) != SQLITE_OK ||
      (!has_table(db, kCurrentLayout) && sqlite3_exec(db, kSpoolSchema, NULL, NULL, NULL) != SQLITE_OK)) {
    sqlite3_close(db);
    return NULL;
  }
  return db;
}

#endif
