/* Prepares the states the comparison times, quickly and without mox:
 *   make_state spool FILE N       a spool holding N pending messages, each
 *                                 with an id, in mox's current layout
 *   make_state perches MOXERY N   N offline perches p00000... under MOXERY,
 *                                 each with a record and one pending message
 * The perches' spools are copies of one spool made first (FILE.template
 * beside MOXERY), so that ten thousand of them take seconds. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "bare_spool.h"

static int fill_spool(const char* file, long count) {
  sqlite3* db = open_spool(file);
  if (db == NULL) return 0;
  sqlite3_stmt* insert = NULL;
  int ok = sqlite3_exec(db, "BEGIN", NULL, NULL, NULL) == SQLITE_OK &&
           sqlite3_prepare_v2(db,
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, "
                              "sender_verified, body_bytes, message_id) VALUES ('alice', ?1, ?2, 0, 0, 0, ?3, ?4)",
                              -1, &insert, NULL) == SQLITE_OK;
  char body[64], id[27];
  for (long i = 0; ok && i < count; ++i) {
    int length = snprintf(body, sizeof body, "message number %ld of the history", i);
    make_message_id(id);
    sqlite3_bind_text(insert, 1, body, length, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, (sqlite3_int64)time(NULL));
    sqlite3_bind_int(insert, 3, length);
    sqlite3_bind_text(insert, 4, id, 26, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) == SQLITE_OK;
  sqlite3_close(db);  /* checkpoints: the template is whole without its log */
  return ok;
}

static int write_file(const char* path, const void* bytes, size_t size) {
  FILE* file = fopen(path, "wb");
  if (file == NULL) return 0;
  int ok = fwrite(bytes, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

static int make_perches(const char* moxery, long count) {
  char path[4096];
  snprintf(path, sizeof path, "%s.template", moxery);
  remove(path);
  if (!fill_spool(path, 1)) return 0;
  static char spool[1 << 20];
  FILE* file = fopen(path, "rb");
  size_t size = file ? fread(spool, 1, sizeof spool, file) : 0;
  if (file) fclose(file);
  if (size == 0) return 0;
  mkdir(moxery, 0755);
  for (long i = 0; i < count; ++i) {
    char id[24], record[256];
    snprintf(id, sizeof id, "p%05ld", i);
    snprintf(path, sizeof path, "%s/%s", moxery, id);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) return 0;
    int length = snprintf(record, sizeof record,
                          "{\"mox_id\":\"%s\",\"started\":\"2026-12-17T09:00:00Z\",\"mode\":\"default\","
                          "\"pid\":4000000,\"session_id\":\"s%ld\",\"state\":\"listener\"}",
                          id, i);
    snprintf(path, sizeof path, "%s/%s/info.json", moxery, id);
    if (!write_file(path, record, (size_t)length)) return 0;
    snprintf(path, sizeof path, "%s/%s/spool.db", moxery, id);
    if (!write_file(path, spool, size)) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  long count = argc == 4 ? strtol(argv[3], NULL, 10) : -1;
  if (count < 0 || (strcmp(argv[1], "spool") != 0 && strcmp(argv[1], "perches") != 0)) {
    fprintf(stderr, "usage: make_state spool FILE N | make_state perches MOXERY N\n");
    return 2;
  }
  int ok = strcmp(argv[1], "spool") == 0 ? fill_spool(argv[2], count) : make_perches(argv[2], count);
  if (!ok) fprintf(stderr, "make_state: could not make %s\n", argv[2]);
  return ok ? 0 : 1;
}
