# Thin wrapper around CMake for the everyday commands.

BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=
FUZZ_SECONDS ?= 60
BENCH_SMOKE ?=

# An optimised build unless the caller brings a build type or flags of
# their own; a distribution's CMAKE_BUILD_TYPE and CXXFLAGS are used as given.
ifeq ($(CMAKE_BUILD_TYPE)$(CXXFLAGS),)
CMAKE_BUILD_TYPE = Release
endif

CONFIGURE = cmake -S . -DCMAKE_CXX_FLAGS="$(CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(LDFLAGS)" -B

.PHONY: all build demo check check-sanitize fuzz bench install uninstall clean

all: build

build:
	$(CONFIGURE) $(BUILD) -DCMAKE_BUILD_TYPE="$(CMAKE_BUILD_TYPE)" >/dev/null
	cmake --build $(BUILD) --parallel

demo: build
	mkdir -p $(BUILD)/demo
	cp examples/gophermap $(BUILD)/demo/gophermap
	$(BUILD)/velm $(BUILD)/demo/gophermap
	@echo "--- $(BUILD)/demo/gophermap after velm (TABs shown as ^I):"
	@awk '{ gsub(/\t/, "^I"); print }' $(BUILD)/demo/gophermap

check: build
	cd $(BUILD) && ctest --output-on-failure --parallel 2

# The whole suite again, under AddressSanitizer and UBSan.
check-sanitize:
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELM_STATIC=OFF -DVELM_STATIC_RUNTIME=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
	cmake --build $(BUILD)-sanitize --parallel
	cd $(BUILD)-sanitize && ctest --output-on-failure --parallel 2

fuzz:
	CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELM_FUZZ=ON -DVELM_TESTS=OFF -DVELM_STATIC=OFF -DVELM_STATIC_RUNTIME=OFF >/dev/null
	cmake --build $(BUILD)-fuzz --parallel
	for target in line_rules flags; do \
	  mkdir -p $(BUILD)-fuzz/corpus-$$target && \
	  $(BUILD)-fuzz/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $(BUILD)-fuzz/corpus-$$target fuzz/corpus/$$target || exit 1; \
	done

bench: build
	cmake --build $(BUILD) --target spawn
	python3 bench/bench.py --velm $(BUILD)/velm --spawn $(BUILD)/spawn $(if $(BENCH_SMOKE),--smoke)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last "make install" wrote, as CMake listed it.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "no $(BUILD)/install_manifest.txt: nothing installed from here"; exit 1; }
	while IFS= read -r f || [ -n "$$f" ]; do rm -f "$(DESTDIR)$$f"; done < $(BUILD)/install_manifest.txt

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz
