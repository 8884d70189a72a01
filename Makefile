# The two commands that do everything on a fresh machine:
#   make demo   builds only what the demo needs (dxesim, the host image, the shipped
#               image SetupMirrorDxe.efi), says how long that took, and runs the demo
#               on the shipped image
#   make test   builds everything else too and runs every test; one of them
#               (sanitizer_suite) builds the host suite again with ASan and UBSan
BUILD ?= build
BENCH_BUILD ?= build-bench
# Build and test jobs: one per core, at most 8 (each compiler job of the model
# takes several hundred MB). `make test JOBS=2` to leave the machine usable.
JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_FLAGS ?=

.PHONY: all deps deps-firmware deps-bench configure build demo test \
        bench firmware-demo firmware-image fuzz-long fuzz-campaign pe-fuzz clean

all: build

deps:
	@scripts/install-deps.sh

# The real-firmware tests also need QEMU and OVMF.
deps-firmware:
	@scripts/install-deps.sh --firmware

# The benchmarks also need LLVM libc, valgrind and a locale that groups digits.
deps-bench:
	@scripts/install-deps.sh --bench

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: configure
	@start=$$(date +%s); \
	  echo "make demo: building dxesim, the host image and SetupMirrorDxe.efi ($(JOBS) jobs)"; \
	  cmake --build $(BUILD) -j $(JOBS) --target demo_parts || exit 1; \
	  echo "make demo: built in $$(( $$(date +%s) - start )) s"
	@if [ -f $(BUILD)/image/SetupMirrorDxe.efi ]; then \
	  $(BUILD)/tools/dxesim/dxesim demo --driver $(BUILD)/image/SetupMirrorDxe.efi; \
	else $(BUILD)/tools/dxesim/dxesim demo; fi

test: deps-firmware build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks (not part of make test), at the flags that ship (-O2): the format
# engine against its peers, whole boots of both images in the model, quiet
# boots through dxesim boot itself, and the whole-boot fuzz targets' pace on
# both images (with the sanitizers, as they fuzz).
bench: deps-bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSETUP_MIRROR_BUILD_BENCH=ON \
	  -DSETUP_MIRROR_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@$(BENCH_BUILD)/bench/format/format_bench
	@$(BENCH_BUILD)/bench/boots/boots_bench
	@bench/boots/dxesim-boots.sh $(BENCH_BUILD)
	@bench/fuzz/fuzz-rates.sh $(BENCH_BUILD)

# The mirror cycle in real UEFI firmware (OVMF under QEMU), the driver
# dispatched from OVMF's DXE volume, with each boot's log and checks. Builds
# only the image, the guest kit and the firmware image.
firmware-demo: deps-firmware configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware_demo_parts
	@$(BUILD)/firmware-demo

# OVMF's code image with the driver and the kit's modules in its DXE volume,
# build/firmware/OVMF_CODE_4M.setup-mirror.fd (docs/integration.md), booted
# once through the changed-option cycle with its log.
firmware-image: deps-firmware configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware_demo_parts
	@$(BUILD)/firmware-image

# Long fuzz runs: FUZZ_SECONDS per target (default one hour each).
FUZZ_SECONDS ?= 3600
fuzz-long: deps
	@for script in fuzz/*/build-and-run.sh; do echo "== $$script"; $$script $(FUZZ_SECONDS) || exit 1; done

# One fuzz campaign on every core: FUZZ_TARGET in libFuzzer's fork mode with
# FUZZ_WORKERS workers (default: one per core) sharing one corpus, FUZZ_SECONDS
# long (docs/fuzzing.md).
FUZZ_TARGET ?= boot_variables_fuzz
FUZZ_WORKERS ?= $(shell nproc)
fuzz-campaign: deps
	@fuzz/campaign.sh $(FUZZ_TARGET) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# The PE loader under a mutation fuzzer (not part of make test beyond a
# smoke): PE_FUZZ_COUNT mutated copies of the shipped image, each booted;
# copies whose run ends outside the documented statuses are kept in
# $(BUILD)/pe-fuzz-failures (docs/fuzzing.md).
PE_FUZZ_COUNT ?= 10000
pe-fuzz: build
	@python3 tests/pe_fuzz/pe_mutation_fuzz.py $(BUILD)/tools/dxesim/dxesim $(BUILD)/image/SetupMirrorDxe.efi \
		--count $(PE_FUZZ_COUNT) --jobs $(JOBS) --keep $(BUILD)/pe-fuzz-failures

# Mutation testing (not part of make test): every mutation of
# tests/mutation/mutations.toml planted alone in a scratch copy, rebuilt and
# put to the fast host suite; survivors are reported (docs/testing.md).
# MUTATION_WORKERS copies side by side, MUTATION_JOBS jobs each.
MUTATION_BUILD ?= build-mutation
MUTATION_WORKERS ?= 3
MUTATION_JOBS ?= 2
mutation: deps
	@python3 tests/mutation/run_mutations.py --work $(MUTATION_BUILD) \
	  --workers $(MUTATION_WORKERS) --jobs $(MUTATION_JOBS) $(if $(MUTATION_ONLY),--only '$(MUTATION_ONLY)')

# Line and branch coverage of the driver's sources by the host suite, as HTML
# in $(COVERAGE_BUILD)/coverage/index.html (docs/testing.md).
COVERAGE_BUILD ?= build-coverage
coverage: deps
	@scripts/coverage.sh $(COVERAGE_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BENCH_BUILD) $(MUTATION_BUILD) $(COVERAGE_BUILD)
