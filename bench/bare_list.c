/* The floor of `mox list`: for every perch under MOXERY, read its record,
 * look for its ready marker, open its spool, count the pending messages,
 * close; print one line per perch.
 * Usage: bare_list MOXERY */
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "bare_spool.h"

/* Walks the directory once: reading info.json decides whether an entry counts as a perch, a stat
   of ready decides online or offline, and the spool supplies the number. The clock is read once
   before the walk, so every spool is judged against the same second. A spool that fails prints -1
   and the walk goes on. */
static long record_size(const char* path) {
  char buffer[4096];
  FILE* file = fopen(path, "rb");
  if (file == NULL) return -1;
  long size = (long)fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  return size;
}

static sqlite3_int64 count_pending(const char* spool, sqlite3_int64 now) {
  sqlite3* db = open_spool(spool);
  if (db == NULL) return -1;
  char sql[256];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM messages%s", kPendingWhere);
  sqlite3_stmt* count = NULL;
  sqlite3_int64 pending = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &count, NULL) == SQLITE_OK) {
    /* Binds the ?1 in kPendingWhere: a message created at 100 with a ttl of 60 still counts at 160
       but not at 161. */
    sqlite3_bind_int64(count, 1, now);
    if (sqlite3_step(count) == SQLITE_ROW) pending = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return pending;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_list MOXERY\n");
    return 2;
  }
  DIR* moxery = opendir(argv[1]);
  if (moxery == NULL) return 1;
  sqlite3_int64 now = (sqlite3_int64)time(NULL);
  struct dirent* entry;
  char path[4096];
  while ((entry = readdir(moxery)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s/info.json", argv[1], entry->d_name);
    /* Stray files and directories without a record drop out here; an empty record has size 0 and
       stays. */
    if (record_size(path) < 0) continue;
    struct stat ready;
    snprintf(path, sizeof path, "%s/%s/ready", argv[1], entry->d_name);
    int online = stat(path, &ready) == 0;
    snprintf(path, sizeof path, "%s/%s/spool.db", argv[1], entry->d_name);
    printf("%s %s %lld\n", entry->d_name, online ? "online" : "offline", (long long)count_pending(path, now));
  }
  closedir(moxery);
  return 0;
}
