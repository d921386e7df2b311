# orvserver: make run (foreground, native build), make test (everything),
# make bench (the bus beside its peers, both shipped builds, then the MQTT
# bridge; make bench-mqtt for the bridge alone), make install (the x86-64
# build under PREFIX, /opt/orvserver by default; DESTDIR=... stages it),
# make package (Debian packages of both builds, in build/packages) and make fuzz (the posting path and the core.xml
# reader under libFuzzer).
BUILDS := x86_64 i386 asan tsan
JOBS ?= 2
PREFIX ?= /opt/orvserver

.PHONY: all deps build run check test bench bench-mqtt fuzz install package clean $(addprefix build-,$(BUILDS))

all: build

deps:
	scripts/install-deps

build/x86_64/build.ninja:
	cmake -S . -B build/x86_64 -G Ninja -DORV_BUILD_NAME=x86_64
build/i386/build.ninja:
	cmake -S . -B build/i386 -G Ninja -DORV_BUILD_NAME=i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
build/asan/build.ninja:
	cmake -S . -B build/asan -G Ninja -DORV_BUILD_NAME=asan -DORV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
build/tsan/build.ninja:
	cmake -S . -B build/tsan -G Ninja -DORV_BUILD_NAME=tsan -DORV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(addprefix build-,$(BUILDS)): build-%: build/%/build.ninja
	ninja -C build/$* -j $(JOBS)

# The two shipped targets: build/x86_64/orvserver and build/i386/orvserver.
build: build-x86_64 build-i386

run: deps build-x86_64
	build/x86_64/orvserver --debug

# The structure checks first: they take seconds and need no build.
check:
	scripts/check-layers
	scripts/check-thread-safety
	scripts/check-unit

test: deps check
	$(MAKE) --no-print-directory $(addprefix build-,$(BUILDS))
	scripts/run-tests $(BUILDS)

# The MQTT bridge's throughput beside the broker's own (x86-64 build).
bench-mqtt: deps build-x86_64
	build/x86_64/bench/mqtt/mqtt_bridge_bench

install: build-x86_64
	DESTDIR="$(DESTDIR)" cmake --install build/x86_64 --prefix "$(PREFIX)"

# The amd64 and i386 server packages and the -dev package (architecture
# all), all three in build/packages.
package: build-x86_64 build-i386
	rm -rf build/packages && mkdir -p build/packages
	@set -e; for b in x86_64 i386; do \
	  rm -f build/$$b/packages/*.deb; \
	  (cd build/$$b && cpack --config CPackConfig.cmake); \
	  cp build/$$b/packages/*.deb build/packages/; \
	done
	@ls -1 build/packages/*.deb

# Each shipped build in turn: progress on standard error, the tables on
# standard output and in build/<b>/bench/table.md. QUICK=1: one short
# repetition, for a smoke run.
BENCH_BUILDS := x86_64 i386
bench: deps
	$(MAKE) --no-print-directory $(addprefix build-,$(BENCH_BUILDS))
	@set -e; for b in $(BENCH_BUILDS); do \
	  echo "=== bench of build/$$b"; \
	  build/$$b/bench/bus_bench $(if $(QUICK),--quick) > build/$$b/bench/table.md; \
	  cat build/$$b/bench/table.md; \
	done
	@echo "=== bench of the MQTT bridge (build/x86_64)"
	build/x86_64/bench/mqtt/mqtt_bridge_bench $(if $(QUICK),500)

# Each fuzz target of FUZZ_TARGETS (bus, core_xml) for FUZZ_SECONDS; 0 only
# when nothing was found.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= bus core_xml
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
