/* The floor of `mox send` to an offline perch: open the spool, insert one
 * row, close with SQLite's default close.
 * Usage: bare_send SPOOL FROM BODY */
#include <stdio.h>
#include <time.h>

#include "bare_spool.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_send SPOOL FROM BODY\n");
    return 2;
  }
  sqlite3* db = open_spool(argv[1]);
  if (db == NULL) return 1;
  sqlite3_stmt* insert = NULL;
  int ok = sqlite3_prepare_v2(db,
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                              "VALUES (?1, ?2, ?3, 0, 0)",
                              -1, &insert, NULL) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(insert, 1, argv[2], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, argv[3], -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
    ok = sqlite3_step(insert) == SQLITE_DONE;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok ? 0 : 1;
}
