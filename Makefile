# Short commands over CMake. Every target installs what is missing first.
PRESET ?= default
BUILD  := build/$(PRESET)
BUNDLE := $(BUILD)/audio_plugin/ZentavoAudioDevice.driver
HOST   := $(BUILD)/plugin_host/plugin-host
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
MACHO_FUZZ_SECONDS ?= 30
SERVICE_FUZZ_SECONDS ?= 30

.PHONY: all deps configure build run test test-asan test-tsan bench fuzz coverage clean

all: build

deps:
	@tools/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The main job: play through the loopback device as the audio server would, and report.
run: build
	$(HOST) loopback --bundle $(BUNDLE)

test: build
	ctest --preset $(PRESET)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

bench: build
	$(BUILD)/bench/io_bench
	$(BUILD)/bench/io_latency
	$(BUILD)/bench/loopback_bench
	$(BUILD)/bench/startup_bench
	$(BUILD)/bench/pipewire_loopback

# Only the fuzzer: the fuzz preset builds everything with clang's sanitizers, which the bundle's
# link (no undefined symbols) does not take.
fuzz:
	@$(MAKE) --no-print-directory configure PRESET=fuzz
	@cmake --build --preset fuzz --target driver_fuzzer macho_fuzzer service_fuzzer
	tools/run-fuzz --workers $(FUZZ_WORKERS) build/fuzz $(FUZZ_SECONDS)
	tools/run-fuzz --fuzzer macho_fuzzer --workers $(FUZZ_WORKERS) build/fuzz $(MACHO_FUZZ_SECONDS)
	tools/run-fuzz --fuzzer service_fuzzer --workers $(FUZZ_WORKERS) build/fuzz $(SERVICE_FUZZ_SECONDS)

# Every suite built with clang's source-based coverage; prints the driver's line and branch coverage.
coverage:
	@$(MAKE) --no-print-directory build PRESET=coverage
	tools/coverage build/coverage

clean:
	rm -rf build
