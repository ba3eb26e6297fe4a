// Runs the built velm on files in a temporary folder and checks what the
// user sees: standard output, standard error, exit status, file bytes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "line_rules.h"

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

const std::string sfx(commentSuffix);

const std::string usage =
    "velm - tabwright\n"
    "\n"
    "syntax: velm [flags...] [filepath]\n"
    "\n"
    "example: velm -d ~/gopher/phlog/gophermap\n"
    "\n"
    "        default\n"
    "        convert plain text lines to type 'i'\n"
    "\n"
    "  -d\tDeconstruct a gophermap's comments back to regular text\n"
    "  -foot string\n"
    "    \tPath to a file containing footer content\n"
    "  -head string\n"
    "    \tPath to a file containing header content\n";

const std::string headNotice =
    "Header functionality is not built yet, proceeding with general gophermap conversion...\n";
const std::string footNotice =
    "Footer functionality is not built yet, proceeding with general gophermap conversion...\n";

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// The exit status of a child that was to run velm unprivileged and could not.
constexpr int cannotDropRoot = 126;

struct Limits {
  std::optional<rlim_t> fileSize = {};  // RLIMIT_FSIZE for the child
  std::optional<rlim_t> memory = {};    // RLIMIT_AS for the child
  bool dropRoot = false;           // run as nobody, so file modes bind
};

std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, n);
  return s;
}

Result velm(std::vector<std::string> args, Limits limits = {}) {
  std::vector<char*> argv = {const_cast<char*>(VELM_BINARY)};
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // Pipes, not files, so that a file-size limit binds only the gophermap.
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (limits.fileSize) {
      rlimit rl = {*limits.fileSize, *limits.fileSize};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (limits.memory) {
      rlimit rl = {*limits.memory, *limits.memory};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (limits.dropRoot && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(cannotDropRoot);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  // A hang is a failure too, not a stuck test run. Everything velm
  // prints fits in a pipe, so reading can wait for the exit.
  Result r;
  int ws = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "velm did not finish within 10 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  close(out[0]);
  close(err[0]);
  return r;
}

class Velm : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velm-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Reachable by the unprivileged user of the permission tests.
    chmod(dir.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir;
};

const std::string example = "Welcome\n\n1Link\t/sel\thost\t70\nBye";
const std::string exampleBuilt =
    "iWelcome" + sfx + "\ni" + sfx + "\n1Link\t/sel\thost\t70\niBye" + sfx;

TEST_F(Velm, RewritesInBothDirections) {
  std::string map = file("gophermap", example);
  Result r = velm({map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents(map), exampleBuilt);

  r = velm({map});  // building again changes nothing
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents(map), exampleBuilt);

  r = velm({"-d", map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(contents(map), "Welcome\n\n1Link\t/sel\thost\t70\nBye\n");
}

TEST_F(Velm, DirectionFlagForms) {
  struct Case {
    std::vector<std::string> flags;
    bool deconstruct;
  } cases[] = {
      {{}, false},          {{"-d"}, true},        {{"--d"}, true},
      {{"-d=false"}, false}, {{"--d=True"}, true}, {{"-head", "-d"}, false},
  };
  for (const Case& c : cases) {
    std::string map = file("gophermap", "iA" + sfx + "\nB\n");
    std::vector<std::string> args = c.flags;
    args.push_back(map);
    Result r = velm(args);
    SCOPED_TRACE(testing::PrintToString(c.flags));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(map), c.deconstruct ? "A\nB\n" : "iA" + sfx + "\niB" + sfx + "\n");
  }
}

TEST_F(Velm, EmptyFileStaysEmpty) {
  for (const char* flag : {"-d=0", "-d"}) {
    std::string map = file("gophermap", "");
    Result r = velm({flag, map});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(contents(map), "");
  }
}

TEST_F(Velm, LargeAndOddFiles) {
  std::string line(3 << 20, 'x');  // far past any read buffer
  line += std::string("\0\xff\r", 3);
  std::string map = file("gophermap", line + "\n1M\t/\th\t70\r\n" + line);
  ASSERT_EQ(velm({map}).status, 0);
  std::string built = "i" + line + sfx + "\n1M\t/\th\t70\r\ni" + line + sfx;
  built.erase(line.size(), 1);  // the trailing CR goes, in both comment lines
  built.erase(built.size() - sfx.size() - 1, 1);
  EXPECT_EQ(contents(map), built);
}

TEST_F(Velm, HelpIsTheUsageText) {
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    std::string map = file("gophermap", example);
    Result r = velm({help, map});
    EXPECT_EQ(r.status, 2) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.err, usage) << help;
    EXPECT_EQ(contents(map), example) << help;
  }
}

TEST_F(Velm, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  } cases[] = {
      {{"-x", "MAP"}, "flag provided but not defined: -x"},
      {{"---d", "MAP"}, "bad flag syntax: ---d"},
      {{"-d", "-head"}, "flag needs an argument: -head"},
      {{"-d=maybe", "MAP"}, "invalid boolean value \"maybe\" for -d: not valid boolean syntax"},
      {{"-d=\xff\n", "MAP"}, "invalid boolean value \"\\xff\\n\" for -d: not valid boolean syntax"},
  };
  for (Case& c : cases) {
    std::string map = file("gophermap", example);
    for (std::string& a : c.args)
      if (a == "MAP")
        a = map;
    Result r = velm(c.args);
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.diagnostic + "\n" + usage);
    EXPECT_EQ(contents(map), example);
  }
}

TEST_F(Velm, ArgumentCount) {
  std::string a = file("a", example);
  std::string b = file("b", example);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "Incorrect number of arguments. Expected 1, got 0"},
      {{"-d"}, "Incorrect number of arguments. Expected 1, got 0"},
      {{a, b}, "Incorrect number of arguments. Expected 1, got 2"},
      {{a, "-d"}, "Incorrect number of arguments. Expected 1, got 2"},
      {{"-d", "false", a}, "Incorrect number of arguments. Expected 1, got 2"},
      {{"-head", "h", a, b}, "Incorrect number of arguments. Expected 1, got 2"},
  };
  for (const Case& c : cases) {
    Result r = velm(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);  // no LF, and no notice before the count is right
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(contents(a), example);
  EXPECT_EQ(contents(b), example);
}

TEST_F(Velm, Notices) {
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{"-head", "header.txt"}, headNotice},
      {{"-head="}, ""},
      {{"--foot=f"}, footNotice},
      {{"-foot", "f", "-head", "h"}, headNotice + footNotice},
  };
  for (const Case& c : cases) {
    std::string map = file("gophermap", "t\n");
    std::vector<std::string> args = c.flags;
    args.push_back(map);
    Result r = velm(args);
    SCOPED_TRACE(testing::PrintToString(c.flags));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(map), "it" + sfx + "\n");
  }
  // The named file is never opened, and the notice comes before the open fails.
  Result r = velm({"-head", (dir / "no-such-header").string(), (dir / "missing").string()});
  EXPECT_EQ(r.out, headNotice + "Unable to open file for reading: " + (dir / "missing").string());
}

TEST_F(Velm, PathAfterDoubleDash) {
  std::string map = file("-map", "t\n");
  fs::path home = fs::current_path();
  fs::current_path(dir);
  Result r = velm({"--", "-map"});
  fs::current_path(home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents(map), "it" + sfx + "\n");
}

TEST_F(Velm, MissingFileIsNotCreated) {
  std::string path = (dir / "missing").string();
  Result r = velm({path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open file for reading: " + path);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Velm, WriteProtectedFileIsKept) {
  std::string map = file("gophermap", example);
  chmod(map.c_str(), 0444);
  Result r = velm({map}, {.dropRoot = true});
  if (r.status == cannotDropRoot)
    GTEST_SKIP() << "running as root without the right to become another user";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open file for writing: " + map);
  EXPECT_EQ(contents(map), example);
}

TEST_F(Velm, RefusesWhatIsNotARegularFile) {
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (std::string path : {dir.string(), fifo, std::string("/dev/zero")}) {
    Result r = velm({path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "Unable to open file for reading: " + path);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(Velm, ReadErrorWritesNothing) {
  // Regular and empty-looking, but every read of it fails.
  Result r = velm({"/proc/self/mem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to read file: /proc/self/mem");
}

TEST_F(Velm, FileTooBigForMemoryIsLeftAlone) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  // A sparse file of 1 GiB: nothing on disk, but too big for 256 MiB.
  std::string map = file("gophermap", "text\n");
  ASSERT_EQ(truncate(map.c_str(), off_t{1} << 30), 0);
  Result r = velm({map}, {.memory = rlim_t{256} << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to read file: " + map);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(map), uint64_t{1} << 30);
  std::ifstream in(map, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "text\n");
}

TEST_F(Velm, FailedWritePutsTheOriginalBack) {
  std::string original = "one\ntwo\nthree\n";  // grows to well past twice its size
  std::string map = file("gophermap", original);
  Result r = velm({map}, {.fileSize = original.size() + 5});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to write file: " + map);
  EXPECT_EQ(contents(map), original);

  // When even the original no longer fits, the user must be told.
  r = velm({map}, {.fileSize = 4});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to write file, original content could not be restored: " + map);
}

}  // namespace
