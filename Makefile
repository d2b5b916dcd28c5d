# ruvd: build, test and demo drivers. `make demo` and `make test` do all the set-up on Debian.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages that the build, the tests and ruvd's own work need
# (bubblewrap for RUVD_SANDBOX=1).
DEPS := g++ cmake make pkg-config libgtest-dev libssl-dev bash coreutils findutils \
        tar lzip libarchive-tools binutils curl git gzip python3 \
        bubblewrap procps util-linux diffutils e2fsprogs

SUDO := $(shell [ "$$(id -u)" != 0 ] && command -v sudo >/dev/null 2>&1 && echo sudo)

PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all deps build program test demo clean bench fuzz sanitize install uninstall

all: build

deps:
	@missing=""; \
	for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, without the tests.
program: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target ruvd

# The program, its man page, and the examples (a complete configuration, the
# example recipes and setup.sh) under share/doc/ruvd/examples. The machine's
# configuration is the distribution's own (see README: where the
# configuration is looked for).
DOCDIR = $(DESTDIR)$(PREFIX)/share/doc/ruvd
install: program
	install -d '$(DESTDIR)$(PREFIX)/bin' '$(DESTDIR)$(PREFIX)/share/man/man1' '$(DOCDIR)/examples'
	install -m 0755 '$(BUILD)/ruvd' '$(DESTDIR)$(PREFIX)/bin/ruvd'
	install -m 0644 doc/ruvd.1 '$(DESTDIR)$(PREFIX)/share/man/man1/ruvd.1'
	install -m 0644 README.md '$(DOCDIR)/README.md'
	cp -R examples/. '$(DOCDIR)/examples/'

uninstall:
	rm -f '$(DESTDIR)$(PREFIX)/bin/ruvd' '$(DESTDIR)$(PREFIX)/share/man/man1/ruvd.1'
	rm -rf '$(DOCDIR)'

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: deps
	$(MAKE) program
	./examples/demo.sh $(BUILD)

sanitize: deps
	$(MAKE) BUILD=build-asan CMAKE_FLAGS="-DRUVD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug" build
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# Benchmarks, never part of the tests; writes bench/RESULTS.md.
bench: deps
	@command -v plzip >/dev/null || ($(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends plzip)
	$(MAKE) build
	./bench/run.sh $(BUILD) $(BENCH)

# Each fuzz target for FUZZ_SECONDS (needs clang and its runtime).
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++ >/dev/null && dpkg-query -W -f='$${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed' || \
	  ($(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev)
	./fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
