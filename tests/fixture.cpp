#include "fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "files.h"

namespace velm_test {

// Under TMPDIR, as other programs make theirs, else /tmp.
void Velm::SetUp() {
  const char* root = std::getenv("TMPDIR");
  std::string tmpl = root != nullptr && *root != '\0' ? root : "/tmp";
  while (tmpl.size() > 1 && tmpl.back() == '/')
    tmpl.pop_back();
  tmpl += "/velm-test-XXXXXX";
  const std::string wanted = tmpl;
  if (mkdtemp(tmpl.data()) == nullptr)
    FAIL() << "cannot make a folder " << wanted << ": " << std::strerror(errno);
  dir = tmpl;
  // Reachable by the other user of the permission tests.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

void Velm::TearDown() {
  if (!dir.empty())
    fs::remove_all(dir);
}

std::string Velm::path(const std::string& name) const { return (dir / name).string(); }

std::string Velm::file(const std::string& name, const std::string& content) {
  std::string p = path(name);
  writeFile(p, content);
  return p;
}

// That user may not reach the build folder (a checkout under /root),
// so it runs a copy of velm from this folder.
RunOptions Velm::asOtherUser() {
  RunOptions opt;
  opt.otherUser = true;
  opt.binary = path("velm");
  if (!fs::exists(opt.binary)) {
    fs::copy_file(velmUnderTest(), opt.binary);
    fs::permissions(opt.binary, fs::perms(0755));
  }
  return opt;
}

std::vector<std::string> argsFor(Direction direction, const std::string& map) {
  if (direction == Direction::toText)
    return {"-d", map};
  return {map};
}

std::string nameOf(Direction direction) { return direction == Direction::toInfo ? "ToInfo" : "ToText"; }

std::string nameOf(const std::string& row, Direction direction) {
  // Appended piece by piece: g++ 12 warns wrongly about "_" + a string.
  std::string name = row;
  name += '_';
  name += nameOf(direction);
  return name;
}

std::string directionName(const testing::TestParamInfo<Direction>& info) { return nameOf(info.param); }

void expectSuccess(const Result& r) {
  EXPECT_EQ(r.status, 0) << (r.signal != 0 ? "ended by signal " + std::to_string(r.signal) : "");
  EXPECT_EQ(r.out + r.err, "");
}

void expectFailure(const Result& r, const std::string& message, const std::string& map) {
  EXPECT_EQ(r.status, 1) << (r.signal != 0 ? "ended by signal " + std::to_string(r.signal) : "");
  EXPECT_EQ(r.out, message + map);
  EXPECT_EQ(r.err, "");
}

}  // namespace velm_test

void PrintTo(Direction direction, std::ostream* os) { *os << velm_test::nameOf(direction); }
