/* Runs a list of commands one after another and times each from its
 * spawn to its reap:
 *   spawn JOBS REPORT
 * JOBS holds the commands, each as NUL-terminated strings: the file its
 * standard output goes to ("" for /dev/null), its arguments, then an
 * empty string. For each command run, in order, one line goes to the
 * file REPORT: "<nanoseconds> <peak RSS KiB> <status>". It stops after
 * the first command whose status is not 0.
 *
 * The clock is read just before posix_spawnp and just after wait4
 * (waitpid with the child's resource use, for its peak RSS); between two
 * commands the launcher only reads the next one from its list, a piece
 * of the file at a time, and buffers the line of the last one. A child
 * starts in its parent's memory, which its peak RSS then counts, so the
 * launcher keeps its own small: a fixed buffer for the list, however
 * long it is, rather than the whole of it. Linked statically where it
 * can be, it holds little more. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* The longest command the list may hold, and the most arguments. */
#define PIECE (16 << 10)
#define MAX_ARGS 64

static char buf[2 * PIECE];
static size_t have, used; /* bytes in buf, and bytes of them parsed */
static int list = -1;
static int ended; /* the list's last byte is in buf */

static void die(const char* what) {
  fprintf(stderr, "spawn: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* Keeps at least PIECE bytes after `used` in buf, or all that is left. */
static void refill(void) {
  if (ended || have - used >= PIECE)
    return;
  memmove(buf, buf + used, have - used);
  have -= used;
  used = 0;
  while (!ended && have < sizeof buf) {
    ssize_t n = read(list, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      die("read");
    if (n == 0)
      ended = 1;
    have += (size_t)n;
  }
}

/* The next string of the list; null at its end. */
static char* next(void) {
  if (used == have)
    return NULL;
  char* s = buf + used;
  char* nul = memchr(s, '\0', have - used);
  if (nul == NULL) {
    fputs("spawn: a command longer than the launcher's buffer, or no NUL at the end\n", stderr);
    exit(2);
  }
  used = (size_t)(nul - buf) + 1;
  return s;
}

static int64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: spawn JOBS REPORT\n", stderr);
    return 2;
  }
  list = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (list < 0)
    die(argv[1]);
  FILE* report = fopen(argv[2], "we");
  if (report == NULL)
    die(argv[2]);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0)
    die("/dev/null");
  posix_spawn_file_actions_t quiet;
  if (posix_spawn_file_actions_init(&quiet) != 0 ||
      posix_spawn_file_actions_adddup2(&quiet, devnull, 1) != 0)
    die("posix_spawn_file_actions");

  for (;;) {
    refill();
    char* out = next();
    if (out == NULL)
      break;
    char* args[MAX_ARGS + 1];
    size_t n = 0;
    for (char* a; (a = next()) != NULL && *a != '\0';) {
      if (n == MAX_ARGS) {
        fputs("spawn: a command with too many arguments\n", stderr);
        return 2;
      }
      args[n++] = a;
    }
    args[n] = NULL;
    if (n == 0) {
      fputs("spawn: a command without arguments or its closing empty string\n", stderr);
      return 2;
    }
    posix_spawn_file_actions_t to_file, *actions = &quiet;
    if (*out != '\0') {
      if (posix_spawn_file_actions_init(&to_file) != 0 ||
          posix_spawn_file_actions_addopen(&to_file, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644) != 0)
        die("posix_spawn_file_actions");
      actions = &to_file;
    }

    struct rusage usage;
    int status = 0;
    pid_t pid;
    int64_t start = now();
    int e = posix_spawnp(&pid, args[0], actions, NULL, args, environ);
    if (e != 0) {
      errno = e;
      fprintf(stderr, "spawn: %s: %s\n", args[0], strerror(errno));
      fprintf(report, "0 0 127\n");
      break;
    }
    while (wait4(pid, &status, 0, &usage) < 0)
      if (errno != EINTR)
        die("wait4");
    int64_t ns = now() - start;
    if (actions == &to_file)
      posix_spawn_file_actions_destroy(&to_file);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(report, "%lld %ld %d\n", (long long)ns, usage.ru_maxrss, code);
    if (code != 0)
      break;
  }
  return fclose(report) == 0 ? 0 : 1;
}
