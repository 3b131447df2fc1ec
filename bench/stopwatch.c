/* Times two commands side by side: runs them in turn, A then B, RUNS times
 * each (after one untimed warm-up round), each run after its own untimed
 * preparation, and prints the medians of wall time and of CPU time (user +
 * system) in milliseconds: "A_wall A_cpu B_wall B_cpu".
 * A command is a line of words split at spaces; a preparation is a shell
 * command line, or "" for none. A command's output goes to /dev/null; a
 * command that fails stops the timing.
 * Usage: stopwatch RUNS PREPARE_A COMMAND_A PREPARE_B COMMAND_B */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRuns = 1000, kMaxWords = 64, kWarmUp = 1 };

struct Timing {
  double wall, cpu;
};

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

static void prepare(const char* shell_line) {
  if (shell_line[0] != '\0' && system(shell_line) != 0) {
    fprintf(stderr, "stopwatch: preparation failed: %s\n", shell_line);
    exit(1);
  }
}

static struct Timing run(char* const* words) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(words[0], words);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "stopwatch: %s failed (status %d)\n", words[0], status);
    exit(1);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  struct Timing timing = {(double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9,
                          seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  return timing;
}

static void split(char* line, char** words) {
  int count = 0;
  for (char* word = strtok(line, " "); word != NULL && count < kMaxWords - 1; word = strtok(NULL, " ")) {
    words[count++] = word;
  }
  words[count] = NULL;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median_ms(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  double middle = count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
  return middle * 1000;
}

int main(int argc, char** argv) {
  if (argc != 6 || atoi(argv[1]) < 1 || atoi(argv[1]) > kMaxRuns) {
    fprintf(stderr, "usage: stopwatch RUNS PREPARE_A COMMAND_A PREPARE_B COMMAND_B\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  char* words[2][kMaxWords];
  split(argv[3], words[0]);
  split(argv[5], words[1]);
  const char* preparations[2] = {argv[2], argv[4]};
  static double wall[2][kMaxRuns], cpu[2][kMaxRuns];
  for (int i = -kWarmUp; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      prepare(preparations[which]);
      struct Timing timing = run(words[which]);
      if (i < 0) continue;
      wall[which][i] = timing.wall;
      cpu[which][i] = timing.cpu;
    }
  }
  printf("%.3f %.3f %.3f %.3f\n", median_ms(wall[0], runs), median_ms(cpu[0], runs), median_ms(wall[1], runs),
         median_ms(cpu[1], runs));
  return 0;
}
