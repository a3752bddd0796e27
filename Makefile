# make        build the firmware image (build/firmware/firmware.elf, .hex, .bin, .map)
# make run    build the image and the simulator, boot the image on the simulated board
# make test   build everything and run every test and check
# make debug  the image built for the debugger, -Og -g3 (build/firmware-debug/)
# make python the boardsim Python module (build/python/; PYTHONPATH=build/python)
BUILD ?= build
JOBS ?= $(shell nproc)
FW_BUILD := $(BUILD)/firmware
DEBUG_BUILD := $(BUILD)/firmware-debug
HOST_BUILD := $(BUILD)/host
PYTHON_BUILD := $(BUILD)/python
IMAGE := $(FW_BUILD)/firmware.elf
SIM := $(HOST_BUILD)/sim/boardsim
EEPROM_FILE ?= $(BUILD)/eeprom.bin
MAKEFLAGS += --no-print-directory

# A build's parallel jobs: the jobserver's when a make above hands one down
# (its recipe lines start with `+` so that the child make can use it), its
# own -j otherwise.
PARALLEL = $(if $(findstring --jobserver,$(MAKEFLAGS)),,-j $(JOBS))
# A build tree is built by one make at a time: the test command's stages run
# as separate makes that share the image and the host tree.
LOCKED = mkdir -p $(1) && flock $(1)/.build-lock

.PHONY: all bootstrap-run bootstrap-test bootstrap-flash image debug sim host python run test test-stages unit lint fuzz bench sanitize \
  fresh-root flash clean

all: image

# Only the packages a target needs: `make run` does not wait for the test
# tools.
bootstrap-run:
	@tools/bootstrap.sh run

bootstrap-test:
	@tools/bootstrap.sh test

bootstrap-flash:
	@tools/bootstrap.sh flash

# The image; `debug` builds the same sources with the same layout at -Og -g3.
firmware_build = +@$(call LOCKED,$(1)) sh -c 'cmake -S firmware -B $(1) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=$(2) >/dev/null && \
	  cmake --build $(1) $(PARALLEL)'

image: bootstrap-run
	$(call firmware_build,$(FW_BUILD),MinSizeRel)
	@arm-none-eabi-size $(IMAGE) $(FW_BUILD)/firmware-thumb.elf

debug: bootstrap-run
	$(call firmware_build,$(DEBUG_BUILD),Debug)

# The simulator alone. A build tree that make test configured keeps its
# tests; they are not built here.
sim: image
	+@$(call LOCKED,$(HOST_BUILD)) sh -c 'test -f $(HOST_BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(HOST_BUILD) -DBOARDSIM_TESTS=OFF -DFIRMWARE_ELF=$(abspath $(IMAGE)) >/dev/null; \
	  cmake --build $(HOST_BUILD) $(PARALLEL) --target boardsim_cli'

# The simulator, every test and the Python module.
host_configure = cmake -S . -B $(1) -DBOARDSIM_TESTS=ON -DBOARDSIM_PYTHON=ON \
	  -DBOARDSIM_PYTHON_DIR=$(abspath $(PYTHON_BUILD)) \
	  -DFIRMWARE_ELF=$(abspath $(IMAGE)) -DFIRMWARE_DEBUG_ELF=$(abspath $(DEBUG_BUILD)/firmware.elf) >/dev/null
HOST_CONFIGURE = $(call host_configure,$(HOST_BUILD))
host: bootstrap-test image debug
	+@$(call LOCKED,$(HOST_BUILD)) sh -c '$(HOST_CONFIGURE) && cmake --build $(HOST_BUILD) $(PARALLEL)'

# The boardsim Python module alone, into build/python: import it with
# PYTHONPATH=build/python.
python: bootstrap-test image debug
	+@$(call LOCKED,$(HOST_BUILD)) sh -c '$(HOST_CONFIGURE) && \
	  cmake --build $(HOST_BUILD) $(PARALLEL) --target boardsim_python'

run: sim
	$(SIM) --eeprom $(EEPROM_FILE) $(IMAGE)

# Every test: unit, model, image and command-line tests, the static checks,
# a bounded fuzz run, and the simulator and tests again under ASan and UBSan.
# The stages are independent (each has its own build tree), so they run
# side by side, as makes that share one jobserver, each with its output in
# $(TEST_LOGS)/STAGE.log; what they share is built first. tools/stages.sh prints their progress, the whole
# output of a stage that fails, the skipped tests and the verdict.
STAGES := unit lint fuzz sanitize
TEST_LOGS := $(BUILD)/test-logs
test: bootstrap-test image debug
	+@$(MAKE) $(PARALLEL) test-stages

test-stages:
	+@tools/stages.sh $(TEST_LOGS) $(foreach s,$(STAGES),'$(s)=$(MAKE) $(s)')

unit: host
	@tools/ctest.sh $(HOST_BUILD) -j $(JOBS)

# The static checks read the compile commands of a host tree of their own,
# configured and never built (only the version header is generated), so
# that they wait for no compiler; clang-tidy's jobs take the jobserver's
# slots.
LINT_BUILD := $(BUILD)/lint
lint: bootstrap-test
	@$(call LOCKED,$(LINT_BUILD)) sh -c '$(call host_configure,$(LINT_BUILD)) && \
	  cmake --build $(LINT_BUILD) --target boardsim_version >/dev/null'
	+@tools/lint.sh $(LINT_BUILD)

bench: host
	@tools/bench.sh $(BUILD)

# The fuzz and sanitizer trees compile each target's units in batches of
# eight (the headers parsed once a batch: a third less compile time),
# so names at namespace scope, in an anonymous namespace too, are unique
# within a target; the host tree compiles each unit on its own.
UNITY := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8

FUZZ_SECONDS ?= 30
fuzz: bootstrap-test image
	@cmake -S . -B $(BUILD)/fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ $(UNITY) -DFUZZ_SECONDS=$(FUZZ_SECONDS) \
	  -DFIRMWARE_ELF=$(abspath $(IMAGE)) >/dev/null
	+@cmake --build $(BUILD)/fuzz $(PARALLEL)
	@tools/ctest.sh $(BUILD)/fuzz -j $(JOBS)

# The sanitizers' tree is clang's: it compiles the tree in 60 % of GCC's
# time, and so the whole simulator and its tests are built warning-free
# with both compilers.
sanitize: bootstrap-test image debug
	@cmake -S . -B $(BUILD)/sanitize -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ $(UNITY) -DFIRMWARE_ELF=$(abspath $(IMAGE)) \
	  -DFIRMWARE_DEBUG_ELF=$(abspath $(DEBUG_BUILD)/firmware.elf) >/dev/null
	+@cmake --build $(BUILD)/sanitize $(PARALLEL)
	@tools/ctest.sh $(BUILD)/sanitize -j $(JOBS)

# Programs a board through the part's serial boot loader. PORT, BAUD,
# CRYSTAL_KHZ and FLASH_FLAGS can be set (FLASH_FLAGS= for a port with no
# modem lines, such as the simulated board's pseudo-terminal); DRY_RUN=1
# prints the command instead.
PORT ?= /dev/ttyUSB0
BAUD ?= 38400
CRYSTAL_KHZ ?= 12000
FLASH_FLAGS ?= -control
FLASH_COMMAND = lpc21isp $(FLASH_FLAGS) -hex $(FW_BUILD)/firmware.hex $(PORT) $(BAUD) $(CRYSTAL_KHZ)
flash: bootstrap-flash image
ifdef DRY_RUN
	@echo '$(FLASH_COMMAND)'
else
	@test -c '$(PORT)' || { echo "make flash: $(PORT) is not a serial port (set PORT=...)" >&2; exit 2; }
	$(FLASH_COMMAND)
endif

# The README's two commands in a fresh minimal Debian root (needs root).
fresh-root:
	@tools/fresh-root.sh

clean:
	rm -rf $(BUILD)
