# clang-tidy on each translation unit as a job of the make that runs this
# file (tools/lint.sh does, under the test command's jobserver), its findings
# in a log of its own. A unit is checked again only when it, a header of the
# project, the checks, clang-tidy or the compile commands changed since it
# was last found clean.
#   make -f tools/tidy.mk TREE=BUILD_TREE UNITS='firmware/app/main.cpp ...'
TIDY_DIR := $(TREE)/clang-tidy
HEADERS := $(shell git ls-files -co --exclude-standard -- 'firmware/*.h' 'sim/*.h' 'tests/*.h')
# CMake writes the compile commands at every configure; this copy changes
# only when they do.
COMMANDS := $(TIDY_DIR)/compile_commands.json
CLANG_TIDY := $(shell command -v clang-tidy)

.PHONY: all always
all: $(UNITS:%=$(TIDY_DIR)/%.clean)

$(COMMANDS): always
	@mkdir -p $(@D) && cmake -E copy_if_different $(TREE)/compile_commands.json $@

$(TIDY_DIR)/%.clean: % $(HEADERS) .clang-tidy $(CLANG_TIDY) $(COMMANDS)
	@mkdir -p $(@D)
	@clang-tidy -quiet -p $(TREE) $(abspath $<) >$(TIDY_DIR)/$*.log 2>&1 || \
	  { echo "lint: clang-tidy found problems in $< (log: $(TIDY_DIR)/$*.log)"; exit 1; }
	@touch $@
