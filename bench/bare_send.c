/* The floor of `mox send` to an offline perch: open the spool, insert one
 * row with a new message id, close with SQLite's default close. With SENT,
 * also the sender's record of it, as mox keeps it: a database of its own
 * written without syncs.
 * Usage: bare_send SPOOL FROM BODY [SENT] */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bare_spool.h"

/* Stores one message and, given a fourth argument, a sender's record under the same id. The two
   rows go to separate databases with no transaction across them. The spool insert runs first, and
   the record is attempted only if it succeeded, so a failed record exits with 1 while the message
   stays in the spool. */
static const char kSentSchema[] =
    "CREATE TABLE IF NOT EXISTS sent (message_id TEXT PRIMARY KEY, target TEXT NOT NULL, body TEXT NOT NULL, "
    "reply_to TEXT, created_at INTEGER NOT NULL, status TEXT NOT NULL, id_kept INTEGER NOT NULL DEFAULT 1, "
    "stored_at INTEGER, shown_at INTEGER, shown_by TEXT);\n"
    "CREATE INDEX IF NOT EXISTS sent_by_reply_to ON sent (reply_to) WHERE reply_to IS NOT NULL";

static int insert_message(const char* spool, const char* from, const char* body, const char* id) {
  sqlite3* db = open_spool(spool);
  if (db == NULL) return 0;
  sqlite3_stmt* insert = NULL;
  int ok = sqlite3_prepare_v2(db,
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, "
                              "sender_verified, body_bytes, message_id) VALUES (?1, ?2, ?3, 0, 0, 0, ?4, ?5)",
                              -1, &insert, NULL) == SQLITE_OK;
  if (ok) {
    /* SQLITE_STATIC makes no copy, so the strings must stay unchanged until the statement is
       finalized. */
    sqlite3_bind_text(insert, 1, from, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
    /* Counts bytes, not characters: a body of one two-byte UTF-8 letter stores 2. */
    sqlite3_bind_int64(insert, 4, (sqlite3_int64)strlen(body));
    sqlite3_bind_text(insert, 5, id, -1, SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok;
}

static int record_sent(const char* file, const char* body, const char* id) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) !=
      SQLITE_OK) {
    /* A failed open usually still yields a handle, which has to be closed. */
    sqlite3_close(db);
    return 0;
  }
  sqlite3_stmt* insert = NULL;
  /* The order matters: syncs go off before the schema can write, and the insert prepares only once
     its table exists. Probing shown_by, the last column, skips the schema when the table is
     already there. */
  int ok = sqlite3_exec(db, "PRAGMA synchronous = OFF", NULL, NULL, NULL) == SQLITE_OK &&
           (has_table(db, "SELECT shown_by FROM sent") || sqlite3_exec(db, kSentSchema, NULL, NULL, NULL) == SQLITE_OK) &&
           sqlite3_prepare_v2(db,
                              "INSERT INTO sent (message_id, target, body, created_at, status) "
                              "VALUES (?1, 'target', ?2, ?3, 'queued')",
                              -1, &insert, NULL) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
    /* message_id is the primary key, so a repeated id fails here and returns 0. */
    ok = sqlite3_step(insert) == SQLITE_DONE;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: bare_send SPOOL FROM BODY [SENT]\n");
    return 2;
  }
  char id[27];
  make_message_id(id);
  int ok = insert_message(argv[1], argv[2], argv[3], id) && (argc == 4 || record_sent(argv[4], argv[3], id));
  return ok ? 0 : 1;
}
