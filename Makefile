# orvserver: make run (foreground, native build), make test (everything),
# make bench-mqtt (the MQTT bridge's throughput),
# make install (the x86-64 build under PREFIX, /opt/orvserver by default;
# DESTDIR=... stages it) and make package
# (Debian packages of the x86-64 build, in build/x86_64/packages).
BUILDS := x86_64 i386 asan tsan
JOBS ?= 2
PREFIX ?= /opt/orvserver

.PHONY: all deps build run check test bench-mqtt install package clean $(addprefix build-,$(BUILDS))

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

test: deps check
	$(MAKE) --no-print-directory $(addprefix build-,$(BUILDS))
	scripts/run-tests $(BUILDS)

# The MQTT bridge's throughput beside the broker's own (x86-64 build).
bench-mqtt: deps build-x86_64
	build/x86_64/bench/mqtt/mqtt_bridge_bench

install: build-x86_64
	DESTDIR="$(DESTDIR)" cmake --install build/x86_64 --prefix "$(PREFIX)"

package: build-x86_64
	cd build/x86_64 && cpack --config CPackConfig.cmake

clean:
	rm -rf build
