// velm: rewrites a gophermap in place, turning plain-text lines into
// "i" info lines, or back with -d.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <span>
#include <string>
#include <string_view>

#include <sys/uio.h>
#include <unistd.h>

#include "options.h"
#include "rewrite.h"

// Writes all of text, then all of more, to fd in one call where it
// can, across short writes and interruptions, and without allocating:
// a failure for want of memory is told too. With nobody left to read
// it, the text is lost, but the exit status is not: SIGPIPE would end
// velm before it returns, so it is ignored meanwhile.
static void say(int fd, std::string_view text, std::string_view more = {}) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  struct iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                           {const_cast<char*>(more.data()), more.size()}};
  struct iovec* left = parts;
  int count = 2;
  for (;;) {
    while (count > 0 && left->iov_len == 0) {
      ++left;
      --count;
    }
    if (count == 0)
      break;
    ssize_t n = writev(fd, left, count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (size_t done = static_cast<size_t>(n); done > 0; ++left, --count) {
      size_t k = std::min(done, left->iov_len);
      left->iov_base = static_cast<char*>(left->iov_base) + k;
      left->iov_len -= k;
      done -= k;
      if (left->iov_len != 0)
        break;
    }
  }
  sigaction(SIGPIPE, &before, nullptr);
}

static std::string_view messageFor(Failure failure) {
  switch (failure) {
    case Failure::none:
      break;
    case Failure::openForReading:
      return "Unable to open file for reading: ";
    case Failure::read:
      return "Unable to read file: ";
    case Failure::openForWriting:
      return "Unable to open file for writing: ";
    case Failure::write:
      return "Unable to write file: ";
    case Failure::restore:
      return "Unable to write file, original content could not be restored: ";
    case Failure::changed:
      return "Unable to write file, another program changed it meanwhile: ";
  }
  return {};
}

int main(int argc, char** argv) {
  std::span<const char* const> args(argv + 1, argc > 0 ? argc - 1 : 0);
  Options options;
  ParseResult parsed = parseOptions(args, options);
  if (parsed.status != ParseStatus::ok) {
    if (parsed.status == ParseStatus::error)
      say(STDERR_FILENO, parsed.message + "\n");
    say(STDERR_FILENO, usageText());
    return 2;
  }

  size_t count = args.size() - parsed.firstPositional;
  if (count != 1) {
    say(STDOUT_FILENO, "Incorrect number of arguments. Expected 1, got " + std::to_string(count));
    return 1;
  }
  if (!options.head.empty())
    say(STDOUT_FILENO,
        "Header functionality is not built yet, proceeding with general gophermap conversion...\n");
  if (!options.foot.empty())
    say(STDOUT_FILENO,
        "Footer functionality is not built yet, proceeding with general gophermap conversion...\n");

  const char* path = args[parsed.firstPositional];
  if (Failure f = rewrite(path, options.direction); f != Failure::none) {
    // The one place a failure is told: its message and the path, no LF.
    say(STDOUT_FILENO, messageFor(f), path);
    return 1;
  }
  return 0;
}
