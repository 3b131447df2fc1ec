/* The floor of `mox recv`: in one write transaction, select the pending
 * messages oldest first, print them with their ids, and mark them delivered
 * with the time and the view that showed them.
 * Usage: bare_recv SPOOL */
#include <stdio.h>
#include <time.h>

#include "bare_spool.h"

static int print_pending(sqlite3* db, sqlite3_int64 now) {
  static const char kSelect[] = "SELECT id, from_id, body, created_at, message_id FROM messages";
  char sql[512];
  snprintf(sql, sizeof sql, "%s%s ORDER BY id", kSelect, kPendingWhere);
  sqlite3_stmt* select = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &select, NULL) != SQLITE_OK) return 0;
  sqlite3_bind_int64(select, 1, now);
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    printf("%lld %s %lld [%s]: %s\n", (long long)sqlite3_column_int64(select, 0),
           (const char*)sqlite3_column_text(select, 1), (long long)sqlite3_column_int64(select, 3),
           (const char*)sqlite3_column_text(select, 4), (const char*)sqlite3_column_text(select, 2));
  }
  sqlite3_finalize(select);
  return rc == SQLITE_DONE;
}

static int mark_delivered(sqlite3* db, sqlite3_int64 now) {
  char sql[512];
  snprintf(sql, sizeof sql, "UPDATE messages SET delivered = 1, delivered_at = ?1, shown_by = 'recv'%s",
           kPendingWhere);
  sqlite3_stmt* update = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &update, NULL) != SQLITE_OK) return 0;
  sqlite3_bind_int64(update, 1, now);
  int ok = sqlite3_step(update) == SQLITE_DONE;
  sqlite3_finalize(update);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_recv SPOOL\n");
    return 2;
  }
  sqlite3* db = open_spool(argv[1]);
  if (db == NULL) return 1;
  sqlite3_int64 now = (sqlite3_int64)time(NULL);
  int ok = sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK && print_pending(db, now) &&
           mark_delivered(db, now) && sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) == SQLITE_OK;
  sqlite3_close(db);
  return ok ? 0 : 1;
}
