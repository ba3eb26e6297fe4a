/*
 * Builds gophermap texts side by side with the built form expected of them. The longer ones come
 * from generated numbered lines, repeated or joined, and the constant ones sit in function-local
 * statics, made on the first call and shared by later callers.
 */
#include "maps.h"

namespace velm_test {

TextMap textMap(size_t atLeast, size_t builtAtLeast) {
  TextMap m;
  // Both sizes must be reached, and lines are added whole, so either string may end up longer than
  // asked.
  for (size_t i = 0; m.text.size() < atLeast || m.built.size() < builtAtLeast; ++i) {
    if (i % 10 == 9) {
      std::string ln = "1Item " + std::to_string(i) + "\t/sel/" + std::to_string(i) + "\thost\t70\n";
      m.text += ln;
      m.built += ln;
    } else {
      std::string ln = "line " + std::to_string(i) + " of the map";
      m.text += ln + "\n";
      m.built += info(ln);
    }
  }
  return m;
}

const TextMap& everyThreadMap() {
  static const TextMap m = textMap(parallelFrom, readBackThreadsFrom);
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

const std::string& smallText() {
  static const std::string s = "one\ntwo\nthree\n";
  return s;
}
const std::string& smallBuilt() {
  static const std::string s = info("one") + info("two") + info("three");
  return s;
}

const std::string& builtStart() {
  // Only the first part is built already, so converting this changes nothing before the end of
  // that first MiB.
  static const std::string s = mapOf<1 * MiB>().built + mapOf<alone>().text;
  return s;
}
const std::string& builtStartBuilt() {
  static const std::string s = mapOf<1 * MiB>().built + mapOf<alone>().built;
  return s;
}
const std::string& menuThenText() {
  static const std::string s = "1Link\t/sel\thost\t70\nline\n";
  return s;
}

}  // namespace velm_test
