# make        build the firmware image (build/firmware/firmware.elf, .hex, .bin, .map)
# make run    build the image and the simulator, boot the image on the simulated board
# make test   build everything and run every test and check
BUILD ?= build
JOBS ?= $(shell nproc)
FW_BUILD := $(BUILD)/firmware
HOST_BUILD := $(BUILD)/host
IMAGE := $(FW_BUILD)/firmware.elf
SIM := $(HOST_BUILD)/sim/boardsim
EEPROM_FILE ?= $(BUILD)/eeprom.bin
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap-run bootstrap-test bootstrap-flash image sim host run test unit lint fuzz bench sanitize fresh-root flash clean

all: image

# Only the packages a target needs: `make run` does not wait for the test
# tools.
bootstrap-run:
	@tools/bootstrap.sh run

bootstrap-test:
	@tools/bootstrap.sh test

bootstrap-flash:
	@tools/bootstrap.sh flash

image: bootstrap-run
	@cmake -S firmware -B $(FW_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build $(FW_BUILD)
	@arm-none-eabi-size $(IMAGE) $(FW_BUILD)/firmware-thumb.elf

# The simulator alone. A build tree that make test configured keeps its
# tests; they are not built here.
sim: image
	@test -f $(HOST_BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(HOST_BUILD) -DBOARDSIM_TESTS=OFF -DFIRMWARE_ELF=$(abspath $(IMAGE)) >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS) --target boardsim_cli

# The simulator and every test.
host: bootstrap-test image
	@cmake -S . -B $(HOST_BUILD) -DBOARDSIM_TESTS=ON -DFIRMWARE_ELF=$(abspath $(IMAGE)) >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS)

run: sim
	$(SIM) --eeprom $(EEPROM_FILE) $(IMAGE)

# Every test: unit, model, image and command-line tests, the static checks,
# a bounded fuzz run, and the simulator and tests again under ASan and UBSan.
# The stages are independent (each has its own build tree, lint reads the
# host tree unit builds), so they run side by side; each one's output is
# printed whole when it ends.
test: bootstrap-test
	@$(MAKE) -j4 --output-sync=target unit lint fuzz sanitize

unit: host
	ctest --test-dir $(HOST_BUILD) --output-on-failure -j $(JOBS)

lint: host
	@tools/lint.sh $(HOST_BUILD)

bench: host
	@tools/bench.sh $(BUILD)

FUZZ_SECONDS ?= 30
fuzz: bootstrap-test image
	@cmake -S . -B $(BUILD)/fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_SECONDS=$(FUZZ_SECONDS) \
	  -DFIRMWARE_ELF=$(abspath $(IMAGE)) >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)
	ctest --test-dir $(BUILD)/fuzz --output-on-failure -j 2

sanitize: bootstrap-test image
	@cmake -S . -B $(BUILD)/sanitize -DSANITIZE=ON -DFIRMWARE_ELF=$(abspath $(IMAGE)) >/dev/null
	@cmake --build $(BUILD)/sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)/sanitize --output-on-failure -j $(JOBS)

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
