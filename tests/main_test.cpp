// Runs the built velm on files in a temporary folder and checks what the
// user sees: standard output, standard error, exit status, file bytes,
// and what the file system shows of the rewrite (inode, times, mode).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

// Written out rather than taken from the sources, so that a change to
// what a comment line ends with shows here.
const std::string sfx = "\tfalse\tnull.invalid\t1";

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

// The user the permission tests run velm as when the tests are root.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

// Long enough for any run here, even under the sanitizers; a child
// still running then is hung.
constexpr unsigned hangSeconds = 30;

struct Options {
  std::optional<rlim_t> fileSize = {};  // RLIMIT_FSIZE for the child
  std::optional<rlim_t> memory = {};    // RLIMIT_AS for the child
  bool otherUser = false;               // as otherUid/otherGid when root
  std::string binary = VELM_BINARY;
  std::string cwd = {};
};

struct Result {
  int status = -1;  // the exit status, or -1 when a signal ended velm
  int signal = 0;   // that signal
  bool noUser = false;  // the child could not become the other user
  std::string why;      // and why not
  std::string out, err;
};

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1, report = -1;
};

// What the child tells the parent through the report pipe when it fails
// before velm runs.
struct Report {
  int stage;  // 1: becoming the other user, 2: execv
  int error;
};

std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    s.append(buf, n);
  }
  return s;
}

// Starts velm with args. Only async-signal-safe calls between fork and
// execv; the argument vector is built before.
Child spawn(std::vector<std::string> args, const Options& opt = {}) {
  std::string binary = opt.binary;
  std::vector<char*> argv = {binary.data()};
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // Pipes, not files, so that a file-size limit binds only the gophermap.
  int out[2], err[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    auto fail = [&](int stage) {
      Report r{stage, errno};
      (void)!write(report[1], &r, sizeof r);
      _exit(127);
    };
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // velm starts as a shell would start it, whatever this process
    // ignores or blocks.
    for (int sig = 1; sig < NSIG; ++sig)
      signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opt.fileSize) {
      rlimit rl = {*opt.fileSize, *opt.fileSize};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (opt.memory) {
      rlimit rl = {*opt.memory, *opt.memory};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
      fail(2);
    if (opt.otherUser && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(otherGid) != 0 || setuid(otherUid) != 0))
      fail(1);
    alarm(hangSeconds);  // kept across execv
    execv(argv[0], argv.data());
    fail(2);
  }
  close(out[1]);
  close(err[1]);
  close(report[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out[0]);
    close(err[0]);
    close(report[0]);
    return {};
  }
  return {pid, out[0], err[0], report[0]};
}

// Waits for velm to end. Everything velm prints fits in a pipe, so the
// output can be read after the exit.
Result finish(Child c) {
  Result r;
  if (c.pid < 0)
    return r;
  int ws = 0;
  while (waitpid(c.pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
    if (r.signal == SIGALRM)
      ADD_FAILURE() << "velm hung: its " << hangSeconds << " s alarm ended it";
  }
  r.out = slurp(c.out);
  r.err = slurp(c.err);
  Report rep;
  if (read(c.report, &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep)) {
    if (rep.stage == 1) {
      r.noUser = true;
      r.why = std::string("cannot become uid ") + std::to_string(otherUid) + ": " + std::strerror(rep.error);
    } else {
      ADD_FAILURE() << "cannot run velm: " << std::strerror(rep.error);
    }
  }
  close(c.out);
  close(c.err);
  close(c.report);
  return r;
}

Result velm(std::vector<std::string> args, const Options& opt = {}) { return finish(spawn(std::move(args), opt)); }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Describes a mismatch of two large contents without printing them.
std::string describe(const std::string& got, const std::string& a, const std::string& b) {
  std::ostringstream s;
  s << "file has " << got.size() << " bytes; expected " << a.size() << " or " << b.size();
  for (const std::string* want : {&a, &b}) {
    auto at = std::mismatch(got.begin(), got.end(), want->begin(), want->end()).first - got.begin();
    s << "; first difference from the " << want->size() << "-byte form at " << at;
  }
  return s.str();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// A map of text lines without TAB or CR and some menu lines that do not
// begin with "i", ending in LF: its built form is easy to write down,
// and deconstructing that gives the text back.
struct TextMap {
  std::string text, built;
};

TextMap textMap(size_t atLeast) {
  TextMap m;
  for (size_t i = 0; m.text.size() < atLeast; ++i) {
    if (i % 10 == 9) {
      std::string ln = "1Item " + std::to_string(i) + "\t/sel/" + std::to_string(i) + "\thost\t70\n";
      m.text += ln;
      m.built += ln;
    } else {
      std::string ln = "line " + std::to_string(i) + " of the map";
      m.text += ln + "\n";
      m.built += "i" + ln + sfx + "\n";
    }
  }
  return m;
}

TextMap repeated(const TextMap& block, size_t times) {
  TextMap m;
  m.text.reserve(block.text.size() * times);
  m.built.reserve(block.built.size() * times);
  for (size_t i = 0; i < times; ++i) {
    m.text += block.text;
    m.built += block.built;
  }
  return m;
}

class Velm : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velm-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Reachable by the other user of the permission tests.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::string file(const std::string& name, const std::string& content) {
    std::string p = path(name);
    writeFile(p, content);
    return p;
  }

  // Options that run velm as the other user when the tests are root.
  // That user may not reach the build folder (a checkout under /root),
  // so it runs a copy of velm from this folder.
  Options asOtherUser() {
    Options opt;
    opt.otherUser = true;
    opt.binary = path("velm");
    if (!fs::exists(opt.binary)) {
      fs::copy_file(VELM_BINARY, opt.binary);
      fs::permissions(opt.binary, fs::perms(0755));
    }
    return opt;
  }

  fs::path dir;
};

// ---------------------------------------------------------------------------
// Plain command-line cases: one map, one run.

struct Case {
  std::string name;
  std::vector<std::string> args;      // "{map}" stands for the map's path
  std::optional<std::string> before;  // none: there is no file
  int status;
  std::string out, err;               // "{map}" stands for the map's path here too
  std::optional<std::string> after;   // none: there is still no file
  std::string mapName = "gophermap";  // relative to the folder velm runs in
};

const std::string example = "Welcome\n\n1Link\t/sel\thost\t70\nBye";
const std::string exampleBuilt =
    "iWelcome" + sfx + "\ni" + sfx + "\n1Link\t/sel\thost\t70\niBye" + sfx;
const std::string exampleText = "Welcome\n\n1Link\t/sel\thost\t70\nBye\n";

std::string comment(const std::string& text) { return "i" + text + sfx + "\n"; }
std::string spaces(size_t n) { return std::string(n, ' '); }

std::vector<Case> commandLineCases() {
  const std::string built = "iA" + sfx + "\niB" + sfx + "\n";
  const std::string count = "Incorrect number of arguments. Expected 1, got ";
  std::vector<Case> cases = {
      // The two directions.
      {"text lines become comment lines", {"{map}"}, example, 0, "", "", exampleBuilt},
      {"building a built map changes nothing", {"{map}"}, exampleBuilt, 0, "", "", exampleBuilt},
      {"-d turns comment lines back into text", {"-d", "{map}"}, exampleBuilt, 0, "", "", exampleText},
      {"-d on text changes nothing", {"-d", "{map}"}, exampleText, 0, "", "", exampleText},
      {"-d copies what is not a comment line",
       {"-d", "{map}"},
       "ihello\tx\n1M\ta\tb\tc\n\tia\tb\tc\td\nplain\ni" + sfx + "\niA\tx\ty\tz",
       0, "", "",
       "ihello\tx\n1M\ta\tb\tc\n\tia\tb\tc\td\nplain\n\nA\n"},
      {"CR and LF go from the end of the display text",
       {"{map}"},
       "a\r\n1M\t/\th\t70\r\nb\r\r\n\n\r",
       0, "", "",
       comment("a") + "1M\t/\th\t70\r\n" + comment("b") + comment("") + "i" + sfx},
      {"an input ending in LF gets no extra line", {"{map}"}, "x\n", 0, "", "", comment("x")},

      // Which lines are menu lines.
      {"three TABs after a first byte make a menu line", {"{map}"}, "a\tb\tc\td\n", 0, "", "",
       "a\tb\tc\td\n"},
      {"four TABs make a menu line, even after a TAB", {"{map}"}, "\ta\tb\tc\td\n", 0, "", "",
       "\ta\tb\tc\td\n"},
      {"three TABs after a TAB make a text line", {"{map}"}, "\ta\tb\tc\n", 0, "", "",
       comment(spaces(8) + "a" + spaces(7) + "b" + spaces(7) + "c")},
      {"two TABs make a text line", {"{map}"}, "a\tb\tc\n", 0, "", "",
       comment("a" + spaces(7) + "b" + spaces(7) + "c")},

      // TABs in display text become spaces up to the next multiple of 8.
      {"TAB after a word", {"{map}"}, "Name\tSize\n", 0, "", "", comment("Name    Size")},
      {"line beginning with a TAB", {"{map}"}, "\tx\n", 0, "", "", comment(spaces(8) + "x")},
      {"TAB one column before a stop", {"{map}"}, "1234567\tx\n", 0, "", "", comment("1234567 x")},
      {"TAB on a stop", {"{map}"}, "12345678\tx\n", 0, "", "", comment("12345678" + spaces(8) + "x")},
      {"TAB at the end", {"{map}"}, "a\t\n", 0, "", "", comment("a" + spaces(7))},
      {"two-byte character before a TAB", {"{map}"}, "\xc3\xa9\ty\n", 0, "", "",
       comment("\xc3\xa9" + spaces(7) + "y")},
      {"three-byte characters before a TAB, last line without LF", {"{map}"},
       "\xe6\x97\xa5\xe6\x9c\xac\tz", 0, "", "", "i\xe6\x97\xa5\xe6\x9c\xac" + spaces(6) + "z" + sfx},
      {"a continuation byte with nothing before it takes no column", {"{map}"}, "\x80\tx\n", 0, "",
       "", comment("\x80" + spaces(8) + "x")},
      {"a lone lead byte takes a column", {"{map}"}, "\xc3\tx\n", 0, "", "",
       comment("\xc3" + spaces(7) + "x")},
      {"TAB before CR LF", {"{map}"}, "a\tb\r\n", 0, "", "", comment("a" + spaces(7) + "b")},
      {"-d of expanded comment lines gives the expanded text",
       {"-d", "{map}"},
       comment("Name    Size") + comment(spaces(8) + "x") + comment("\xc3\xa9" + spaces(7) + "y"),
       0, "", "",
       "Name    Size\n" + spaces(8) + "x\n\xc3\xa9" + spaces(7) + "y\n"},

      // Direction flag forms.
      {"-d", {"-d", "{map}"}, built, 0, "", "", "A\nB\n"},
      {"--d", {"--d", "{map}"}, built, 0, "", "", "A\nB\n"},
      {"-d=false", {"-d=false", "{map}"}, "iA" + sfx + "\nB\n", 0, "", "", built},
      {"--d=True", {"--d=True", "{map}"}, built, 0, "", "", "A\nB\n"},
      {"-head takes -d as its value", {"-head", "-d", "{map}"}, "iA" + sfx + "\nB\n", 0, headNotice,
       "", built},

      // Empty file.
      {"empty file, build", {"{map}"}, "", 0, "", "", ""},
      {"empty file, -d=0", {"-d=0", "{map}"}, "", 0, "", "", ""},
      {"empty file, -d", {"-d", "{map}"}, "", 0, "", "", ""},

      // Help.
      {"-h", {"-h", "{map}"}, example, 2, "", usage, example},
      {"--h", {"--h", "{map}"}, example, 2, "", usage, example},
      {"-help", {"-help", "{map}"}, example, 2, "", usage, example},
      {"--help", {"--help", "{map}"}, example, 2, "", usage, example},

      // Command-line errors: the diagnostic and the usage text.
      {"unknown flag", {"-x", "{map}"}, example, 2, "", "flag provided but not defined: -x\n" + usage,
       example},
      {"three dashes", {"---d", "{map}"}, example, 2, "", "bad flag syntax: ---d\n" + usage, example},
      {"flag without its argument", {"-d", "-head"}, example, 2, "",
       "flag needs an argument: -head\n" + usage, example},
      {"bad boolean", {"-d=maybe", "{map}"}, example, 2, "",
       "invalid boolean value \"maybe\" for -d: not valid boolean syntax\n" + usage, example},
      {"bad boolean, bytes quoted", {"-d=\xff\n", "{map}"}, example, 2, "",
       "invalid boolean value \"\\xff\\n\" for -d: not valid boolean syntax\n" + usage, example},
      {"a dashed path without -- is a flag", {"{map}"}, "t\n", 2, "",
       "flag provided but not defined: -map\n" + usage, "t\n", "-map"},

      // Argument count: no LF, and no notice before the count is right.
      {"no arguments", {}, example, 1, count + "0", "", example},
      {"-d alone", {"-d"}, example, 1, count + "0", "", example},
      {"two paths", {"{map}", "{map}"}, example, 1, count + "2", "", example},
      {"a flag after the path", {"{map}", "-d"}, example, 1, count + "2", "", example},
      {"-d takes no separate value", {"-d", "false", "{map}"}, example, 1, count + "2", "", example},
      {"two paths after -head", {"-head", "h", "{map}", "{map}"}, example, 1, count + "2", "", example},

      // Notices, in their order, before the conversion.
      {"-head", {"-head", "header.txt", "{map}"}, "t\n", 0, headNotice, "", comment("t")},
      {"empty -head", {"-head=", "{map}"}, "t\n", 0, "", "", comment("t")},
      {"--foot=", {"--foot=f", "{map}"}, "t\n", 0, footNotice, "", comment("t")},
      {"head notice first", {"-foot", "f", "-head", "h", "{map}"}, "t\n", 0, headNotice + footNotice, "",
       comment("t")},
      {"the header file is never opened, and the notice comes first",
       {"-head", "no-such-header", "{map}"}, std::nullopt, 1,
       headNotice + "Unable to open file for reading: {map}", "", std::nullopt},

      // The path.
      {"-- before a dashed path", {"--", "{map}"}, "t\n", 0, "", "", comment("t"), "-map"},
      {"missing file is not created", {"{map}"}, std::nullopt, 1, "Unable to open file for reading: {map}",
       "", std::nullopt},
      {"missing file is not created by -d", {"-d", "{map}"}, std::nullopt, 1,
       "Unable to open file for reading: {map}", "", std::nullopt},
  };

  // Lines far past any read buffer or window, NUL and other bytes, and
  // enough input for the conversion on several threads.
  std::string line(3 << 20, 'x');
  line += std::string("\0\xff\r", 3);
  std::string text = line.substr(0, line.size() - 1);  // the CR goes
  cases.push_back({"long lines and odd bytes", {"{map}"}, line + "\n1M\t/\th\t70\r\n" + line, 0, "", "",
                   comment(text) + "1M\t/\th\t70\r\ni" + text + sfx});
  return cases;
}

TEST_F(Velm, CommandLine) {
  for (Case c : commandLineCases()) {
    SCOPED_TRACE(c.name);
    std::string map = path(c.mapName);
    fs::remove(map);
    if (c.before)
      writeFile(map, *c.before);
    for (std::string& a : c.args)
      replaceAll(a, "{map}", c.mapName);
    replaceAll(c.out, "{map}", c.mapName);
    replaceAll(c.err, "{map}", c.mapName);

    Result r = velm(c.args, {.cwd = dir.string()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.after) {
      std::string got = contents(map);
      if (got.size() > 4096 || c.after->size() > 4096)
        EXPECT_TRUE(got == *c.after) << describe(got, *c.after, *c.after);
      else
        EXPECT_EQ(got, *c.after);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(map)));
    }
  }
}

// ---------------------------------------------------------------------------
// What is not a gophermap on a file system.

TEST_F(Velm, RefusesWhatIsNotARegularFile) {
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // /proc/self/mem looks regular and empty but fails every read; it is
  // refused for being a kernel file before any read.
  for (std::string p : {dir.string(), fifo, std::string("/dev/zero"), std::string("/proc/self/comm"),
                        std::string("/proc/cpuinfo"), std::string("/proc/self/mem")}) {
    Result r = velm({p});
    EXPECT_EQ(r.status, 1) << p;
    EXPECT_EQ(r.out, "Unable to open file for reading: " + p);
    EXPECT_EQ(r.err, "") << p;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(Velm, RefusesAFileUnderSys) {
  std::string p;
  for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state", "/sys/devices/system/cpu/online"})
    if (fs::is_regular_file(candidate) && access(candidate, R_OK) == 0) {
      p = candidate;
      break;
    }
  if (p.empty())
    GTEST_SKIP() << "no readable regular file found under /sys";
  std::string before = contents(p);
  Result r = velm({p});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to open file for reading: " + p);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents(p), before);
}

TEST_F(Velm, FileTooBigForMemoryIsLeftAlone) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the 256 MiB limit";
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

// ---------------------------------------------------------------------------
// The rewrite in place.

TEST_F(Velm, ConvertsInPlaceThroughLinks) {
  std::string map = file("gophermap", example);
  std::string hard = path("hard");
  std::string soft = path("soft");
  ASSERT_EQ(link(map.c_str(), hard.c_str()), 0);
  fs::create_symlink("gophermap", soft);
  ino_t ino = statOf(map).st_ino;

  Result r = velm({soft});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(fs::is_symlink(soft));
  EXPECT_EQ(fs::read_symlink(soft), "gophermap");
  EXPECT_EQ(statOf(map).st_ino, ino);
  EXPECT_EQ(statOf(map).st_nlink, 2u);
  EXPECT_EQ(contents(hard), exampleBuilt);

  r = velm({"-d", hard});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(statOf(map).st_ino, ino);
  EXPECT_EQ(statOf(hard).st_nlink, 2u);
  EXPECT_EQ(contents(map), exampleText);
}

TEST_F(Velm, RunThatChangesNothingWritesNothing) {
  std::string map = file("gophermap", example);
  ASSERT_EQ(velm({map}).status, 0);
  ASSERT_EQ(contents(map), exampleBuilt);
  struct stat built = statOf(map);

  // Long enough for a write to show in the nanosecond times.
  std::this_thread::sleep_for(20ms);
  Result r = velm({map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(contents(map), exampleBuilt);
  struct stat again = statOf(map);
  EXPECT_TRUE(sameTime(again.st_mtim, built.st_mtim));
  EXPECT_TRUE(sameTime(again.st_ctim, built.st_ctim));

  // A real change does show, so the check above can fail.
  std::this_thread::sleep_for(20ms);
  r = velm({"-d", map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents(map), exampleText);
  struct stat text = statOf(map);
  EXPECT_FALSE(sameTime(text.st_mtim, built.st_mtim));

  // Nothing to deconstruct: nothing written either.
  std::this_thread::sleep_for(20ms);
  r = velm({"-d", map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(contents(map), exampleText);
  struct stat same = statOf(map);
  EXPECT_TRUE(sameTime(same.st_mtim, text.st_mtim));
  EXPECT_TRUE(sameTime(same.st_ctim, text.st_ctim));
}

TEST_F(Velm, WriteProtectedFileIsKept) {
  // Whether or not the conversion would change it.
  for (const std::string& before : {example, exampleBuilt}) {
    std::string map = file("gophermap", before);
    ASSERT_EQ(chmod(map.c_str(), 0444), 0);
    Result r = velm({map}, asOtherUser());
    if (r.noUser)
      GTEST_SKIP() << r.why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open file for writing: " + map);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(map), before);
    fs::remove(map);
  }
}

TEST_F(Velm, SetIdBitsSurviveTheRewrite) {
  for (mode_t mode : {06755, 04644, 02775}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    std::string map = file("gophermap", example);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(map.c_str(), otherUid, otherGid), 0);
    }
    // After the chown, which clears the bits; a user outside the file's
    // group cannot set S_ISGID, so what is there now is the mode to keep.
    ASSERT_EQ(chmod(map.c_str(), mode), 0);
    mode_t before = statOf(map).st_mode;

    Result r = velm({map}, asOtherUser());
    if (r.noUser)
      GTEST_SKIP() << r.why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(contents(map), exampleBuilt);
    EXPECT_EQ(statOf(map).st_mode, before) << std::oct << statOf(map).st_mode << " instead of " << before;
    fs::remove(map);
  }
}

// ---------------------------------------------------------------------------
// A failed write puts the original back.

TEST_F(Velm, FailedWritePutsTheOriginalBack) {
  const std::string smallText = "one\ntwo\nthree\n";
  const std::string smallBuilt = comment("one") + comment("two") + comment("three");
  const TextMap mid = textMap(3 << 20);   // converted on one thread
  const TextMap big = textMap(9 << 20);   // converted in slices on the converter threads
  const TextMap half = textMap(1 << 20);  // a built start, then text
  const std::string partly = half.built + mid.text;
  const std::string partlyBuilt = half.built + mid.built;
  constexpr rlim_t MiB = 1 << 20;

  struct Limited {
    std::string name;
    const std::string& before;
    bool deconstruct;
    rlim_t limit;
    const std::string* after;  // null: the write fails and the file keeps its bytes
  } cases[] = {
      // Build: the file grows.
      {"build, no byte may be written", smallText, false, 0, nullptr},
      {"build, limit below the original size", smallText, false, smallText.size() - 4, nullptr},
      {"build, limit between the two sizes", smallText, false, smallText.size() + 5, nullptr},
      {"build, limit exactly the converted size", smallText, false, smallBuilt.size(), &smallBuilt},
      // Deconstruct: the file shrinks, in place, so it never writes past its converted size.
      {"-d, limit below the converted size", smallBuilt, true, smallText.size() - 4, nullptr},
      {"-d, limit between the two sizes", smallBuilt, true, smallText.size() + 5, &smallText},
      // Failures in the middle of the streamed output.
      {"build, 3 MiB, limit after the first window", mid.text, false, 3 * MiB / 2, nullptr},
      {"build, 3 MiB, limit near its end", mid.text, false, mid.text.size() - 1000, nullptr},
      {"build, 9 MiB, limit after the first window", big.text, false, 3 * MiB / 2, nullptr},
      {"build, 9 MiB, limit several slices on", big.text, false, 8 * MiB + 12345, nullptr},
      {"build after an unchanged start, limit below the original size", partly, false,
       partly.size() - 100, nullptr},
      // What the file holds up to the first change is not written again.
      {"build after an unchanged start, no limit that binds", partly, false, rlim_t{1} << 40, &partlyBuilt},
      {"-d, 9 MiB converted, limit after the first window", big.built, true, 2 * MiB + 1, nullptr},
      {"-d, 9 MiB converted, limit between the two sizes", big.built, true, big.text.size() + 1, &big.text},
  };
  for (const Limited& c : cases) {
    SCOPED_TRACE(c.name);
    std::string map = file("gophermap", c.before);
    std::vector<std::string> args = {map};
    if (c.deconstruct)
      args.insert(args.begin(), "-d");
    Result r = velm(args, {.fileSize = c.limit});
    EXPECT_EQ(r.signal, 0) << "SIGXFSZ must not end velm";
    EXPECT_EQ(r.err, "");
    std::string got = contents(map);
    if (c.after) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(got == *c.after) << describe(got, *c.after, *c.after);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Unable to write file: " + map);
      EXPECT_TRUE(got == c.before) << describe(got, c.before, c.before);
    }
  }
}

// ---------------------------------------------------------------------------
// Runs on the same file take turns.

TEST_F(Velm, ConcurrentRunsLeaveOneFormOrTheOther) {
  const TextMap m = textMap(300 << 10);
  std::string map = path("gophermap");
  std::string alias = path("alias");
  constexpr int rounds = 20, runs = 12;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    fs::remove(map);
    fs::remove(alias);
    writeFile(map, round % 2 ? m.built : m.text);
    ASSERT_EQ(link(map.c_str(), alias.c_str()), 0);
    std::vector<Child> children;
    for (int k = 0; k < runs; ++k) {
      std::vector<std::string> args = {k % 2 ? alias : map};
      if (k % 3 == 0)
        args.insert(args.begin(), "-d");
      children.push_back(spawn(args));
    }
    for (Child& c : children) {
      Result r = finish(c);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
    }
    std::string got = contents(map);
    ASSERT_TRUE(got == m.text || got == m.built) << describe(got, m.text, m.built);
  }
}

// Whether pid waits in flock(2) for the file ino, as /proc/locks shows:
// "N: -> FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE START END".
bool waitsForLock(pid_t pid, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string id, arrow, kind, advisory, mode, who, where;
    words >> id >> arrow >> kind >> advisory >> mode >> who >> where;
    if (arrow == "->" && kind == "FLOCK" && who == std::to_string(pid) &&
        where.substr(where.rfind(':') + 1) == std::to_string(ino))
      return true;
  }
  return false;
}

bool hasOpen(pid_t pid, const struct stat& target) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
      return true;
  }
  return false;
}

// Without reaping it: finish() still collects the status.
bool stillRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Polls until ready() holds or velm has ended, for at most ten seconds.
template <typename F>
bool waitFor(pid_t pid, F ready) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (!stillRunning(pid) || std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// velm waits for a lock another holds, then converts the file it
// opened: not whatever the path names by then.
TEST_F(Velm, WaitsForTheLockOnTheFileItOpened) {
  for (bool symlinkOver : {false, true}) {
    SCOPED_TRACE(symlinkOver ? "path made a symlink to another file" : "another file renamed over the path");
    fs::remove_all(dir / "case");
    fs::create_directory(dir / "case");
    std::string map = file("case/gophermap", example);
    std::string keep = path("case/keep");
    ASSERT_EQ(link(map.c_str(), keep.c_str()), 0);
    const std::string otherText = "other text\n";  // velm would change it
    std::string other = file("case/other", otherText);
    struct stat original = statOf(map);

    int fd = open(map.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Child c = spawn({map});
    ASSERT_GT(c.pid, 0);
    EXPECT_TRUE(waitFor(c.pid, [&] { return hasOpen(c.pid, original); }))
        << "velm never had the file open";
    // The forked child holds this test's descriptor until execv: only
    // the waiter in /proc/locks shows that velm itself got this far.
    EXPECT_TRUE(waitFor(c.pid, [&] { return waitsForLock(c.pid, original.st_ino); }))
        << "velm never waited for the lock";
    EXPECT_TRUE(stillRunning(c.pid));
    EXPECT_EQ(contents(keep), example) << "written under another's lock";

    if (symlinkOver) {
      std::string ln = path("case/ln");
      fs::create_symlink("other", ln);
      ASSERT_EQ(rename(ln.c_str(), map.c_str()), 0);
    } else {
      ASSERT_EQ(rename(other.c_str(), map.c_str()), 0);
    }
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    close(fd);

    Result r = finish(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(contents(keep), exampleBuilt);
    EXPECT_EQ(contents(map), otherText);
    EXPECT_EQ(fs::is_symlink(map), symlinkOver);
  }
}

// ---------------------------------------------------------------------------
// A signal during the rewrite leaves the old file or the new, whole.

TEST_F(Velm, SignalLeavesOneFormOrTheOther) {
  // Big enough that the rewrite takes tens of milliseconds.
  const TextMap m = repeated(textMap(1 << 20), 24);
  std::string map = path("gophermap");
  std::string copy = file("converted", m.text);
  auto start = std::chrono::steady_clock::now();
  Result r = velm({copy});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0);
  const std::string converted = contents(copy);
  ASSERT_TRUE(converted == m.built) << describe(converted, m.built, m.built);

  constexpr int tries = 4;
  int before = 0, after = 0, finished = 0;  // ended before the write, ended after it, finished
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (int k = 0; k < tries; ++k) {
      SCOPED_TRACE(testing::Message() << strsignal(sig) << ", try " << k);
      writeFile(map, m.text);
      // Spread over the run, from the read to past the last write.
      auto delay = took * (2 * k + 1) / (2 * tries) * 6 / 5;
      Child c = spawn({map});
      ASSERT_GT(c.pid, 0);
      std::this_thread::sleep_for(delay);
      kill(c.pid, sig);
      Result got = finish(c);
      EXPECT_TRUE(got.signal == sig || (got.signal == 0 && got.status == 0))
          << "status " << got.status << ", signal " << got.signal;
      std::string now = contents(map);
      EXPECT_TRUE(now == m.text || now == converted) << describe(now, m.text, converted);
      if (got.signal == 0)
        ++finished;
      else
        ++(now == converted ? after : before);
    }
  }
  std::cout << "[ info     ] run took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; ended by the signal "
            << before << " times before writing and " << after << " times after, " << finished
            << " runs finished first\n";
}

}  // namespace
