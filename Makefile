# Thin wrapper around CMake for the everyday commands. GNU make only
# (gmake on the BSDs); another make says so first. BSD make stops in the
# file named through .PARSEDIR, which GNU make does not set; any other
# make prints the line of the next one, which all of them read: only
# GNU make sets MAKEFILE_LIST.
-include $(.PARSEDIR)/scripts/gnu-make-needed.mk
GNU_MAKE_NEEDED != test -n "$(MAKEFILE_LIST)" || echo "velm's Makefile needs GNU make: run gmake" >&2

BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
FUZZ_SECONDS ?= 60
BENCH_SMOKE ?=
BENCH_NOTE ?=
BASE ?=

# The sub-makes of "cmake --build" would each say which folder they
# enter and leave.
MAKEFLAGS += --no-print-directory

# An optimised build unless the caller brings a build type or flags of
# their own; a distribution's CMAKE_BUILD_TYPE and CXXFLAGS are used as given.
ifeq ($(CMAKE_BUILD_TYPE)$(CXXFLAGS),)
CMAKE_BUILD_TYPE = Release
endif

# velm itself: static for its start-up time, or, where the system cannot
# link statically, with the C++ runtime linked in. A packager's flags
# (CXXFLAGS, CPPFLAGS, LDFLAGS, as dpkg-buildflags exports them) give an
# ordinary dynamic executable, so that their PIE and hardening apply;
# VELM_STATIC=ON or OFF decides it either way; VELM_STATIC_PIE=ON makes
# the static executable a PIE where the toolchain can.
ifeq ($(strip $(CXXFLAGS)$(CPPFLAGS)$(LDFLAGS)),)
VELM_STATIC ?= ON
else
VELM_STATIC ?= OFF
endif
VELM_STATIC_PIE ?= OFF

# CMake keeps the compiler of a tree's first configure whatever CXX says
# later: when CXX names another compiler, the tree starts afresh.
# $(call fresh,TREE)
fresh = if [ -n "$${CXX:-}" ] && [ -f $(1)/CMakeCache.txt ]; then \
  want=$$(command -v $${CXX%% *} || echo "$${CXX%% *}"); \
  have=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(1)/CMakeCache.txt); \
  [ "$$want" = "$$have" ] || rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; \
fi

# The tests are set each time, so that a failed "make check" (no
# GoogleTest, say) leaves a tree that "make" still builds; and "make"
# builds velm alone even where the last "make check" turned them on.
# $(call configure,SOURCE,TREE[,MORE CMAKE OPTIONS[,STATIC: ON or OFF, else VELM_STATIC]])
configure = cmake -S $(1) -B $(2) $(3) -DCMAKE_BUILD_TYPE="$(CMAKE_BUILD_TYPE)" \
  -DCMAKE_CXX_FLAGS="$(strip $(CPPFLAGS) $(CXXFLAGS))" \
  -DCMAKE_EXE_LINKER_FLAGS="$(LDFLAGS)" \
  -DVELM_STATIC=$(or $(4),$(VELM_STATIC)) -DVELM_STATIC_RUNTIME=$(or $(4),$(VELM_STATIC)) \
  -DVELM_STATIC_PIE=$(VELM_STATIC_PIE) -DVELM_PORTABLE_ONLY=OFF
# $(call build_velm,SOURCE,TREE[,MORE CMAKE OPTIONS])
build_velm = $(call configure,$(1),$(2),$(3)) -DVELM_TESTS=OFF >/dev/null && \
  sh scripts/build $(2) --target velm
CONFIGURE = $(call configure,.,$(BUILD))
BUILD_VELM = $(call build_velm,.,$(BUILD))

# velm on musl, with zig's clang and the musl it carries (the toolchain
# of the cross builds, from the npm registry, into $(BUILD)-zig), for an
# x86_64 Linux host: musl's start-up is a fraction of glibc's, which is
# most of a run on a small map. Static whatever flags come with it, as
# that is what it is for; otherwise built as "make" builds velm, Release
# unless the caller brings flags of their own.
# $(call build_velm_musl,SOURCE,TREE[,MORE CMAKE OPTIONS])
MUSL_TARGET = x86_64-linux-musl
ZIG = $(CURDIR)/$(BUILD)-zig/zig
build_velm_musl = sh scripts/zig $(BUILD)-zig && \
  CXX="$(ZIG) c++ -target $(MUSL_TARGET)" $(call configure,$(1),$(2),$(3),ON) -DVELM_TESTS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="$(strip $(LDFLAGS) -Wl,--strip-debug)" \
    >/dev/null && sh scripts/build $(2) --target velm

# What a target needs beyond the compiler, CMake and make: checked first,
# and installed when run as root where apt-get exists.
DEPS = sh scripts/test-deps

.PHONY: all build musl demo check check-sanitize check-clang check-portable check-i386 check-aarch64 check-cross \
  check-servers fuzz bench install install-strip install-musl install-musl-strip uninstall clean

all: build

build:
	@$(call fresh,$(BUILD))
	$(BUILD_VELM)

musl:
	@$(DEPS) musl
	$(call build_velm_musl,.,$(BUILD)-musl)

# Only the map, before and after: the build's progress is not shown,
# its errors are.
demo:
	@$(call fresh,$(BUILD))
	@$(BUILD_VELM) >/dev/null
	@mkdir -p $(BUILD)/demo
	@cp examples/gophermap $(BUILD)/demo/gophermap
	@echo "--- $(BUILD)/demo/gophermap before velm (TABs shown as ^I):"
	@awk '{ gsub(/\t/, "^I"); print }' $(BUILD)/demo/gophermap
	@echo "--- velm $(BUILD)/demo/gophermap"
	@$(BUILD)/velm $(BUILD)/demo/gophermap
	@echo "--- $(BUILD)/demo/gophermap after velm (TABs shown as ^I):"
	@awk '{ gsub(/\t/, "^I"); print }' $(BUILD)/demo/gophermap

check:
	@$(DEPS) check
	@$(call fresh,$(BUILD))
	$(CONFIGURE) -DVELM_TESTS=ON >/dev/null
	sh scripts/build $(BUILD)
	sh scripts/ctest $(BUILD) --output-on-failure --parallel 2

# The whole suite again, under AddressSanitizer and UBSan. Dynamic: the
# sanitizer runtimes are shared libraries and must see libstdc++'s
# allocations.
check-sanitize:
	@$(DEPS) check
	@$(call fresh,$(BUILD)-sanitize)
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELM_TESTS=ON \
	  -DVELM_STATIC=OFF -DVELM_STATIC_RUNTIME=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
	sh scripts/build $(BUILD)-sanitize
	sh scripts/ctest $(BUILD)-sanitize --output-on-failure --parallel 2

# The whole suite again, built by the system's clang with every warning
# an error, as g++ builds it for "make check": what one compiler lets
# pass, the other may refuse.
check-clang:
	@$(DEPS) check fuzz
	cmake -S . -B $(BUILD)-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	  -DVELM_TESTS=ON -DVELM_STATIC=OFF -DVELM_STATIC_RUNTIME=OFF -DCMAKE_CXX_FLAGS=-Werror >/dev/null
	sh scripts/build $(BUILD)-clang
	sh scripts/ctest $(BUILD)-clang --output-on-failure --parallel 2

# The whole suite again on the file-side code of the other systems,
# which this build takes on Linux too.
check-portable:
	@$(DEPS) check
	@$(call fresh,$(BUILD)-portable)
	cmake -S . -B $(BUILD)-portable -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=ON \
	  -DVELM_PORTABLE_ONLY=ON >/dev/null
	sh scripts/build $(BUILD)-portable
	sh scripts/ctest $(BUILD)-portable --output-on-failure --parallel 2

# The suite built -m32, as a packager would build it for i386, against a
# GoogleTest built -m32 from the sources Debian ships.
check-i386:
	@$(DEPS) i386
	sh scripts/googletest $(BUILD)-i386/googletest -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32
	CMAKE_PREFIX_PATH="$(CURDIR)/$(BUILD)-i386/googletest" $(MAKE) check BUILD=$(BUILD)-i386 \
	  CXXFLAGS=-m32 LDFLAGS=-m32 CMAKE_BUILD_TYPE=Release

# The suite cross-built for aarch64 with zig's clang and run under
# qemu-user, where the tests that need ptrace, seccomp or an address-space
# limit skip, each saying why.
check-aarch64:
	bash scripts/check-aarch64 $(BUILD)

# macOS and static musl builds with zig's clang, which the script
# installs from the npm registry, and the suite again on the musl velm.
check-cross: check
	bash scripts/cross $(BUILD)

# The script brings the servers it talks to itself.
check-servers:
	@$(DEPS) servers
	@$(call fresh,$(BUILD))
	$(BUILD_VELM)
	python3 tests/servers_test.py --velm $(BUILD)/velm

# First a contract broken on purpose, which must stop the code as built
# here: the fuzzers then check the code's own contracts as they run.
# Each target's progress goes to a log in the fuzz build folder; what
# is shown is one line per target, or all but the progress lines of a
# run that found something.
fuzz:
	@$(DEPS) fuzz
	CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELM_FUZZ=ON -DVELM_TESTS=OFF -DVELM_STATIC=OFF -DVELM_STATIC_RUNTIME=OFF >/dev/null
	sh scripts/build $(BUILD)-fuzz
	@log=$(BUILD)-fuzz/contract_check.log; \
	if $(BUILD)-fuzz/fuzz/contract_check >$$log 2>&1; then status=0; else status=$$?; fi; \
	if [ $$status -gt 128 ] && grep -q ': check failed: ' $$log; then \
	  echo "contract checks: on, a broken one stopped the code: $$(grep -o '[^/]*: check failed: .*' $$log)"; \
	else \
	  cat $$log; \
	  echo "contract checks: a broken one did not stop the code (status $$status)"; \
	  exit 1; \
	fi
	@for target in pass flags; do \
	  log=$(BUILD)-fuzz/fuzz_$$target.log; \
	  mkdir -p $(BUILD)-fuzz/corpus-$$target || exit 1; \
	  if $(BUILD)-fuzz/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      -artifact_prefix=$(BUILD)-fuzz/ $(BUILD)-fuzz/corpus-$$target fuzz/corpus/$$target >$$log 2>&1; then \
	    echo "fuzz_$$target: $$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' $$log), nothing found; log in $$log"; \
	  else \
	    grep -v '^#[0-9]' $$log; \
	    echo "fuzz_$$target: FAILED, output above; log in $$log"; \
	    exit 1; \
	  fi; \
	done

# Our own build against the one a distribution would make: CMake's
# defaults with only -O2, as a packager's CXXFLAGS would give; and the
# musl build, as "make musl" makes it, against a floor built for musl.
# With BASE=<commit>, that commit's velm too, timed in the same rounds as
# the working tree's: built from its files in $(BUILD)-base/src with the
# flags velm gets here (an older commit may not know them all, hence
# --no-warn-unused-cli), and for musl as well where it builds there (an
# older commit may not). Another commit starts the folder afresh, since
# the files keep their commit's times and would look older than the
# objects; the same one again rebuilds nothing.
BASE_LABEL = $(shell c=$$(git rev-parse --short --verify --quiet "$(BASE)^{commit}"); \
  case "$(BASE)" in ("$$c"*) echo "$$c" ;; (*) echo "$(BASE) ($$c)" ;; esac)
bench:
	@$(DEPS) bench
	@$(call fresh,$(BUILD))
	$(BUILD_VELM)
	@$(call fresh,$(BUILD)-o2)
	cmake -S . -B $(BUILD)-o2 -DCMAKE_CXX_FLAGS=-O2 >/dev/null
	sh scripts/build $(BUILD)-o2 --target velm
	$(call build_velm_musl,.,$(BUILD)-musl)
ifneq ($(BASE),)
	@commit=$$(git rev-parse --verify --quiet "$(BASE)^{commit}") || \
	  { echo "BASE=$(BASE) names no commit" >&2; exit 1; }; \
	if [ "$$(cat $(BUILD)-base/commit 2>/dev/null)" != "$$commit" ]; then \
	  rm -rf $(BUILD)-base && mkdir -p $(BUILD)-base/src && \
	  git archive "$$commit" | tar -x -C $(BUILD)-base/src && \
	  echo "$$commit" >$(BUILD)-base/commit; \
	fi
	@$(call fresh,$(BUILD)-base/build)
	$(call build_velm,$(BUILD)-base/src,$(BUILD)-base/build,--no-warn-unused-cli)
	@if ( $(call build_velm_musl,$(BUILD)-base/src,$(BUILD)-base/musl,--no-warn-unused-cli) ) \
	    >$(BUILD)-base/musl.log 2>&1; then \
	  echo "the base for musl: $(BUILD)-base/musl/velm"; \
	else \
	  rm -f $(BUILD)-base/musl/velm; \
	  echo "the base does not build for musl (see $(BUILD)-base/musl.log): the musl table has none"; \
	fi
endif
	python3 bench/bench.py --velm $(BUILD)/velm --velm-o2 $(BUILD)-o2/velm \
	  --velm-musl $(BUILD)-musl/velm --musl-cc "$(ZIG) cc -target $(MUSL_TARGET)" \
	  $(if $(BENCH_SMOKE),--smoke) $(if $(BENCH_NOTE),--note "$(BENCH_NOTE)") \
	  $(if $(BASE),--velm-base $(BUILD)-base/build/velm --base-label "$(BASE_LABEL)" \
	    $$(test -x $(BUILD)-base/musl/velm && echo --velm-base-musl $(BUILD)-base/musl/velm))

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

install-strip: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The musl velm, where "make install" puts velm.
install-musl: musl
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)-musl --prefix "$(PREFIX)"

install-musl-strip: musl
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)-musl --prefix "$(PREFIX)" --strip

# What "make install" puts under the PREFIX and DESTDIR given here,
# whatever an earlier install used.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/velm" "$(DESTDIR)$(PREFIX)/share/man/man1/velm.1" \
	  "$(DESTDIR)$(PREFIX)/bin/velm-hole" "$(DESTDIR)$(PREFIX)/share/man/man1/velm-hole.1"

clean:
	rm -rf $(BUILD) $(BUILD)-musl $(BUILD)-sanitize $(BUILD)-portable $(BUILD)-i386 $(BUILD)-aarch64 \
	  $(BUILD)-cross $(BUILD)-zig $(BUILD)-fuzz $(BUILD)-o2 $(BUILD)-base
